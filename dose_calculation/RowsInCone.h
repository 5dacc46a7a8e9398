#pragma once
#include "numerics/geometry/Index3D.h"
#include "numerics/geometry/Point3D.h"
#include "numerics/geometry/SubGrid3D.h"
#include "numerics/geometry/UniformGrid3D.h"
#include "numerics/transforms/OrthonormalTransform3D.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace dose_calculation {
namespace internal {

// Where along a row of the sub-grid the voxels can lie inside the spot's cone: an interval of x
// indices, wide enough that no voxel the loops resample lies outside it. A voxel centre moves
// along the row on a straight line of the spot system; the loops take it only where its depth
// falls on a plane (-1 < depth < planes) and its distance from the spot axis squared is at most
// that plane's cone radius squared (a cone that is not a number takes every voxel). The interval
// is worked out on that line with the depth range and the radius widened by far more than the
// rounding of the voxel centres and of this bound, then by one voxel on each side.
class RowsInCone {
public:
    RowsInCone(const numerics::UniformGrid3D& alignedGrid, const numerics::OrthonormalTransform3D& patientToSpot,
               const numerics::SubGrid3D& subGrid, const std::vector<double>& cone);

    // The voxels [first, last] of row (j, k) of the sub-grid narrowed to those that can lie inside
    // the cone; first > last when none can.
    std::pair<numerics::shape_int, numerics::shape_int> voxels(numerics::shape_int j, numerics::shape_int k) const;

private:
    // The wider of two cones, a cone that is not a number wider than any.
    static double widen(double widest, double cone);

    numerics::Index3D m_first;
    numerics::shape_int m_length;  // of a row less one
    const std::vector<double>& m_cone;
    double m_firstEdge;
    double m_inverseSpacing;  // of the planes
    double m_planes;
    numerics::Point3D m_origin;  // the sub-grid's first voxel centre in the spot system
    double m_step[3][3] = {};    // per axis of the dose grid: from a voxel centre to the next
    double m_slack = 0.0;
    double m_zLow = 0.0;  // the depth range of the planes, widened by the slack
    double m_zHigh = 0.0;
    double m_inverseStepZ = 0.0;
    bool m_alongAxis = false;
    double m_inverseAlong = 0.0;  // of the squared length of the x step's lateral part
    double m_widest = 0.0;
};

// Inlined into the resampling loop that calls it once per row, as it was when it lived beside that
// loop: out of line the call costs about a tenth of the aligned algorithm's resampling at level 0.
[[gnu::always_inline]] inline std::pair<numerics::shape_int, numerics::shape_int> RowsInCone::voxels(numerics::shape_int j,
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

inline double RowsInCone::widen(double widest, double cone)
{
    return std::isnan(cone) ? std::numeric_limits<double>::infinity() : std::max(widest, cone);
}

}  // namespace internal
}  // namespace dose_calculation
