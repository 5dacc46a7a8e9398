/*
 * Gives range-checked access to a 2-D point's components: index 0 is x, 1 is y.
 */
#include "numerics/geometry/Point2D.h"

#include <stdexcept>

namespace numerics {

double Point2D::operator[](std::int32_t index) const
{
    switch (index) {
    case 0: return m_x;
    case 1: return m_y;
    // Negative indices land here too, because the switch matches only 0 and 1.
    default: throw std::out_of_range("Index out of range for accessing component in Point2D. ");
    }
}

double& Point2D::operator[](std::int32_t index)
{
    switch (index) {
    case 0: return m_x;
    case 1: return m_y;
    default: throw std::out_of_range("Index out of range for accessing component in Point2D");
    }
}

}  // namespace numerics
