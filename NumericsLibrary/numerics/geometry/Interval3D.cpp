/*
 * Checks the box contract on construction.
 */
#include "numerics/geometry/Interval3D.h"

#include "diagnostics/Contract.h"

namespace numerics {

Interval3D::Interval3D(const Point3D& min, const Point3D& max) : m_min(min), m_max(max)
{
    Require(m_min[0] <= m_max[0] && m_min[1] <= m_max[1] && m_min[2] <= m_max[2]) << Note(m_min) << Note(m_max);
    // Point equality allows 1e-9, so nearly equal corners are rejected too.
    Require(!(m_min == m_max)) << Note(m_min) << Note(m_max);
}

}  // namespace numerics
