/*
 * Builds normalised directions: the constructor divides the components by their Euclidean length
 * and refuses short vectors, and Vector3D::unitVector builds its result through that constructor.
 */
#include "numerics/geometry/UnitVector3D.h"

#include <cmath>
#include <stdexcept>

namespace numerics {

UnitVector3D::UnitVector3D(double x, double y, double z) : Components3D(x, y, z)
{
    const double length = std::sqrt(m_x * m_x + m_y * m_y + m_z * m_z);
    // A length of exactly 0 would make every component 0 / 0, which is NaN.
    if (length < 1e-8)
        throw std::domain_error("UnitVector3D : Division by zero. ");
    m_x /= length;
    m_y /= length;
    m_z /= length;
}

void UnitVector3D::throwIndexOutOfRange()
{
    throw std::out_of_range("Index out of range for accessing component in UnitVector3D. ");
}

UnitVector3D Vector3D::unitVector() const { return UnitVector3D(m_x, m_y, m_z); }

}  // namespace numerics
