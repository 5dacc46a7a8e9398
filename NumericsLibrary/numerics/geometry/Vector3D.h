#pragma once
#include "numerics/geometry/Point3D.h"

#include <cmath>

namespace numerics {

class UnitVector3D;

// A free vector; points move by vectors and the difference of two points is one.
class Vector3D : public detail::Components3D {
public:
    Vector3D() = default;
    Vector3D(double x, double y, double z) : Components3D(x, y, z) {}
    explicit Vector3D(const Point3D& p) : Components3D(p.x(), p.y(), p.z()) {}
    // The components of a direction; defined in UnitVector3D.h.
    explicit Vector3D(const UnitVector3D& u);
    // to - from
    Vector3D(const Point3D& from, const Point3D& to)
        : Components3D(to.x() - from.x(), to.y() - from.y(), to.z() - from.z())
    {
    }

    double norm() const { return std::sqrt(m_x * m_x + m_y * m_y + m_z * m_z); }
    double dot(const Vector3D& o) const { return m_x * o.m_x + m_y * o.m_y + m_z * o.m_z; }
    Vector3D cross(const Vector3D& o) const
    {
        return {m_y * o.m_z - m_z * o.m_y, m_z * o.m_x - m_x * o.m_z, m_x * o.m_y - m_y * o.m_x};
    }
    void crossInPlace(const Vector3D& o) { *this = cross(o); }

    Vector3D& operator*=(double s)
    {
        m_x *= s;
        m_y *= s;
        m_z *= s;
        return *this;
    }

    // Throws std::domain_error for a vector shorter than 1e-8.
    UnitVector3D unitVector() const;

    // Component-wise within COMPONENT_TOLERANCE.
    bool operator==(const Vector3D& o) const { return sameComponents(o); }
    bool operator!=(const Vector3D& o) const { return !(*this == o); }
};

inline Vector3D operator*(double s, const Vector3D& v) { return {s * v.x(), s * v.y(), s * v.z()}; }

inline Point3D& Point3D::operator+=(const Vector3D& v)
{
    m_x += v.x();
    m_y += v.y();
    m_z += v.z();
    return *this;
}

inline Point3D& Point3D::operator-=(const Vector3D& v)
{
    m_x -= v.x();
    m_y -= v.y();
    m_z -= v.z();
    return *this;
}

inline Point3D Point3D::operator+(const Vector3D& v) const
{
    Point3D moved(*this);
    moved += v;
    return moved;
}

}  // namespace numerics
