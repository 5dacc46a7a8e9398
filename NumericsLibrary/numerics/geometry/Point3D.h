#pragma once
#include "numerics/geometry/Components3D.h"

#include <cmath>
#include <cstdint>
#include <iosfwd>

namespace numerics {

class Vector3D;

class Point3D : public detail::Components3D {
public:
    Point3D() = default;
    Point3D(double x, double y, double z) : Components3D(x, y, z) {}

    // Component 0, 1 or 2; any other index throws std::out_of_range.
    double operator[](std::int32_t index) const
    {
        if (const double* c = component(index))
            return *c;
        throwIndexOutOfRange();
    }
    double& operator[](std::int32_t index)
    {
        if (double* c = component(index))
            return *c;
        throwIndexOutOfRange();
    }

    // Defined in Vector3D.h, which every user of a moving point includes.
    Point3D& operator+=(const Vector3D& v);
    Point3D& operator-=(const Vector3D& v);
    Point3D operator+(const Vector3D& v) const;

    // Component-wise within COMPONENT_TOLERANCE.
    bool operator==(const Point3D& o) const { return sameComponents(o); }
    bool operator!=(const Point3D& o) const { return !(*this == o); }

    double squaredDistance(const Point3D& o) const
    {
        const double dx = m_x - o.m_x;
        const double dy = m_y - o.m_y;
        const double dz = m_z - o.m_z;
        return dx * dx + dy * dy + dz * dz;
    }
    double distance(const Point3D& o) const { return std::sqrt(squaredDistance(o)); }

private:
    [[noreturn]] static void throwIndexOutOfRange();
};

// "(x,y,z)", for contract notes and test messages.
std::ostream& operator<<(std::ostream& out, const Point3D& p);

}  // namespace numerics
