#pragma once
#include "numerics/geometry/Index3D.h"
#include "numerics/geometry/Point3D.h"
#include "numerics/geometry/SubGrid3D.h"
#include "numerics/geometry/UniformGrid3D.h"
#include "numerics/transforms/OrthonormalTransform3D.h"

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

}  // namespace internal
}  // namespace dose_calculation
