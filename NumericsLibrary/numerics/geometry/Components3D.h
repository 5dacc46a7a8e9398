#pragma once
#include "numerics/geometry/Tolerances.h"

#include <cstdint>

namespace numerics {
namespace detail {

// The three doubles shared by points, vectors and unit vectors. The derived types stay distinct:
// each offers its own comparison and arithmetic on top of these.
class Components3D {
public:
    double x() const { return m_x; }
    double y() const { return m_y; }
    double z() const { return m_z; }

protected:
    Components3D() = default;
    Components3D(double x, double y, double z) : m_x(x), m_y(y), m_z(z) {}

    // Component 0, 1 or 2; nullptr for any other index.
    const double* component(std::int32_t index) const
    {
        switch (index) {
        case 0: return &m_x;
        case 1: return &m_y;
        case 2: return &m_z;
        default: return nullptr;
        }
    }
    double* component(std::int32_t index)
    {
        return const_cast<double*>(static_cast<const Components3D&>(*this).component(index));
    }

    // No component differs by more than COMPONENT_TOLERANCE.
    bool sameComponents(const Components3D& o) const
    {
        return componentsEqual(m_x, o.m_x) && componentsEqual(m_y, o.m_y) && componentsEqual(m_z, o.m_z);
    }

    double m_x = 0.0;
    double m_y = 0.0;
    double m_z = 0.0;
};

}  // namespace detail
}  // namespace numerics
