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

        // Whether any voxel from first to last (x indices, inclusive) can lie in outside air:
        // false only where none does. Along x the voxels' matrix places rise, those beyond the
        // matrix at the ends, so the places from the first inside to the last hold them all; the
        // row of the matrix says where its outside air lies and where its longest stretch without
        // any.
        bool mayHoldOutsideAir(numerics::shape_int first, numerics::shape_int last) const
        {
            if (m_yz == OUTSIDE || m_air.first > m_air.last)
                return false;
            // Counted from the row's first voxel: a pointer moved before the array's start is undefined.
            const auto place = [this](numerics::shape_int i) {
                return m_xPlaces[static_cast<std::size_t>(i - m_firstX)];
            };
            while (first <= last && place(first) == OUTSIDE)
                ++first;
            while (last >= first && place(last) == OUTSIDE)
                --last;
            return first <= last && place(first) <= m_air.last && place(last) >= m_air.first &&
                   !(m_air.freeFirst <= place(first) && place(last) <= m_air.freeLast);
        }

        // What the voxel lanes read to ask the same.
        LaneAirRow lanes() const { return {m_voxels, m_xPlaces, m_yz, m_firstX}; }

    private:
        friend class OutsideAirMap;
        // The row of the matrix's outside air as x places.
        struct AirPlaces {
            std::ptrdiff_t first;
            std::ptrdiff_t last;
            std::ptrdiff_t freeFirst;
            std::ptrdiff_t freeLast;
        };
        Row(const physics::material::VoxelProperties* voxels, const std::ptrdiff_t* xPlaces,
            numerics::shape_int firstX, std::ptrdiff_t yz, const AirPlaces& air)
            : m_voxels(voxels), m_xPlaces(xPlaces), m_firstX(firstX), m_yz(yz), m_air(air)
        {
        }

        const physics::material::VoxelProperties* m_voxels;
        const std::ptrdiff_t* m_xPlaces;
        numerics::shape_int m_firstX;
        std::ptrdiff_t m_yz;  // the matrix offset of the row's y and z, or OUTSIDE
        // The x places of the first and last voxel in outside air on the row of the matrix,
        // first > last when it has none, and of its longest stretch without.
        AirPlaces m_air;
    };

    Row row(numerics::shape_int j, numerics::shape_int k) const
    {
        const std::size_t y = static_cast<std::size_t>(j - m_first[1]);
        const std::size_t z = static_cast<std::size_t>(k - m_first[2]);
        if (m_places[1][y] == OUTSIDE || m_places[2][z] == OUTSIDE)
            return Row(m_voxels, m_places[0].data(), m_first[0], OUTSIDE, {0, -1, 0, -1});
        const radio_therapy::PatientModel::OutsideAirAlongX& air =
            m_patient->outsideAirAlongX(m_rows[1][y], m_rows[2][z]);
        return Row(m_voxels, m_places[0].data(), m_first[0], m_places[1][y] + m_places[2][z],
                   {air.first * m_xStride, air.last * m_xStride, air.freeFirst * m_xStride, air.freeLast * m_xStride});
    }

private:
    static constexpr std::ptrdiff_t OUTSIDE = LANE_OUTSIDE_MATRIX;

    const radio_therapy::PatientModel* m_patient = nullptr;
    const physics::material::VoxelProperties* m_voxels = nullptr;
    std::ptrdiff_t m_xStride = 1;
    numerics::Index3D m_first;
    std::vector<std::ptrdiff_t> m_places[3];  // per axis: the matrix offset, or OUTSIDE
    std::vector<numerics::shape_int> m_rows[3];  // per axis, where not OUTSIDE: the matrix index
};

}  // namespace internal
}  // namespace dose_calculation
