#include "dose_calculation/RayProperties.h"

#include "../../physics/tests/ContractDeath.h"
#include "SampleData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using dose_calculation::getPropertiesAlongRay;
using dose_calculation::RayProperties;
using dose_calculation_test::sampleTable;
using dose_calculation_test::waterRay;
using physics::material::VoxelProperties;
using radio_therapy::MaterialRay;

namespace {

// The properties the plain way: every stopping power and energy evaluated afresh from the
// material and water functions of the sample table, cell after cell.
struct Reference {
    std::vector<double> stoppingPowerRatios, massStoppingPowerRatios, depths, energies;
};

Reference reference(double initialEnergy, const MaterialRay& ray, double initialDepth)
{
    const physics::material::Medium water = sampleTable().getWaterMedium();
    const double r0 = water.getCsdaRange(initialEnergy);
    double energy = initialEnergy;
    double depth = initialDepth;
    Reference r;
    for (const auto& cell : ray) {
        const double sw = water.getMassStoppingPower(energy);
        const double sm = sampleTable().material(cell.material().getMaterialIndex()).getTotalStoppingPower(energy);
        r.massStoppingPowerRatios.push_back(sm / sw);
        r.stoppingPowerRatios.push_back((sm * cell.massDensity()) / (sw * 0.001));
        const double wet = cell.length() * r.stoppingPowerRatios.back();
        depth += wet / 2;
        r.depths.push_back(depth);
        energy = water.getEnergyForRange(std::max(r0 - depth, 1.23));
        r.energies.push_back(energy);
        depth += wet / 2;
        energy = water.getEnergyForRange(std::max(r0 - depth, 1.23));
    }
    return r;
}

}  // namespace

TEST(RayProperties, WaterCellsHaveRatioOneAndDepthsAtTheirCentres)
{
    // Ten 2 mm cells whose used part starts 1 mm into the first.
    const auto full = waterRay(20.0, 10);
    const MaterialRay ray(full, numerics::Interval1D(1.0, 20.0));
    const auto properties = getPropertiesAlongRay(150.0, ray, 7.0);
    ASSERT_TRUE(properties);
    EXPECT_EQ(properties->waterEquivalentDepths.grid().first(), ray.intervalGrid().first());
    const auto& depths = properties->waterEquivalentDepths.values();
    ASSERT_EQ(depths.size(), 10u);
    EXPECT_EQ(depths[0], 7.5);  // initial + l / 2 of the 1 mm first cell
    for (std::size_t k = 1; k < depths.size(); ++k) {
        EXPECT_DOUBLE_EQ(depths[k], 7.0 + 1.0 + 2.0 * static_cast<double>(k) - 1.0) << k;
        EXPECT_EQ(properties->stoppingPowerRatios.values()[k], 1.0);
        EXPECT_EQ(properties->massStoppingPowerRatios.values()[k], 1.0);
    }
    // The energy at the first centre: water's energy for the range left at its depth, the initial
    // depth included (it stands for matter the proton crossed before the ray).
    const auto water = sampleTable().getWaterMedium();
    EXPECT_DOUBLE_EQ(properties->energies.values()[0], water.getEnergyForRange(water.getCsdaRange(150.0) - 7.5));
    EXPECT_TRUE(std::is_sorted(properties->energies.values().rbegin(), properties->energies.values().rend()));
}

TEST(RayProperties, EnergyStopsAtTheLowestResidualRange)
{
    // 100 MeV has a range of about 77 mm; the ray runs 150 mm.
    const auto ray = waterRay(150.0, 300);
    const auto properties = getPropertiesAlongRay(100.0, ray, 0.0);
    ASSERT_TRUE(properties);
    const double lowest = sampleTable().getWaterMedium().getEnergyForRange(1.23);
    const auto& energies = properties->energies.values();
    EXPECT_EQ(energies.back(), lowest);
    EXPECT_EQ(*std::min_element(energies.begin(), energies.end()), lowest);
    const auto firstAtLowest = std::find(energies.begin(), energies.end(), lowest);
    EXPECT_TRUE(std::all_of(firstAtLowest, energies.end(), [lowest](double e) { return e == lowest; }));
    EXPECT_GT(firstAtLowest - energies.begin(), 140);
    EXPECT_LT(firstAtLowest - energies.begin(), 160);
    // Depths keep growing beyond the range.
    EXPECT_DOUBLE_EQ(properties->waterEquivalentDepths.values().back(), 149.75);
}

TEST(RayProperties, MatchPlainEvaluationBitForBit)
{
    const auto ray = dose_calculation_test::heterogeneousRay();
    for (const double initialDepth : {0.0, 12.5}) {
        const auto properties = getPropertiesAlongRay(120.0, ray, initialDepth);
        ASSERT_TRUE(properties);
        const Reference expected = reference(120.0, ray, initialDepth);
        EXPECT_EQ(properties->stoppingPowerRatios.values(), expected.stoppingPowerRatios);
        EXPECT_EQ(properties->massStoppingPowerRatios.values(), expected.massStoppingPowerRatios);
        EXPECT_EQ(properties->waterEquivalentDepths.values(), expected.depths);
        EXPECT_EQ(properties->energies.values(), expected.energies);
        // The ray indeed reaches the lowest energy in several materials.
        EXPECT_EQ(properties->energies.values().back(), sampleTable().getWaterMedium().getEnergyForRange(1.23));
    }
}

TEST(RayProperties, EnergyLeavingAStoppingPowerTableGivesNoProperties)
{
    const auto table = dose_calculation_test::tableWithNarrowMaterial();
    const auto ray = [&table](double length) {
        return MaterialRay::createHomogeneous(numerics::UniformGrid1D(numerics::Interval1D(0.0, length), 100), table,
                                              VoxelProperties(2, 0.001));
    };
    // 150 MeV falls below 100 MeV after about 80 mm of water-equivalent path.
    EXPECT_TRUE(getPropertiesAlongRay(150.0, ray(50.0), 0.0));
    EXPECT_FALSE(getPropertiesAlongRay(150.0, ray(150.0), 0.0));
    EXPECT_FALSE(getPropertiesAlongRay(90.0, ray(10.0), 0.0));
}

TEST(RayPropertiesDeathTest, NegativeEnergyEndsTheProcess)
{
    EXPECT_CONTRACT_DEATH(getPropertiesAlongRay(-1.0, waterRay(10.0, 2), 0.0), "initialEnergy >= 0.");
}
