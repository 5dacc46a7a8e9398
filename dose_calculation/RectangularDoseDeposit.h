#pragma once
#include "dose_calculation/IDepositDose.h"
#include "dose_calculation/ISubspotDepositionData.h"
#include "dose_calculation/VoxelLanes.h"
#include "dose_calculation/VoxelLoop.h"

#include "numerics/function/SampledFunction1D.h"
#include "numerics/geometry/UniformGrid1D.h"
#include "numerics/geometry/UniformGrid3D.h"

#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace dose_calculation {

// Deposits a subspot on the spot-aligned grid plane by plane: on each plane the lateral Gaussians
// of its components are integrated over the grid's square cells separably in x and y, and only
// the cells whose centres lie strictly inside the subspot's cone are written, each with the
// component's residual correction on top. Holds only its voxel loop; one object serves every spot
// thread.
class RectangularDoseDeposit : public IDepositDose {
public:
    // Adds the components with the fastest voxel loop of the machine.
    RectangularDoseDeposit();
    // voxelLoop: one of internal::availableVoxelLoops(); every one gives the same bits.
    explicit RectangularDoseDeposit(internal::VoxelLoop voxelLoop);

    // The Gaussian cell integrals of one lateral axis on the cells a cone touches, cell i lying at
    // grid[i] relative to the subspot's axis; values holds one integral per cell. Only cells begin
    // to end (exclusive) are deposited: cell n of the deposit is touched cell begin + n.
    struct AxisIntegrals {
        const numerics::UniformGrid1D& grid;
        const double* values;
        std::size_t begin;
        std::size_t end;
        AxisIntegrals(const numerics::UniformGrid1D& cells, const double* integrals)
            : AxisIntegrals(cells, integrals, 0, static_cast<std::size_t>(cells.size()))
        {
        }
        AxisIntegrals(const numerics::UniformGrid1D& cells, const double* integrals, std::size_t from, std::size_t to)
            : grid(cells), values(integrals), begin(from), end(to)
        {
        }
        std::size_t size() const { return end - begin; }
    };

    // The dose array may hold a block of the grid only: its index bases are the grid index of its
    // first cell, its extents the block's shape (inside the grid). Then only the block's cells
    // are worked out, each with the same bits as in a whole array, and the record needs a sample
    // for every plane up to the block's last.
    void depositDose(const ISubspotDepositionData& data, const numerics::UniformGrid3D& alignedGrid,
                     AlignedDoseArray& dose) const override;

    // The cells of one lateral axis (cell edges min to max, count cells, the first centred at
    // first) that a cone of the radius around centre touches: the index of the first and the
    // grid of the touched cells, positioned relative to centre. Nothing when the cone lies
    // wholly beside the axis (touching an end counts as beside).
    boost::optional<std::pair<std::int32_t, numerics::UniformGrid1D>> axisWithinRadius(
        double min, double max, std::int32_t count, double first, double spacing, double centre, double radius) const;

    // The probability of a centred 1-D Gaussian of the variance in each cell of the grid. A
    // component without width (variance 0) lies wholly in the cell that holds its axis, an edge on
    // the axis belonging to the cell above it.
    std::vector<double> gaussianIntegrals(double sigmaSquared, const numerics::UniformGrid1D& grid) const;
    // The same into the caller's buffer, resized to the grid.
    void gaussianIntegrals(double sigmaSquared, const numerics::UniformGrid1D& grid, std::vector<double>& values) const;
    // Only cells first to last (inclusive) worked out; the others may hold anything.
    void gaussianIntegrals(double sigmaSquared, const numerics::UniformGrid1D& grid, std::size_t first,
                           std::size_t last, std::vector<double>& values) const;

    // Adds factor * (Gx[i] Gy[j] + residual) to cell (lowXidx + i, lowYidx + j) of plane k for every
    // pair of deposited cells whose centre lies strictly inside the cone; the indices count from
    // the array's first stored cell.
    void addDoseComponent(std::int32_t lowXidx, std::int32_t lowYidx,
                          const numerics::SampledFunction1D<double>& gaussianIntegralsX,
                          const numerics::SampledFunction1D<double>& gaussianIntegralsY, double residual, double factor,
                          std::int32_t k, double coneRadiusSquared, AlignedDoseArray& dose) const;
    void addDoseComponent(std::int32_t lowXidx, std::int32_t lowYidx, const AxisIntegrals& gaussianIntegralsX,
                          const AxisIntegrals& gaussianIntegralsY, double residual, double factor, std::int32_t k,
                          double coneRadiusSquared, AlignedDoseArray& dose) const;

private:
    // The components of a subspot on plane k added in one pass: each cell gets them one after
    // another, in their order, as from addDoseComponent for each in turn. Of the axes only the
    // grids and the deposited cells are read; each component brings its own integrals, indexed
    // from the first deposited cell.
    void addDoseComponents(std::int32_t lowXidx, std::int32_t lowYidx, const AxisIntegrals& gaussianIntegralsX,
                           const AxisIntegrals& gaussianIntegralsY, const internal::LaneDepositComponent* components,
                           int count, std::int32_t k, double coneRadiusSquared, AlignedDoseArray& dose) const;

    internal::LaneDepositFunction m_depositPlane;  // none for the plain loop
};

}  // namespace dose_calculation
