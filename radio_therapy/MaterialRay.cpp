/*
 * Builds a MaterialRay from voxel samples along a line. makeCells turns each sample into a
 * material interval one grid spacing long, and the requested interval is clamped onto the grid's
 * cell edges. setEndLengths then shortens the first and last used cells to the part of them the
 * interval covers. usedCells picks those cells from getGridIntervalRelation. Every query (first,
 * last, the step lengths, begin, end, intervalGrid) recomputes it from m_grid and m_interval, so
 * nothing is cached. Cell k runs from the grid interval's minimum plus k spacings to one spacing
 * more.
 */
#include "radio_therapy/MaterialRay.h"

#include "diagnostics/Contract.h"

#include <algorithm>
#include <cmath>

namespace radio_therapy {

namespace {

class MaterialRayFactory {
public:
    MaterialRayFactory(double spacing, const physics::material::MaterialPropertiesTable* props)
        : m_spacing(spacing)
        , m_props(props)
    {
    }

    // Checks that the voxel's material index is within the table before looking it up, then makes
    // a cell one spacing long with the voxel's mass density.
    physics::material::MaterialInterval operator()(const physics::material::VoxelProperties& id) const
    {
        const auto* props = m_props;
        Check(id.materialIndex >= 0 &&
              static_cast<std::uint64_t>(id.materialIndex) < props->getNumberOfMaterials());
        return physics::material::MaterialInterval(props->material(id.materialIndex), m_spacing, id.massDensity);
    }

private:
    double m_spacing;
    const physics::material::MaterialPropertiesTable* m_props;
};

// One cell per sample, in sample order, each a full spacing long; the end cells get their true
// lengths only later, in setEndLengths.
std::vector<physics::material::MaterialInterval> makeCells(const MaterialRay::VoxelSamples& samples,
                                                           const physics::material::MaterialPropertiesTable& table)
{
    const MaterialRayFactory factory(samples.grid().spacing(), &table);
    std::vector<physics::material::MaterialInterval> cells;
    cells.reserve(samples.values().size());
    int previousIndex = -1;
    for (const auto& voxel : samples.values()) {
        // Along a ray voxels mostly repeat their neighbour's material, which is looked up once.
        if (voxel.materialIndex == previousIndex) {
            // The reused material was range-checked when its index was first seen, so the factory
            // and its Check are skipped here.
            cells.emplace_back(cells.back().material(), samples.grid().spacing(), voxel.massDensity);
            continue;
        }
        cells.push_back(factory(voxel));
        previousIndex = voxel.materialIndex;
    }
    return cells;
}

// Bounds that lie outside the enclosing interval by no more than the membership tolerance (ray
// parameters accepted by isInside, edges that rounding moved by an ulp) are moved onto it.
numerics::Interval1D clampedInto(const numerics::Interval1D& inner, const numerics::Interval1D& outer)
{
    double min = inner.min();
    double max = inner.max();
    if (min < outer.min() && outer.isInside(min)) {
        min = outer.min();
    }
    if (max > outer.max() && outer.isInside(max)) {
        max = outer.max();
    }
    // Returns inner itself when neither bound moved. A bound further outside than the tolerance
    // stays where it is, for the constructors' Require to reject.
    if (min == inner.min() && max == inner.max()) {
        return inner;
    }
    return numerics::Interval1D(min, max);
}

}  // namespace

// The cells are made from the member m_table, not the argument. This works only while m_table
// stays declared before m_material, so that it is initialized first.
MaterialRay::MaterialRay(const VoxelSamples& samples, const physics::material::MaterialPropertiesTable& table,
                         const numerics::Interval1D& interval)
    : m_table(table)
    , m_material(makeCells(samples, m_table))
    , m_grid(samples.grid())
    , m_interval(clampedInto(interval, samples.grid().interval()))
    , m_water(table.getWaterMedium())
{
    Require(m_grid.interval().min() <= m_interval.min());
    Require(m_grid.interval().max() >= m_interval.max());
    // Last in the body because it needs both m_material and the clamped m_interval.
    setEndLengths();
}

MaterialRay::MaterialRay(const VoxelSamples& samples, const physics::material::MaterialPropertiesTable& table)
    : MaterialRay(samples, table, samples.grid().interval())
{
}

// Only the cells are moved out of other; its interval is still read below. Cells may carry end
// lengths set for the other ray's interval, so setEndLengths sets them anew for this one.
MaterialRay::MaterialRay(MaterialRay other, const numerics::Interval1D& interval)
    : m_table(other.m_table)
    , m_material(std::move(other.m_material))
    , m_grid(other.m_grid)
    , m_interval(clampedInto(interval, other.m_interval))
    , m_water(other.m_water)
{
    Require(other.interval().min() <= m_interval.min());
    Require(other.interval().max() >= m_interval.max());
    setEndLengths();
}

MaterialRay MaterialRay::createHomogeneous(const numerics::UniformGrid1D& grid,
                                           const physics::material::MaterialPropertiesTable& table,
                                           const physics::material::VoxelProperties& voxel)
{
    Require(grid.size() > 0);
    // Every sample gets the same voxel, and the ray's interval is the whole grid.
    const std::vector<physics::material::VoxelProperties> voxels(static_cast<std::size_t>(grid.size()), voxel);
    return MaterialRay(VoxelSamples(grid, voxels), table);
}

void MaterialRay::setEndLengths()
{
    const UsedCells cells = usedCells();
    m_material[cells.first].setLength(cells.firstLength);
    // When first and last are the same cell, this second assignment wins, so that cell keeps
    // lastLength.
    m_material[cells.last].setLength(cells.lastLength);
}

MaterialRay::GridIntervalRelation MaterialRay::getGridIntervalRelation() const
{
    const double spacing = m_grid.spacing();
    const double rayStart = m_grid.interval().min();
    GridIntervalRelation relation{};

    const double firstPosition = m_interval.min();
    Check(rayStart <= firstPosition);
    double whole = 0.;
    // Example: spacing 2, grid from 0, interval [3, 8.5]. 3/2 = 1.5 gives firstIndex 1 and
    // firstRemainder 1; 8.5/2 = 4.25 gives lastIndex 4 and lastRemainder 0.5.
    double fraction = std::modf((firstPosition - rayStart) / spacing, &whole);
    relation.firstIndex = static_cast<std::uint64_t>(whole);
    relation.firstRemainder = fraction * spacing;
    Check(relation.firstRemainder >= 0);

    fraction = std::modf((m_interval.max() - rayStart) / spacing, &whole);
    relation.lastIndex = static_cast<std::uint64_t>(whole);
    relation.lastRemainder = fraction * spacing;
    Check(relation.lastRemainder >= 0);
    return relation;
}

MaterialRay::UsedCells MaterialRay::usedCells() const
{
    const auto relation = getGridIntervalRelation();
    const double spacing = m_grid.spacing();
    // In that example firstLength is 2 - 1 = 1 and lastRemainder 0.5, both above MIN_STEP_LENGTH.
    // Cells 1 to 4 are used with lengths 1, 2, 2 and 0.5, together the interval's 5.5.
    const double firstLength = spacing - relation.firstRemainder;
    const bool firstCellUsed = firstLength > MIN_STEP_LENGTH;
    const bool lastCellUsed = relation.lastRemainder > MIN_STEP_LENGTH;
    const std::uint64_t first = firstCellUsed ? relation.firstIndex : relation.firstIndex + 1;

    // Skipping the end cells that the interval touches for no more than MIN_STEP_LENGTH would
    // leave an interval that short (or one of up to twice that across a cell edge) no cell at all:
    // it keeps the one cell that holds its middle, for its whole length, so that every ray has a
    // cell and a hair of material counts as the hair it is.
    const bool noCellLeft = lastCellUsed ? relation.lastIndex < first : relation.lastIndex < first + 1;
    // Example: spacing 2, interval [3.9995, 4.0005]. The first cell is skipped (first = 2), and
    // lastIndex 2 has remainder 0.0005 and is skipped too. The middle 4.0 then picks cell 2, with
    // length 0.001. The clamp puts a middle on the grid's maximum into the last cell.
    if (noCellLeft) {
        const double middle = 0.5 * (m_interval.min() + m_interval.max());
        const double cell = std::floor((middle - m_grid.interval().min()) / spacing);
        const auto lastCell = static_cast<double>(m_material.size() - 1);
        const auto index = static_cast<std::uint64_t>(std::min(std::max(cell, 0.0), lastCell));
        const double length = m_interval.max() - m_interval.min();
        return {index, index, length, length};
    }

    UsedCells cells{first, 0, firstCellUsed ? firstLength : spacing, 0.0};
    const std::uint64_t index = relation.lastIndex;
    if (lastCellUsed) {
        Check(index < m_material.size());
        cells.last = index;
        cells.lastLength = relation.lastRemainder;
    } else {
        // An interval that ends on a cell edge, or barely inside a cell, ends with the cell before.
        Check(index - 1 < m_material.size());
        // For [3, 8], lastIndex is 4 with remainder 0, so cell 3 is the last, a full spacing long.
        // A maximum on the grid's upper edge gives lastIndex equal to the cell count, hence index
        // - 1.
        cells.last = index - 1;
        cells.lastLength = spacing;
    }
    return cells;
}

// Each of these four accessors recomputes usedCells in full.
std::uint64_t MaterialRay::first() const
{
    return usedCells().first;
}

double MaterialRay::firstStepLength() const
{
    return usedCells().firstLength;
}

std::uint64_t MaterialRay::last() const
{
    return usedCells().last;
}

double MaterialRay::lastStepLength() const
{
    return usedCells().lastLength;
}

MaterialRay::const_iterator MaterialRay::begin() const
{
    return m_material.begin() + static_cast<std::ptrdiff_t>(first());
}

MaterialRay::const_iterator MaterialRay::end() const
{
    // One past last(), so begin and end walk exactly the used cells.
    Require(last() < m_material.size());
    return m_material.begin() + static_cast<std::ptrdiff_t>(last() + 1);
}

numerics::UniformGrid1D MaterialRay::intervalGrid() const
{
    const std::uint64_t firstCell = first();
    const double spacing = m_grid.spacing();
    // Cell k's centre is the grid minimum plus (k + 0.5) spacings. In the example above, first 1
    // and spacing 2 give 3, with four points for cells 1 to 4.
    return numerics::UniformGrid1D(m_grid.interval().min() + (static_cast<double>(firstCell) + 0.5) * spacing,
                                   spacing, last() - firstCell + 1);
}

}  // namespace radio_therapy
