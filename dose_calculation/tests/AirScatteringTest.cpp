#include "dose_calculation/AirScattering.h"

#include "SampleData.h"
#include "physics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <cmath>

using dose_calculation::airScattering;
using dose_calculation_test::sampleTable;
using physics::material::MaterialPropertiesTable;

namespace {

const physics::material::VoxelProperties AIR(MaterialPropertiesTable::OUTSIDE_AIR_INDEX,
                                             MaterialPropertiesTable::OUTSIDE_AIR_MASS_DENSITY);

numerics::Spline1D<double> inAir(double energy, double distance)
{
    return airScattering(energy, distance, sampleTable(), AIR);
}

}  // namespace

TEST(AirScattering, CellsOfAboutOneHundredMillimetres)
{
    // At constant energy each cell adds theta squared T l, so after n cells of length l = L / n
    // sigma^2 = T L^3 / 3 (1 - 1 / (4 n^2)), T being the scattering power of air at 150 MeV
    // (Es = 12 MeV over the radiation length).
    const double energy = 150.0;
    const double mass = 938.272;
    const double pc2 = energy * (energy + 2 * mass);
    const double betaSquared = pc2 / (pc2 + mass * mass);
    const double T = 144.0 / (betaSquared * pc2) / sampleTable().getOutsideAir().getRadiationLength(AIR.massDensity);
    struct Case {
        double distance;
        double length;  // the path cut into cells
        int cells;
    };
    for (const Case& c : {Case{0.0, 100.0, 1}, Case{120.0, 120.0, 1}, Case{149.9, 149.9, 1}, Case{150.0, 150.0, 2},
                          Case{1000.0, 1000.0, 10}, Case{1e6, 1e6, 10000}}) {
        const auto spline = inAir(energy, c.distance);
        EXPECT_EQ(spline.grid().size(), c.cells + 1) << c.distance;
        EXPECT_DOUBLE_EQ(spline.grid().first(), 0.0);
        EXPECT_DOUBLE_EQ(spline.grid().last(), c.length);
        EXPECT_EQ(spline(0.0), 0.0);
        const double n = c.cells;
        const double L = c.length;
        EXPECT_NEAR(spline(L), T * L * L * L / 3 * (1 - 1 / (4 * n * n)), 1e-9 * spline(L)) << c.distance;
    }
}

TEST(AirScattering, ValuesDependOnTheLargestDistance)
{
    // The same energy and distance read on paths cut differently.
    const double at150 = inAir(100.0, 150.0)(100.0);
    const double at1000 = inAir(100.0, 1000.0)(100.0);
    EXPECT_GT(at150, 0.0);
    EXPECT_NE(at150, at1000);
    // Lower energies scatter more.
    EXPECT_GT(inAir(70.0, 1000.0)(1000.0), inAir(230.0, 1000.0)(1000.0));
}

TEST(AirScatteringDeathTest, RefusesWhatTheFrontEndNeverPasses)
{
    EXPECT_CONTRACT_DEATH(inAir(0.0, 100.0), "energy > 0");
    EXPECT_CONTRACT_DEATH(inAir(100.0, -1.0), "distance >= 0");
    // A path too long for the cell count to be an int used to convert out of range.
    EXPECT_CONTRACT_DEATH(inAir(100.0, 1e300), "size > 0");
}
