#include "dose_calculation/RowsInCone.h"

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
        const numerics::Point3D p((corner & 1) != 0 ? high.x() : low.x(), (corner & 2) != 0 ? high.y() : low.y(),
                                  (corner & 4) != 0 ? high.z() : low.z());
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

std::pair<numerics::shape_int, numerics::shape_int> RowsInCone::voxels(numerics::shape_int j,
                                                                       numerics::shape_int k) const
{
    const numerics::shape_int first = m_first[0];
    const std::pair<numerics::shape_int, numerics::shape_int> none(first, first - 1);
    // The row's first voxel centre a, on the line a + t step of its voxels t = i - first.
    const auto dj = static_cast<double>(j - m_first[1]);
    const auto dk = static_cast<double>(k - m_first[2]);
    double a[3];
    for (int r = 0; r < 3; ++r)
        a[r] = m_origin[r] + dj * m_step[1][r] + dk * m_step[2][r];
    // The voxels whose depth lies on a plane.
    double low = 0.0;
    auto high = static_cast<double>(m_length);
    if (m_step[0][2] == 0.0) {
        if (a[2] < m_zLow || a[2] > m_zHigh)
            return none;
    } else {
        const double t1 = (m_zLow - a[2]) * m_inverseStepZ;
        const double t2 = (m_zHigh - a[2]) * m_inverseStepZ;
        low = std::max(low, std::min(t1, t2));
        high = std::min(high, std::max(t1, t2));
        if (low > high)
            return none;
    }
    // The planes that those voxels fall on, and their widest cone. Truncated rather than
    // rounded down, the depths are widened by two planes.
    const double zFrom = a[2] + m_step[0][2] * low;
    const double zTo = a[2] + m_step[0][2] * high;
    const double depthLow = (std::min(zFrom, zTo) - m_firstEdge) * m_inverseSpacing;
    const double depthHigh = (std::max(zFrom, zTo) - m_firstEdge) * m_inverseSpacing;
    double widest = m_widest;
    if (depthHigh - depthLow <= 16.0 && depthLow > -4.0 && depthHigh < m_planes + 4.0) {
        widest = 0.0;
        const auto lastPlane = static_cast<std::int64_t>(m_cone.size()) - 1;
        const std::int64_t to = std::min(lastPlane, static_cast<std::int64_t>(depthHigh) + 2);
        for (std::int64_t plane = std::max<std::int64_t>(0, static_cast<std::int64_t>(depthLow) - 2); plane <= to;
             ++plane)
            widest = widen(widest, m_cone[static_cast<std::size_t>(plane)]);
    }
    // Within the widest cone: (ax + t sx)^2 + (ay + t sy)^2 <= radius^2.
    const double radius = std::sqrt(widest) * (1.0 + 1e-9) + m_slack;
    const double sx = m_step[0][0];
    const double sy = m_step[0][1];
    if (m_alongAxis) {
        if (a[0] * a[0] + a[1] * a[1] > radius * radius)
            return none;
    } else {
        // The closest approach to the axis, and the distance squared there.
        const double closest = -(a[0] * sx + a[1] * sy) * m_inverseAlong;
        const double cross = a[0] * sy - a[1] * sx;
        const double nearest = cross * cross * m_inverseAlong;
        if (nearest > radius * radius)
            return none;
        const double half = std::sqrt((radius * radius - nearest) * m_inverseAlong);
        low = std::max(low, closest - half);
        high = std::min(high, closest + half);
    }
    if (low > high)
        return none;
    // A bound that is not a number keeps the whole row.
    if (!(low <= high))
        return {first, first + m_length};
    // 0 <= low <= high <= length: truncating rounds down; one voxel more on each side.
    return {first + std::max<numerics::shape_int>(0, static_cast<numerics::shape_int>(low) - 1),
            first + std::min(m_length, static_cast<numerics::shape_int>(high) + 2)};
}

// The wider of two cones, a cone that is not a number wider than any.
double RowsInCone::widen(double widest, double cone)
{
    return std::isnan(cone) ? std::numeric_limits<double>::infinity() : std::max(widest, cone);
}

}  // namespace internal
}  // namespace dose_calculation
