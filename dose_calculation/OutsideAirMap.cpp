/*
 * Fills the per-axis tables that OutsideAirMap::row and Row read for one block of the dose grid.
 * For each index on each axis, the table holds the matrix offset of the matrix voxel nearest the
 * dose voxel centre on that axis (or OUTSIDE beyond the matrix box) and that matrix index.
 */
#include "dose_calculation/OutsideAirMap.h"

#include "numerics/geometry/Interval3D.h"
#include "numerics/geometry/Point3D.h"

namespace dose_calculation {
namespace internal {

void OutsideAirMap::reset(const radio_therapy::PatientModel& patient, const numerics::UniformGrid3D& doseGrid,
                          const numerics::Index3D& first, const numerics::Index3D& last)
{
    const radio_therapy::PatientModel::MaterialMatrix& matrix = patient.materialMatrix();
    const numerics::UniformGrid3D& matrixGrid = matrix.grid();
    const numerics::Interval3D& box = matrixGrid.interval();
    m_patient = &patient;
    m_voxels = matrix.values().data();
    m_xStride = static_cast<std::ptrdiff_t>(matrixGrid.strides()[0]);
    m_first = first;
    for (int axis = 0; axis < 3; ++axis) {
        std::vector<std::ptrdiff_t>& places = m_places[axis];
        std::vector<numerics::shape_int>& rows = m_rows[axis];
        // Cleared rather than rebuilt, so a thread's map keeps its storage from spot to spot.
        places.clear();
        rows.clear();
        for (numerics::shape_int n = first[axis]; n <= last[axis]; ++n) {
            // The voxel centre's coordinate on this axis, the others at the box's corner.
            numerics::Point3D p = box.min();
            // Only this axis's coordinate is kept, so passing n for all three indices is enough.
            p[axis] = doseGrid.position(n, n, n)[axis];
            const bool inside = box.isInside(p);
            // Index 0 stands in for points beyond the box; row() never reads it there, since it
            // tests the OUTSIDE offset first.
            const numerics::shape_int index = inside ? matrixGrid.clampedIndex(p)[axis] : 0;
            places.push_back(inside ? index * matrixGrid.strides()[axis] : OUTSIDE);
            rows.push_back(index);
        }
    }
}

}  // namespace internal
}  // namespace dose_calculation
