/*
 * Builds closed intervals whose lower end lies strictly below the upper one, intersects two of
 * them and prints one.
 */
#include "numerics/geometry/Interval1D.h"

#include "diagnostics/Contract.h"

#include <algorithm>
#include <ostream>

namespace numerics {

Interval1D::Interval1D(double min, double max) : m_min(min), m_max(max)
{
    // Equal ends fail this test, and so does a NaN end.
    Require(m_min < m_max) << Note(m_min) << Note(m_max);
}

boost::optional<Interval1D> intersection(const Interval1D& a, const Interval1D& b)
{
    const double lower = std::max(a.min(), b.min());
    const double upper = std::min(a.max(), b.max());
    // Touching intervals such as [0,1] and [1,2] give lower = upper = 1 and so return empty.
    if (lower >= upper)
        return boost::none;
    return Interval1D(lower, upper);
}

std::ostream& operator<<(std::ostream& out, const Interval1D& interval)
{
    return out << "[" << interval.min() << "," << interval.max() << "]";
}

}  // namespace numerics
