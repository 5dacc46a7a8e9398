#include "radio_therapy/MaterialRay.h"
#include "diagnostics/tests/ContractDeath.h"

#include "TestFolders.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

using numerics::Interval1D;
using numerics::UniformGrid1D;
using physics::material::VoxelProperties;
using radio_therapy::MaterialRay;

namespace {

class MaterialRayTest : public ::testing::Test {
protected:
    MaterialRayTest()
        : m_table(radio_therapy_test::waterAirBoneTable(m_folder))
    {
    }

    // Ten cells of 2 mm from 0 to 20 mm; cell i holds material i % 3 at (i + 1) g/cm3.
    MaterialRay::VoxelSamples tenCells() const
    {
        std::vector<VoxelProperties> voxels;
        for (int i = 0; i < 10; ++i) {
            voxels.emplace_back(i % 3, (i + 1) * 0.001);
        }
        return MaterialRay::VoxelSamples(UniformGrid1D(1., 2., 10), voxels);
    }

    static std::vector<double> usedLengths(const MaterialRay& ray)
    {
        std::vector<double> lengths;
        for (auto cell = ray.begin(); cell != ray.end(); ++cell) {
            lengths.push_back(cell->length());
        }
        return lengths;
    }

    radio_therapy_test::TemporaryFolder m_folder;
    physics::material::MaterialPropertiesTable m_table;
};

}  // namespace

TEST_F(MaterialRayTest, UsesTheCellsOfItsIntervalWithPartialEndCells)
{
    const MaterialRay ray(tenCells(), m_table, Interval1D(3., 15.));
    const auto relation = ray.getGridIntervalRelation();
    EXPECT_EQ(relation.firstIndex, 1u);
    EXPECT_DOUBLE_EQ(relation.firstRemainder, 1.);
    EXPECT_EQ(relation.lastIndex, 7u);
    EXPECT_DOUBLE_EQ(relation.lastRemainder, 1.);
    EXPECT_EQ(ray.first(), 1u);
    EXPECT_EQ(ray.last(), 7u);
    EXPECT_EQ(usedLengths(ray), std::vector<double>({1., 2., 2., 2., 2., 2., 1.}));

    const auto cell = ray.begin() + 2;  // cell 3
    EXPECT_EQ(cell->massDensity(), 0.004);
    EXPECT_EQ(cell->getMassStoppingPower(100.), m_table.material(0).getTotalStoppingPower(100.));
    EXPECT_DOUBLE_EQ(cell->getTotalStoppingPower(100.), 0.004 * m_table.material(0).getTotalStoppingPower(100.));

    const auto grid = ray.intervalGrid();
    EXPECT_EQ(grid.size(), 7);
    EXPECT_DOUBLE_EQ(grid.first(), 3.);
    EXPECT_DOUBLE_EQ(grid.last(), 15.);
    EXPECT_EQ(ray.water().massDensity(), 0.001);
    EXPECT_EQ(ray.water().voxelProperties().materialIndex, 0);
}

TEST_F(MaterialRayTest, SkipsCellsTouchedForAtMostAMicrometre)
{
    const MaterialRay ray(tenCells(), m_table, Interval1D(1.9995, 14.));
    EXPECT_EQ(ray.first(), 1u);
    EXPECT_EQ(ray.firstStepLength(), 2.);
    EXPECT_EQ(ray.last(), 6u);
    EXPECT_EQ(ray.lastStepLength(), 2.);
    EXPECT_EQ(usedLengths(ray), std::vector<double>(6, 2.));
}

