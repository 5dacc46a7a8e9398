#pragma once
#include "numerics/geometry/Vector3D.h"

#include <cstdint>

namespace numerics {

// A normalised direction; a vector shorter than 1e-8 is refused.
class UnitVector3D : public detail::Components3D {
public:
    // Divides by the length; throws std::domain_error "UnitVector3D : Division by zero. " when
    // the length is below 1e-8.
    UnitVector3D(double x, double y, double z);

    // Component 0, 1 or 2; any other index throws std::out_of_range.
    double operator[](std::int32_t index) const
    {
        if (const double* c = component(index))
            return *c;
        throwIndexOutOfRange();
    }

    double dot(const UnitVector3D& o) const { return m_x * o.m_x + m_y * o.m_y + m_z * o.m_z; }
    Vector3D operator*(double s) const { return {m_x * s, m_y * s, m_z * s}; }

    // Component-wise within COMPONENT_TOLERANCE.
    bool operator==(const UnitVector3D& o) const { return sameComponents(o); }
    bool operator!=(const UnitVector3D& o) const { return !(*this == o); }

private:
    [[noreturn]] static void throwIndexOutOfRange();
};

inline Vector3D::Vector3D(const UnitVector3D& u) : Components3D(u.x(), u.y(), u.z()) {}

}  // namespace numerics
