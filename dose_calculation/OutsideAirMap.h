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
// membership test and nearest voxel on that axis. The voxel loops of both algorithms read it;
// each thread keeps one and resets it per spot.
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
        const std::ptrdiff_t y = m_places[1][static_cast<std::size_t>(j - m_first[1])];
        const std::ptrdiff_t z = m_places[2][static_cast<std::size_t>(k - m_first[2])];
        return Row(m_voxels, m_places[0].data(), m_first[0], y == OUTSIDE || z == OUTSIDE ? OUTSIDE : y + z);
    }

private:
    static constexpr std::ptrdiff_t OUTSIDE = LANE_OUTSIDE_MATRIX;

    const physics::material::VoxelProperties* m_voxels = nullptr;
    numerics::Index3D m_first;
    std::vector<std::ptrdiff_t> m_places[3];  // per axis: the matrix offset, or OUTSIDE
};

}  // namespace internal
}  // namespace dose_calculation
