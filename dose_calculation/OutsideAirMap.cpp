#include "dose_calculation/OutsideAirMap.h"

#include "numerics/geometry/Interval3D.h"
#include "numerics/geometry/Point3D.h"

#include <algorithm>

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
    m_first = first;
    m_firstX = matrixGrid.shape()[0];
    m_lastX = -1;
    for (int axis = 0; axis < 3; ++axis) {
        std::vector<std::ptrdiff_t>& places = m_places[axis];
        places.clear();
        if (axis > 0)
            m_rows[axis - 1].clear();
        for (numerics::shape_int n = first[axis]; n <= last[axis]; ++n) {
            // The voxel centre's coordinate on this axis, the others at the box's corner.
            numerics::Point3D p = box.min();
            p[axis] = doseGrid.position(n, n, n)[axis];
            const bool inside = box.isInside(p);
            const numerics::shape_int index = inside ? matrixGrid.clampedIndex(p)[axis] : 0;
            places.push_back(inside ? index * matrixGrid.strides()[axis] : OUTSIDE);
            if (axis > 0)
                m_rows[axis - 1].push_back(index);
            else if (inside) {
                m_firstX = std::min(m_firstX, index);
                m_lastX = std::max(m_lastX, index);
            }
        }
    }
}

}  // namespace internal
}  // namespace dose_calculation
