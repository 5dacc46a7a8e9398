/*
 * Adds one subspot's dose, plane by plane, into a block of a grid aligned with the spot. For each
 * depth plane with positive depth dose, it clips each lateral axis to the cells within the cone
 * radius around the subspot's offset axis. It writes per-cell Gaussian integrals for up to three
 * components into thread-local buffers, then adds factor × (gx·gy + residual) to every cell inside
 * the cone. That last step runs in the voxel loop's lane kernel when x cells are adjacent in
 * memory, and in a scalar loop otherwise.
 */
#include "dose_calculation/RectangularDoseDeposit.h"

#include "numerics/geometry/Point2D.h"
#include "numerics/geometry/Point3D.h"
#include "numerics/mathematics/Gaussians.h"

#include "diagnostics/Contract.h"

#include <algorithm>
#include <cmath>

namespace dose_calculation {

namespace {

// The most components a subspot deposits: the primary, the halo and the range shifter's halo.
constexpr int MOST_COMPONENTS = 3;

// The Gaussian integrals of the plane being deposited, one buffer per lateral axis and component,
// and the squared positions of its deposited cells on each axis, kept by each thread across
// planes, subspots and spots.
struct PlaneBuffers {
    // One slot per component index, so all components of a plane keep their integrals side by side
    // until addDoseComponents reads them; each slot is indexed by touched cell.
    std::vector<double> x[MOST_COMPONENTS];
    std::vector<double> y[MOST_COMPONENTS];
    // Rewritten by every call of addDoseComponents, holding only the deposited cells of that call.
    std::vector<double> xSquared;
    std::vector<double> ySquared;
};

PlaneBuffers& planeBuffers()
{
    // Each thread gets its own buffers, so concurrent deposits never share them. Reuse keeps their
    // capacity across calls, so later planes of similar size reallocate nothing.
    thread_local PlaneBuffers buffers;
    return buffers;
}

// Exact comparison: grids that differ only by rounding count as different, and their integrals are
// then simply computed twice.
bool sameCells(const numerics::UniformGrid1D& a, const numerics::UniformGrid1D& b)
{
    return a.interval() == b.interval() && a.spacing() == b.spacing() && a.size() == b.size();
}

// The touched cells of one axis that can lie inside the cone: those whose centre squared lies
// below the cone radius squared, the squares taken as addDoseComponent takes them; a cell further
// out lies outside the cone in every row, so no one reads its integral. Empty when none.
struct CellsInReach {
    std::size_t first;
    std::size_t last;
    bool isEmpty;
};

// Scans in from both ends. The right-hand scan needs no bound because cell first is known to be in
// reach. Example: centres -1.5, -0.5, 0.5, 1.5 with radius squared 1 give first 1 and last 2.
CellsInReach cellsInReach(const numerics::UniformGrid1D& grid, double coneRadiusSquared)
{
    const auto count = static_cast<std::size_t>(grid.size());
    const auto inReach = [&](std::size_t i) {
        const double x = grid[i];
        return x * x < coneRadiusSquared;
    };
    std::size_t first = 0;
    while (first < count && !inReach(first))
        ++first;
    if (first == count)
        return {0, 0, true};
    std::size_t last = count - 1;
    while (!inReach(last))
        --last;
    return {first, last, false};
}

}  // namespace

// Uses the fastest voxel loop the machine offers.
RectangularDoseDeposit::RectangularDoseDeposit() : RectangularDoseDeposit(internal::fastestVoxelLoop()) {}

// The plane kernel comes from the loop's lane unit; addDoseComponents falls back to its scalar
// loop whenever this pointer is null.
RectangularDoseDeposit::RectangularDoseDeposit(internal::VoxelLoop voxelLoop)
    : m_depositPlane(internal::laneUnit(voxelLoop).depositPlane)
{
    Require(internal::isAvailable(voxelLoop));
}

void RectangularDoseDeposit::depositDose(const ISubspotDepositionData& data, const numerics::UniformGrid3D& alignedGrid,
                                         AlignedDoseArray& dose) const
{
    // axisWithinRadius finds cells from the grid's bounds and positions from the first cell
    // centre.
    const numerics::Interval3D& box = alignedGrid.interval();
    const double xmin = box.min().x();
    const double ymin = box.min().y();
    const double xmax = box.max().x();
    const double ymax = box.max().y();
    const numerics::Point3D first = alignedGrid.first();
    const double s = alignedGrid.spacing();
    const double area = s * s;
    // Each factor is divided by the cell area while each residual is multiplied by it, so only the
    // Gaussian part scales with cell size.
    const double inverseArea = 1.0 / area;
    const double w = data.subspotWeight();
    const auto nx = static_cast<std::int32_t>(alignedGrid.shape()[0]);
    const auto ny = static_cast<std::int32_t>(alignedGrid.shape()[1]);

    // The block of the grid that the array holds, in grid indices: [blockFirst, blockEnd).
    const numerics::Index3D blockFirst(dose.index_bases()[0], dose.index_bases()[1], dose.index_bases()[2]);
    const numerics::Index3D blockEnd(blockFirst[0] + static_cast<numerics::shape_int>(dose.shape()[0]),
                                     blockFirst[1] + static_cast<numerics::shape_int>(dose.shape()[1]),
                                     blockFirst[2] + static_cast<numerics::shape_int>(dose.shape()[2]));
    Require(blockFirst[0] >= 0 && blockFirst[1] >= 0 && blockFirst[2] >= 0 && blockEnd[0] <= nx &&
            blockEnd[1] <= ny && blockEnd[2] <= alignedGrid.shape()[2])
        << Note(blockFirst[0]) << Note(blockFirst[1]) << Note(blockFirst[2]) << Note(dose.shape()[0])
        << Note(dose.shape()[1]) << Note(dose.shape()[2]);
    // The components are added through a view of the block indexed from its first cell.
    AlignedDoseArray block(dose.data(), boost::extents[dose.shape()[0]][dose.shape()[1]][dose.shape()[2]],
                           boost::fortran_storage_order());
    // Planes run only up to the block's end, and the loop starts at its first plane; planes
    // outside the block are never touched.
    const auto planes = static_cast<std::size_t>(blockEnd[2]);

    const std::vector<numerics::Point2D>& offsets = data.axisOffsetsPerDepth().values();
    const std::vector<double>& idds = data.iddSamplesPerDepth().values();
    const std::vector<ICalculateSigma::SigmasSquared>& sigmas = data.sigmaSquaresPerDepth().values();
    const std::vector<ICalculateSigma::Weight>& weights = data.weightsPerDepth().values();
    const std::vector<double>& coneRadiiSquared = data.coneRadiusSquaredAtDepth().values();
    const std::vector<ResidualDoseCorrection>& corrections = data.residualCorrectionsPerDepth().values();
    // Per-depth samples are indexed by grid plane k, so each must reach at least the block's last
    // plane.
    Require(offsets.size() >= planes && idds.size() >= planes && sigmas.size() >= planes &&
            weights.size() >= planes && coneRadiiSquared.size() >= planes && corrections.size() >= planes)
        << Note(planes) << Note(idds.size());

    // The touched cells of one axis that the block holds and that can lie inside the cone, as
    // cells of the touched grid: [begin, end); empty when none.
    const auto cellsToDeposit = [](const CellsInReach& reach, std::int32_t lowIdx, numerics::shape_int from,
                                   numerics::shape_int to) {
        // Converts the block's grid range [from, to) into touched-grid indices by subtracting the
        // touched grid's first cell, then intersects it with the cells in reach. Example: touched
        // grid starting at cell 10, reach 2..7, block holding cells 14..29 gives begin max(2, 4) =
        // 4 and end min(8, 20) = 8. The result is an empty pair (0, 0), which callers test as
        // first == second.
        const numerics::shape_int begin = std::max<numerics::shape_int>(static_cast<numerics::shape_int>(reach.first),
                                                                        from - lowIdx);
        const numerics::shape_int end = std::min<numerics::shape_int>(static_cast<numerics::shape_int>(reach.last) + 1,
                                                                      to - lowIdx);
        return reach.isEmpty || begin >= end ? std::make_pair(std::size_t{0}, std::size_t{0})
                                             : std::make_pair(static_cast<std::size_t>(begin),
                                                              static_cast<std::size_t>(end));
    };

    PlaneBuffers& integrals = planeBuffers();
    // Planes without positive depth dose are skipped before any lateral work.
    for (auto k = static_cast<std::size_t>(blockFirst[2]); k < planes; ++k) {
        const double idd = idds[k];
        if (idd <= 0.0)
            continue;
        const ICalculateSigma::SigmasSquared& sig = sigmas[k];
        const ICalculateSigma::Weight& wt = weights[k];
        const double r2 = coneRadiiSquared[k];
        // The radius bounds each axis as a square; the squared radius is used for the round cut
        // per cell.
        const double r = std::sqrt(r2);
        const ResidualDoseCorrection& rc = corrections[k];

        // Either axis's square missing the grid means no cell of this plane can be inside the
        // cone.
        const auto xAxis = axisWithinRadius(xmin, xmax, nx, first.x(), s, offsets[k].x(), r);
        if (!xAxis)
            continue;
        const auto yAxis = axisWithinRadius(ymin, ymax, ny, first.y(), s, offsets[k].y(), r);
        if (!yAxis)
            continue;
        const numerics::UniformGrid1D& xGrid = xAxis->second;
        const numerics::UniformGrid1D& yGrid = yAxis->second;
        const auto xCells = cellsToDeposit(cellsInReach(xGrid, r2), xAxis->first, blockFirst[0], blockEnd[0]);
        const auto yCells = cellsToDeposit(cellsInReach(yGrid, r2), yAxis->first, blockFirst[1], blockEnd[1]);
        if (xCells.first == xCells.second || yCells.first == yCells.second)
            continue;
        // The block view is indexed from 0, so plane and corner indices are grid indices minus the
        // block's first cell.
        const auto plane = static_cast<std::int32_t>(static_cast<numerics::shape_int>(k) - blockFirst[2]);
        // Continuing the example: 10 + 4 - 14 = 0, the block's first column.
        const auto lowX = static_cast<std::int32_t>(xAxis->first + static_cast<numerics::shape_int>(xCells.first) -
                                                    blockFirst[0]);
        const auto lowY = static_cast<std::int32_t>(yAxis->first + static_cast<numerics::shape_int>(yCells.first) -
                                                    blockFirst[1]);
        // A round component centred on a square of cells (the central subspot of a round spot)
        // has the same integrals on both axes: they are computed once, over the cells of both.
        const bool sameAxes = sameCells(xGrid, yGrid);
        internal::LaneDepositComponent components[MOST_COMPONENTS];
        int count = 0;
        const auto addComponent = [&](double sigmaSquaredX, double sigmaSquaredY, double residual, double factor) {
            std::vector<double>& x = integrals.x[count];
            std::vector<double>& y = integrals.y[count];
            // With identical cells and widths, the integrals go into x once, over the union of
            // both ranges, and the y pointer reads the same buffer.
            const bool sameIntegrals = sameAxes && sigmaSquaredY == sigmaSquaredX;
            if (sameIntegrals) {
                gaussianIntegrals(sigmaSquaredX, xGrid, std::min(xCells.first, yCells.first),
                                  std::max(xCells.second, yCells.second) - 1, x);
            } else {
                gaussianIntegrals(sigmaSquaredX, xGrid, xCells.first, xCells.second - 1, x);
                gaussianIntegrals(sigmaSquaredY, yGrid, yCells.first, yCells.second - 1, y);
            }
            // Buffers are indexed by touched cell, hence the offsets to the first deposited cell.
            // Each component writes its own slot, so earlier pointers stay valid while later
            // components are added.
            components[count] = {x.data() + xCells.first, (sameIntegrals ? x : y).data() + yCells.first, residual,
                                 factor};
            ++count;
        };
        // Only the primary carries the subspot weight. Example with spacing 2 mm: area 4, so gx·gy
        // = 0.1 adds 0.025·w·wt.ms·idd, while the residual adds w·wt.ms·idd·rc.ms whatever the
        // spacing.
        addComponent(sig.msX, sig.msY, area * rc.ms, inverseArea * w * wt.ms * idd);
        // The halo belongs to the whole spot and rides on the central subspot: no subspot weight.
        if (data.hasNuclearComponent())
            addComponent(sig.nucX, sig.nucY, area * rc.nuc, inverseArea * wt.nuc * idd);
        if (data.hasRangeShifterNuclearComponent())
            addComponent(sig.rsNucX, sig.rsNucY, area * rc.rsNuc, inverseArea * wt.rsNuc * idd);
        // The AxisIntegrals here carry only grid and range; each component brings its own value
        // pointers.
        addDoseComponents(lowX, lowY, AxisIntegrals(xGrid, nullptr, xCells.first, xCells.second),
                          AxisIntegrals(yGrid, nullptr, yCells.first, yCells.second), components, count, plane, r2,
                          block);
    }
}

// Returns the index of the first cell touched by [centre - radius, centre + radius] and a grid of
// the touched cells' centres relative to the subspot axis. Example: min 0, spacing 2, count 10,
// first 1, centre 5, radius 3 give lo 2, hi 8, cells 1..4 and centres -2, 0, 2, 4. The result is
// empty when the span misses [min, max].
boost::optional<std::pair<std::int32_t, numerics::UniformGrid1D>> RectangularDoseDeposit::axisWithinRadius(
    double min, double max, std::int32_t count, double first, double spacing, double centre, double radius) const
{
    const double lo = centre - radius;
    const double hi = centre + radius;
    // Written as negated comparisons so that NaN bounds also return none.
    if (!(lo < max) || !(min < hi))
        return boost::none;
    const std::int32_t firstCell = lo <= min ? 0 : static_cast<std::int32_t>((lo - min) / spacing);
    const std::int32_t lastCell = max <= hi ? count - 1 : static_cast<std::int32_t>((hi - min) / spacing);
    return std::make_pair(firstCell, numerics::UniformGrid1D((first + firstCell * spacing) - centre, spacing,
                                                             static_cast<std::uint64_t>(lastCell - firstCell + 1)));
}

// Convenience overloads that integrate the whole grid.
std::vector<double> RectangularDoseDeposit::gaussianIntegrals(double sigmaSquared,
                                                              const numerics::UniformGrid1D& grid) const
{
    std::vector<double> values;
    gaussianIntegrals(sigmaSquared, grid, values);
    return values;
}

void RectangularDoseDeposit::gaussianIntegrals(double sigmaSquared, const numerics::UniformGrid1D& grid,
                                               std::vector<double>& values) const
{
    gaussianIntegrals(sigmaSquared, grid, 0, static_cast<std::size_t>(grid.size()) - 1, values);
}

void RectangularDoseDeposit::gaussianIntegrals(double sigmaSquared, const numerics::UniformGrid1D& grid,
                                               std::size_t first, std::size_t last, std::vector<double>& values) const
{
    // A positive or negative variance goes to the Gaussian's cell probabilities for cells
    // first..last.
    if (sigmaSquared != 0.0) {
        numerics::Gaussian1D(sigmaSquared).cellProbabilities(grid, first, last, values);
        return;
    }
    // erf(edge / 0) would give NaN on an edge at the axis: put the whole component into the cell
    // [lower, upper) that holds the axis, walking the edges as the Gaussian's integrals do.
    const std::size_t count = static_cast<std::size_t>(grid.size());
    // The whole grid is filled whatever first and last are, so every touched cell has a value.
    values.resize(count);
    double upper = grid.interval().min();
    for (std::size_t i = 0; i < count; ++i) {
        const double lower = upper;
        upper += grid.spacing();
        // Cells are half-open, so an axis on an edge goes to the cell above it. Example: min -1,
        // spacing 1: an axis at 0 puts 1 into cell 1 and 0 into cell 0.
        values[i] = lower <= 0.0 && 0.0 < upper ? 1.0 : 0.0;
    }
}

// Adapts one component given as sampled functions to the multi-component path.
void RectangularDoseDeposit::addDoseComponent(std::int32_t lowXidx, std::int32_t lowYidx,
                                              const numerics::SampledFunction1D<double>& gaussianIntegralsX,
                                              const numerics::SampledFunction1D<double>& gaussianIntegralsY,
                                              double residual, double factor, std::int32_t k, double coneRadiusSquared,
                                              AlignedDoseArray& dose) const
{
    addDoseComponent(lowXidx, lowYidx, AxisIntegrals{gaussianIntegralsX.grid(), gaussianIntegralsX.values().data()},
                     AxisIntegrals{gaussianIntegralsY.grid(), gaussianIntegralsY.values().data()}, residual, factor, k,
                     coneRadiusSquared, dose);
}

// Single-component form: the value pointers start at each axis's first deposited cell, as
// addDoseComponents expects.
void RectangularDoseDeposit::addDoseComponent(std::int32_t lowXidx, std::int32_t lowYidx,
                                              const AxisIntegrals& gaussianIntegralsX,
                                              const AxisIntegrals& gaussianIntegralsY, double residual, double factor,
                                              std::int32_t k, double coneRadiusSquared, AlignedDoseArray& dose) const
{
    const internal::LaneDepositComponent component{gaussianIntegralsX.values + gaussianIntegralsX.begin,
                                                   gaussianIntegralsY.values + gaussianIntegralsY.begin, residual,
                                                   factor};
    addDoseComponents(lowXidx, lowYidx, gaussianIntegralsX, gaussianIntegralsY, &component, 1, k, coneRadiusSquared,
                      dose);
}

void RectangularDoseDeposit::addDoseComponents(std::int32_t lowXidx, std::int32_t lowYidx,
                                               const AxisIntegrals& gaussianIntegralsX,
                                               const AxisIntegrals& gaussianIntegralsY,
                                               const internal::LaneDepositComponent* components, int count,
                                               std::int32_t k, double coneRadiusSquared, AlignedDoseArray& dose) const
{
    // Indices are signed, extents are not; the first two checks make the comparisons exact.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    Require(lowXidx >= 0);
    // Together these checks require the deposited rectangle to fit inside the array, starting from
    // its corner.
    Require(lowYidx >= 0);
    Require(lowXidx < dose.shape()[0]);
    Require(lowYidx < dose.shape()[1]);
    Require(dose.shape()[0] >= lowXidx + gaussianIntegralsX.size());
    Require(dose.shape()[1] >= lowYidx + gaussianIntegralsY.size());
#pragma GCC diagnostic pop
    // count must fit the kernel's fixed component array.
    Require(count >= 1 && count <= MOST_COMPONENTS) << Note(count);

    // Deposited cell n of an axis is touched cell begin + n: its position.
    const numerics::UniformGrid1D& xGrid = gaussianIntegralsX.grid;
    const numerics::UniformGrid1D& yGrid = gaussianIntegralsY.grid;
    const std::size_t xBegin = gaussianIntegralsX.begin;
    const std::size_t yBegin = gaussianIntegralsY.begin;
    const std::size_t nx = gaussianIntegralsX.size();
    const std::size_t ny = gaussianIntegralsY.size();
    PlaneBuffers& buffers = planeBuffers();
    // The squared positions of the deposited cells of an axis: cell n is touched cell from + n.
    const auto squares = [](const numerics::UniformGrid1D& grid, std::size_t from, std::size_t cells,
                            std::vector<double>& squared) {
        squared.resize(cells);
        for (std::size_t n = 0; n < cells; ++n) {
            const double position = grid[from + n];
            squared[n] = position * position;
        }
    };
    // Squares are taken once per call, so the cone test costs one add per cell.
    squares(xGrid, xBegin, nx, buffers.xSquared);
    squares(yGrid, yBegin, ny, buffers.ySquared);
    const std::vector<double>& xSquared = buffers.xSquared;
    const std::vector<double>& ySquared = buffers.ySquared;

    const boost::multi_array_types::index* strides = dose.strides();
    // Strides locate the rectangle's corner in plane k, whatever the array's storage order.
    double* const first = dose.data() + k * strides[2] + lowXidx * strides[0] + lowYidx * strides[1];
    // The lane kernel assumes adjacent x cells; the Fortran-ordered block view built in
    // depositDose always gives stride 1 there.
    if (strides[0] == 1 && m_depositPlane != nullptr) {
        internal::LaneDepositPlane plane{};
        plane.cells = first;
        plane.rowStride = strides[1];
        plane.x2 = xSquared.data();
        plane.y2 = ySquared.data();
        plane.columns = static_cast<std::int32_t>(nx);
        plane.rows = static_cast<std::int32_t>(ny);
        plane.coneRadiusSquared = coneRadiusSquared;
        plane.count = count;
        std::copy(components, components + count, plane.components);
        m_depositPlane(plane);
        return;
    }
    // Scalar path: it finds each row's run inside the cone and adds every component there.
    for (std::size_t j = 0; j < ny; ++j) {
        const double y2 = ySquared[j];
        // Along a row x2 falls, then rises, so the cells inside the cone form one run.
        const auto inside = [&](std::size_t i) { return xSquared[i] + y2 < coneRadiusSquared; };
        // Cells exactly on the cone radius fail the strict test and receive nothing.
        std::size_t begin = 0;
        while (begin < nx && !inside(begin))
            ++begin;
        std::size_t end = nx;
        while (end > begin && !inside(end - 1))
            --end;
        double* const row = first + static_cast<std::int64_t>(j) * strides[1];
        for (std::size_t i = begin; i < end; ++i) {
            double& cell = row[static_cast<std::int64_t>(i) * strides[0]];
            for (int c = 0; c < count; ++c) {
                const internal::LaneDepositComponent& component = components[c];
                // The residual is added to every cell inside the cone, not only where the Gaussian
                // is large.
                cell += component.factor * (component.gx[i] * component.gy[j] + component.residual);
            }
        }
    }
}

}  // namespace dose_calculation