TEST_F(MaterialRayTest, AnIntervalTooShortForItsEndCellsKeepsTheCellOfItsMiddle)
{
    // Skipping end cells touched for at most a micrometre would leave these intervals no cell: a
    // ray that used to end before its first cell (before its grid, at cell 0) or with nothing.
    struct Case {
        double min, max;
        std::uint64_t cell;
    };
    const std::vector<Case> cases = {
        {0., 0.0005, 0},          // the grid's first micrometre
        {0., 1e-9, 0},
        {4., 4.0009, 2},          // from a cell edge
        {3.9992, 4.0009, 2},      // under a micrometre on either side of an edge
        {3.9995, 4.0002, 1},
        {5.9995, 5.9999, 2},      // within the last micrometre of a cell
        {19.9995, 20., 9},        // the grid's last micrometre
    };
    for (const Case& c : cases) {
        const MaterialRay ray(tenCells(), m_table, Interval1D(c.min, c.max));
        EXPECT_EQ(ray.first(), c.cell) << c.min;
        EXPECT_EQ(ray.last(), c.cell) << c.min;
        EXPECT_DOUBLE_EQ(ray.firstStepLength(), c.max - c.min) << c.min;
        EXPECT_DOUBLE_EQ(ray.lastStepLength(), c.max - c.min) << c.min;
        const std::vector<double> lengths = usedLengths(ray);
        ASSERT_EQ(lengths.size(), 1u) << c.min;
        EXPECT_DOUBLE_EQ(lengths[0], c.max - c.min) << c.min;
        EXPECT_EQ(ray.intervalGrid().size(), 1u) << c.min;
        EXPECT_DOUBLE_EQ(ray.intervalGrid().first(), 1. + 2. * static_cast<double>(c.cell)) << c.min;
    }

    // Just beyond the threshold the end cells are cut as before.
    const MaterialRay longer(tenCells(), m_table, Interval1D(4., 4.0011));
    EXPECT_EQ(longer.first(), 2u);
    EXPECT_EQ(longer.last(), 2u);
    EXPECT_NEAR(longer.lastStepLength(), 0.0011, 1e-12);
    const MaterialRay across(tenCells(), m_table, Interval1D(3.9995, 4.0011));
    EXPECT_EQ(across.first(), 2u);
    EXPECT_EQ(across.last(), 2u);
    EXPECT_NEAR(across.lastStepLength(), 0.0011, 1e-12);

    // A sub-ray from the start of its ray to a hair inside it: the ray of a point just below the
    // patient's surface.
    const MaterialRay patient(tenCells(), m_table, Interval1D(4., 15.));
    for (const double depth : {1e-12, 1e-9, 1e-5, 0.001}) {
        const MaterialRay hair(patient, Interval1D(4., 4. + depth));
        EXPECT_EQ(hair.first(), 2u) << depth;
        EXPECT_EQ(usedLengths(hair).size(), 1u) << depth;
        EXPECT_NEAR(usedLengths(hair)[0], depth, 1e-12) << depth;
    }
    const MaterialRay atStart(tenCells(), m_table, Interval1D(0., 15.));
    const MaterialRay hair(atStart, Interval1D(0., 0.001));
    EXPECT_EQ(hair.first(), 0u);
    EXPECT_EQ(hair.last(), 0u);
}

TEST_F(MaterialRayTest, WholeGridAndHomogeneousRays)
{
    const MaterialRay whole(tenCells(), m_table);
    EXPECT_EQ(whole.interval(), Interval1D(0., 20.));
    EXPECT_EQ(whole.first(), 0u);
    EXPECT_EQ(whole.last(), 9u);
    EXPECT_EQ(usedLengths(whole), std::vector<double>(10, 2.));

    const auto air = MaterialRay::createHomogeneous(UniformGrid1D(0.5, 1., 5), m_table, VoxelProperties(1, 1.2e-6));
    EXPECT_EQ(usedLengths(air), std::vector<double>(5, 1.));
    for (const auto& cell : air) {
        EXPECT_EQ(cell.massDensity(), 1.2e-6);
        EXPECT_EQ(cell.getMassStoppingPower(50.), m_table.material(1).getTotalStoppingPower(50.));
    }
}

