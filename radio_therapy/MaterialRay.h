#pragma once
#include "numerics/function/SampledFunction1D.h"
#include "numerics/geometry/Interval1D.h"
#include "numerics/geometry/UniformGrid1D.h"
#include "physics/material/MaterialInterval.h"
#include "physics/material/MaterialPropertiesTable.h"
#include "physics/material/Medium.h"
#include "physics/material/VoxelProperties.h"

#include <cstdint>
#include <vector>

namespace radio_therapy {

// The materials along a ray, one cell per point of a uniform grid of distances (mm), and the
// part of the ray that a calculation uses. The cells from first() to last() cover that part;
// their lengths are the grid spacing except where the part begins or ends inside a cell.
class MaterialRay {
public:
    struct GridIntervalRelation {
        std::uint64_t firstIndex;  // cell that holds the interval's minimum
        std::uint64_t lastIndex;   // cell that holds the interval's maximum
        double firstRemainder;     // from the start of cell firstIndex to the minimum, mm
        double lastRemainder;      // from the start of cell lastIndex to the maximum, mm
    };

    using VoxelSamples = numerics::SampledFunction1D<physics::material::VoxelProperties>;
    using const_iterator = std::vector<physics::material::MaterialInterval>::const_iterator;

    // A cell that the interval touches for no more than this (mm) is not used, unless the interval
    // would be left no cell at all: then its one cell is as long as the interval.
    static constexpr double MIN_STEP_LENGTH = 0.001;

    // interval: inside the cell edges of the samples' grid.
    MaterialRay(const VoxelSamples& samples, const physics::material::MaterialPropertiesTable& table,
                const numerics::Interval1D& interval);
    // The whole grid.
    MaterialRay(const VoxelSamples& samples, const physics::material::MaterialPropertiesTable& table);
    // A part of another ray; interval: inside the other ray's interval.
    MaterialRay(MaterialRay other, const numerics::Interval1D& interval);

    static MaterialRay createHomogeneous(const numerics::UniformGrid1D& grid,
                                         const physics::material::MaterialPropertiesTable& table,
                                         const physics::material::VoxelProperties& voxel);

    numerics::Interval1D interval() const { return m_interval; }
    // Water at 0.001 g/mm3 of the ray's material table.
    physics::material::Medium water() const { return m_water; }

    GridIntervalRelation getGridIntervalRelation() const;
    std::uint64_t first() const;
    std::uint64_t last() const;
    double firstStepLength() const;
    double lastStepLength() const;

    const_iterator begin() const;
    const_iterator end() const;

    // The centres of the used cells.
    numerics::UniformGrid1D intervalGrid() const;

private:
    // The cells from first to last, and the lengths of the ray in the first and the last of them
    // (the same cell for an interval within one cell: its last length is the one it keeps).
    struct UsedCells {
        std::uint64_t first;
        std::uint64_t last;
        double firstLength;
        double lastLength;
    };

    UsedCells usedCells() const;
    void setEndLengths();

    // The cells refer to the materials of m_table, which this handle keeps alive.
    physics::material::MaterialPropertiesTable m_table;
    std::vector<physics::material::MaterialInterval> m_material;
    numerics::UniformGrid1D m_grid;
    numerics::Interval1D m_interval;
    physics::material::Medium m_water;
};

}  // namespace radio_therapy
