#pragma once
#include "dose_calculation/VoxelLanes.h"

#include "numerics/geometry/Index3D.h"
#include "numerics/geometry/UniformGrid3D.h"
#include "physics/material/MaterialPropertiesTable.h"
#include "physics/material/VoxelProperties.h"
#include "radio_therapy/PatientModel.h"

#include <cstddef>
#include <vector>

namespace dose_calculation {
namespace internal {

// Whether the dose voxels of a block lie in outside air, the patient model's own answer
// (PatientModel::isOutsideAir at the voxel's centre) read from one table per axis: a voxel
// centre's coordinate on an axis depends on its index on that axis alone, and so do the matrix's
// membership test and nearest voxel on that axis. A row of the block whose voxels all fall within
// the matrix row's stretch without outside air (PatientModel::airFreeStretch) reads no voxel of
// the matrix. The voxel loops of both algorithms read it; each thread keeps one and resets it per
// spot.
class OutsideAirMap {
public:
    // The block of the dose grid from first to last (indices, inclusive).
    void reset(const radio_therapy::PatientModel& patient, const numerics::UniformGrid3D& doseGrid,
               const numerics::Index3D& first, const numerics::Index3D& last);

    // The voxels of row (j, k) of the block, as plain values for the voxel loops.
    class Row {
    public:
        bool isOutsideAir(numerics::shape_int i) const
        {
            const std::ptrdiff_t x = m_xPlaces[static_cast<std::size_t>(i - m_firstX)];
            // Beyond the matrix a point reads as water.
            if (x == OUTSIDE || m_yz == OUTSIDE)
                return false;
            return m_voxels[x + m_yz].materialIndex == physics::material::MaterialPropertiesTable::OUTSIDE_AIR_INDEX;
        }

        // What the voxel lanes read to ask the same.
        LaneAirRow lanes() const { return {m_voxels, m_xPlaces, m_yz, m_firstX}; }

    private:
        friend class OutsideAirMap;
        Row(const physics::material::VoxelProperties* voxels, const std::ptrdiff_t* xPlaces,
            numerics::shape_int firstX, std::ptrdiff_t yz)
            : m_voxels(voxels), m_xPlaces(xPlaces), m_firstX(firstX), m_yz(yz)
        {
        }

        const physics::material::VoxelProperties* m_voxels;
        const std::ptrdiff_t* m_xPlaces;
        numerics::shape_int m_firstX;
        std::ptrdiff_t m_yz;  // the matrix offset of the row's y and z, or OUTSIDE
    };

    Row row(numerics::shape_int j, numerics::shape_int k) const
    {
        const auto y = static_cast<std::size_t>(j - m_first[1]);
        const auto z = static_cast<std::size_t>(k - m_first[2]);
        const std::ptrdiff_t yPlace = m_places[1][y];
        const std::ptrdiff_t zPlace = m_places[2][z];
        if (yPlace == OUTSIDE || zPlace == OUTSIDE)
            return Row(m_voxels, m_places[0].data(), m_first[0], OUTSIDE);
        // Then no voxel of the row is outside air either: it reads as a row beyond the matrix.
        const radio_therapy::PatientModel::RowStretch& airFree = m_patient->airFreeStretch(m_rows[0][y], m_rows[1][z]);
        if (airFree.first <= m_firstX && m_lastX <= airFree.last)
            return Row(m_voxels, m_places[0].data(), m_first[0], OUTSIDE);
        return Row(m_voxels, m_places[0].data(), m_first[0], yPlace + zPlace);
    }

private:
    static constexpr std::ptrdiff_t OUTSIDE = LANE_OUTSIDE_MATRIX;

    const radio_therapy::PatientModel* m_patient = nullptr;
    const physics::material::VoxelProperties* m_voxels = nullptr;
    numerics::Index3D m_first;
    std::vector<std::ptrdiff_t> m_places[3];  // per axis: the matrix offset, or OUTSIDE
    std::vector<numerics::shape_int> m_rows[2];  // the matrix's y and z index, where inside
    // The matrix's x indices of the block's voxels within the matrix (none: first > last).
    numerics::shape_int m_firstX = 0;
    numerics::shape_int m_lastX = -1;
};

}  // namespace internal
}  // namespace dose_calculation
