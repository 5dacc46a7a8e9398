/*
 * Gives bounds-checked 1-based access to the four components, conversion to 2-D and 3-D points and
 * vectors by dividing by w, tolerant comparison and printing. Every conversion goes through
 * normalisation(), so a near-zero w throws before any division.
 */
#include "numerics/transforms/HomogeneousVector.h"

#include "numerics/geometry/Tolerances.h"

#include <cmath>
#include <ostream>

namespace numerics {

double HomogeneousVector::operator()(int i) const
{
    if (i < 1 || i > 4) {
        throw std::out_of_range("Vector element does not exist.");
    }
    // Indices 1 to 4 map to storage 0 to 3.
    return m_values[static_cast<std::size_t>(i - 1)];
}

void HomogeneousVector::set(int i, double value)
{
    if (i < 1 || i > 4) {
        throw std::out_of_range("Vector element does not exist. ");
    }
    m_values[static_cast<std::size_t>(i - 1)] = value;
}

double HomogeneousVector::normalisation() const
{
    if (std::fabs(w()) < 1e-9) {
        throw std::domain_error("Normalisation factor zero. ");
    }
    return w();
}

Point2D HomogeneousVector::toPoint2D() const
{
    // Example: (2, 4, 6, 2) gives the point (1, 2); z is dropped.
    const double n = normalisation();
    return {x() / n, y() / n};
}

Vector2D HomogeneousVector::toVector2D() const
{
    const double n = normalisation();
    return {x() / n, y() / n};
}

Point3D HomogeneousVector::toPoint3D() const
{
    const double n = normalisation();
    return {x() / n, y() / n, z() / n};
}

Vector3D HomogeneousVector::toVector3D() const
{
    const double n = normalisation();
    return {x() / n, y() / n, z() / n};
}

bool HomogeneousVector::operator==(const HomogeneousVector& other) const
{
    for (std::size_t i = 0; i < m_values.size(); ++i) {
        // The tolerance applies to each of the four components, w included.
        if (!componentsEqual(m_values[i], other.m_values[i])) {
            return false;
        }
    }
    return true;
}

std::ostream& operator<<(std::ostream& out, const HomogeneousVector& v)
{
    out << "( ";
    for (int i = 1; i <= 4; ++i) {
        // Goes through the checked operator(), and every component is followed by ", ", the last
        // one too.
        out << v(i) << ", ";
    }
    return out << ") ";
}

}  // namespace numerics
