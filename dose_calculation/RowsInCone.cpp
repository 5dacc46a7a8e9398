#include "dose_calculation/RowsInCone.h"

#include "numerics/geometry/Interval3D.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace dose_calculation {
namespace internal {

RowsInCone::RowsInCone(const numerics::UniformGrid3D& alignedGrid,
                       const numerics::OrthonormalTransform3D& patientToSpot, const numerics::SubGrid3D& subGrid,
                       const std::vector<double>& cone)
    : m_first(subGrid.firstIndex()),
      m_length(subGrid.shape()[0] - 1),
      m_cone(cone),
      m_firstEdge(alignedGrid.interval().min().z()),
      m_inverseSpacing(1.0 / alignedGrid.spacing()),
      m_planes(static_cast<double>(cone.size()))
{
    const double spacing = subGrid.masterGrid().spacing();
    double shifts = 0.0;
    for (int r = 0; r < 3; ++r) {
        for (int axis = 0; axis < 3; ++axis)
            m_step[axis][r] = patientToSpot(r + 1, axis + 1) * spacing;
        shifts += std::abs(patientToSpot(r + 1, 4));
    }
    m_origin = patientToSpot.transformPoint(subGrid.first());
    // Far above the rounding of any coordinate of a voxel centre, in either system, and of the
    // plane edges: the largest lie at corners of the sub-grid.
    const numerics::Point3D low = subGrid.first();
    const numerics::Point3D high = subGrid.last();
    double largest = 0.0;
    for (int corner = 0; corner < 8; ++corner) {
        const numerics::Point3D p = numerics::boxCorner(low, high, corner);
        const numerics::Point3D a = patientToSpot.transformPoint(p);
        largest = std::max(largest, std::abs(p.x()) + std::abs(p.y()) + std::abs(p.z()) + std::abs(a.x()) +
                                        std::abs(a.y()) + std::abs(a.z()));
    }
    const double planeSpacing = alignedGrid.spacing();
    m_slack = 1e-9 * (1.0 + largest + shifts + std::abs(m_firstEdge) + (m_planes + 1.0) * planeSpacing);
    m_zLow = m_firstEdge - planeSpacing - m_slack;
    m_zHigh = m_firstEdge + m_planes * planeSpacing + m_slack;
    m_inverseStepZ = 1.0 / m_step[0][2];
    const double sx = m_step[0][0];
    const double sy = m_step[0][1];
    // A row whose step across the axis is far below the slack over any row runs along it: its
    // distance from the axis does not change.
    m_alongAxis = !(sx * sx + sy * sy > 1e-200);
    m_inverseAlong = 1.0 / (sx * sx + sy * sy);
    for (const double c : cone)
        m_widest = widen(m_widest, c);
}

}  // namespace internal
}  // namespace dose_calculation
