/*
 * Holds Point3D's out-of-line helpers, the range throw and stream output.
 */
#include "numerics/geometry/Point3D.h"

#include <ostream>
#include <stdexcept>

namespace numerics {

void Point3D::throwIndexOutOfRange()
{
    // Because this is [[noreturn]], the inline operator[] needs no return after calling it.
    throw std::out_of_range("Index out of range for accessing component in Point3D. ");
}

std::ostream& operator<<(std::ostream& out, const Point3D& p)
{
    return out << "(" << p.x() << "," << p.y() << "," << p.z() << ")";
}

}  // namespace numerics