TEST_F(MaterialRayTest, CellsReferToTheTableItKeeps)
{
    // Every cell refers to its material's entry of the table instead of sharing the material.
    const MaterialRay ray(tenCells(), m_table, Interval1D(3., 15.));
    int i = 1;
    for (const auto& cell : ray) {
        EXPECT_EQ(&cell.material(), &m_table.material(i % 3)) << i;
        ++i;
    }

    // Runs of one material at changing densities: each cell its own material and density.
    const std::vector<VoxelProperties> runs{{0, 0.001}, {0, 0.0011}, {2, 0.0018}, {2, 0.0019}, {2, 0.0018},
                                            {1, 1.2e-6}, {0, 0.001}, {0, 0.0009}};
    const MaterialRay runRay(MaterialRay::VoxelSamples(UniformGrid1D(1., 2., runs.size()), runs), m_table);
    std::size_t n = 0;
    for (const auto& cell : runRay) {
        EXPECT_EQ(&cell.material(), &m_table.material(runs[n].materialIndex)) << n;
        EXPECT_EQ(cell.massDensity(), runs[n].massDensity) << n;
        ++n;
    }
    EXPECT_EQ(n, runs.size());

    // The ray and its copies and sub-rays keep the materials alive after the last other handle
    // to the table is gone.
    auto table = std::make_unique<physics::material::MaterialPropertiesTable>(radio_therapy_test::waterAirBoneTable(m_folder));
    const double expected = table->material(2).getTotalStoppingPower(100.);
    const MaterialRay own(tenCells(), *table, Interval1D(3., 15.));
    const MaterialRay copy = own;
    const MaterialRay part(MaterialRay(own), Interval1D(5.5, 9.));
    table.reset();
    const std::vector<double> filler(100000, 1.0);  // reuses freed memory, if any
    EXPECT_EQ((own.begin() + 1)->getMassStoppingPower(100.), expected);
    EXPECT_EQ((copy.begin() + 1)->getMassStoppingPower(100.), expected);
    EXPECT_EQ(part.begin()->getMassStoppingPower(100.), expected);
    EXPECT_EQ(filler.size(), 100000u);
}

TEST_F(MaterialRayTest, SubRaysRecutTheirEndCells)
{
    const MaterialRay ray(tenCells(), m_table, Interval1D(3., 15.));
    const MaterialRay part(ray, Interval1D(5.5, 9.));
    EXPECT_EQ(part.first(), 2u);
    EXPECT_EQ(part.last(), 4u);
    EXPECT_EQ(usedLengths(part), std::vector<double>({0.5, 2., 1.}));
}

TEST_F(MaterialRayTest, BoundsWithinTheMembershipToleranceAreClampedIn)
{
    const MaterialRay ray(tenCells(), m_table, Interval1D(3., 15.));
    const MaterialRay part(ray, Interval1D(3. - 5e-11, 15. + 5e-11));
    EXPECT_EQ(part.interval(), Interval1D(3., 15.));
    EXPECT_EQ(usedLengths(part), usedLengths(ray));

    const MaterialRay edges(tenCells(), m_table, Interval1D(-1e-12, 20. + 1e-12));
    EXPECT_EQ(edges.interval(), Interval1D(0., 20.));
}

TEST_F(MaterialRayTest, DeathOnBrokenContracts)
{
    const MaterialRay ray(tenCells(), m_table, Interval1D(3., 15.));
    // Inside the grid, but not inside the ray's interval.
    EXPECT_CONTRACT_DEATH(MaterialRay(ray, Interval1D(2.5, 10.)), "other.interval\\(\\).min\\(\\) <= m_interval.min\\(\\)");
    EXPECT_CONTRACT_DEATH(MaterialRay(tenCells(), m_table, Interval1D(-0.1, 10.)), "m_grid.interval\\(\\).min\\(\\) <= m_interval.min\\(\\)");
    const MaterialRay::VoxelSamples unknownMaterial(UniformGrid1D(0.5, 1., 2), {VoxelProperties(), VoxelProperties(3, 0.001)});
    EXPECT_CONTRACT_DEATH(MaterialRay(unknownMaterial, m_table), "id.materialIndex >= 0");
    EXPECT_CONTRACT_DEATH(MaterialRay::createHomogeneous(UniformGrid1D(Interval1D(0., 1.), 0), m_table, VoxelProperties()), "grid.size\\(\\) > 0");
}
