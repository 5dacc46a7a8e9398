// The committed sample material data set, read through the classes that a calculation uses.
#include "physics/ICRU_Data.h"
#include "physics/material/MaterialPropertiesTableBuilder.h"
#include "physics/material/MaterialsLUT.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace physics {
namespace material {
namespace {

// PPB_SAMPLE_DATA_DIR has to be defined when this file is compiled.
const std::string LOCATION = PPB_SAMPLE_DATA_DIR "/materials";

class SampleMaterialData : public ::testing::Test {
protected:
    // Read once: every test case shares the table, as the calculation's threads do.
    static void SetUpTestSuite() { table = MaterialPropertiesTableBuilder::createFromFile(LOCATION, "materials_List.txt"); }

    // Filled once by SetUpTestSuite and defined below, so every case reads the same table.
    static MaterialPropertiesTable table;
};

MaterialPropertiesTable SampleMaterialData::table;

TEST_F(SampleMaterialData, EveryListedTableReadsWithWaterFirstAndOutsideAirSecond)
{
    // Water and Air take indices 0 and 1, and the other materials follow in list order.
    const std::vector<std::string> namesByIndex = {"Water", "Air", "PMMA", "Lexan", "Lung", "Adipose", "Muscle",
                                                   "CorticalBone"};
    ASSERT_EQ(table.getNumberOfMaterials(), namesByIndex.size());
    for (std::size_t i = 0; i < namesByIndex.size(); ++i) {
        const MaterialProperties& material = table.material(static_cast<int>(i));
        EXPECT_EQ(material.getName(), namesByIndex[i]);
        EXPECT_FALSE(material.getMaterialName().empty());
        // Every sample table has to cover energies from 0.001 to 1000.
        EXPECT_TRUE(material.isValidEnergy(0.001) && material.isValidEnergy(1000.)) << material.getName();
        EXPECT_TRUE(material.checkRangeEnergyConsistency(material.getDensity())) << material.getName();
        // Range and energy round-trip at unit density to within a relative 1e-3 over the whole
        // energy span.
        for (const double energy : {0.01, 1., 70., 230., 1000.})
            EXPECT_NEAR(material.getEnergyForRange(1., material.getCsdaRange(1., energy)), energy, energy * 1e-3)
                << material.getName();
    }
    EXPECT_DOUBLE_EQ(table.getWater().getDensity(), 0.001);
    EXPECT_DOUBLE_EQ(table.getWater().getRadiationLength(), 0.3608);
    // The Air file's density has to match the constant used for outside air media, within 1e-10.
    EXPECT_NEAR(table.getOutsideAir().getDensity(), MaterialPropertiesTable::OUTSIDE_AIR_MASS_DENSITY, 1e-10);
}

// The water of the data set is the built-in table cut at 1000 MeV.
TEST_F(SampleMaterialData, WaterMatchesTheBuiltInTable)
{
    // The sample water is compared with the built-in table to a relative 1e-4 at energies up to
    // 999.
    const ICRU_Data builtIn(20000);
    const MaterialProperties water = table.getWater();
    EXPECT_EQ(water.getMaterialName(), builtIn.getMaterialName());
    for (const double energy : {0.001, 0.0225, 1., 22.5, 100., 230., 999.}) {
        EXPECT_NEAR(water.getCsdaRange(1., energy), builtIn.getCsdaRange(energy), builtIn.getCsdaRange(energy) * 1e-4);
        EXPECT_NEAR(water.getTotalStoppingPower(energy), builtIn.getTotalStoppingPower(energy),
                    builtIn.getTotalStoppingPower(energy) * 1e-4);
    }
}

// Stopping power relative to water at therapeutic energies, against the commonly quoted values.
TEST_F(SampleMaterialData, StoppingPowerRatiosArePlausible)
{
    // Each pair holds the exclusive lower and upper bounds of the ratio.
    const std::map<std::string, std::pair<double, double>> relativeStoppingPower = {
        {"Air", {0.00100, 0.00110}},  {"PMMA", {1.14, 1.18}}, {"Lexan", {1.13, 1.17}},
        {"Lung", {0.24, 0.27}},       {"Adipose", {0.93, 0.97}}, {"Muscle", {1.02, 1.05}},
        {"CorticalBone", {1.60, 1.72}},
    };
    const Medium water = table.getWaterMedium();
    for (const auto& expected : relativeStoppingPower) {
        const MaterialProperties& material = table.material(*table.findMaterialIndex(expected.first));
        for (const double energy : {70., 150., 230.}) {
            // The material's stopping power at its own table density is divided by that of the
            // water medium at the same energy.
            const double ratio =
                material.getTotalStoppingPower(material.getDensity(), energy) / water.getTotalStoppingPower(energy);
            EXPECT_GT(ratio, expected.second.first) << expected.first << " at " << energy;
            EXPECT_LT(ratio, expected.second.second) << expected.first << " at " << energy;
        }
    }
}

TEST_F(SampleMaterialData, DensityLookupCoversAirAndTheTissues)
{
    // The sample lookup file is resolved against the shared table.
    const MaterialsLUT lut =
        MaterialsLUT::createFromFileAndMaterialPropertiesTable(LOCATION + "/MassDensityToMaterial.json", table);
    // Each density maps to the material of the highest threshold at or below it. For example,
    // 0.049 still gives Air while 0.05 gives Lung.
    const std::vector<std::pair<double, std::string>> lookups = {
        // inflated lung reads 0.1 to 0.3 g/cm3 on CT
        {0., "Air"},       {0.0012, "Air"},   {0.049, "Air"},   {0.05, "Lung"},   {0.1, "Lung"},
        {0.26, "Lung"},    {0.7, "Lung"},
        {0.92, "Adipose"}, {1.0, "Water"},    {1.04, "Muscle"}, {1.1, "Muscle"},  {1.5, "CorticalBone"},
        {1.85, "CorticalBone"}, {3., "CorticalBone"},
    };
    for (const auto& lookup : lookups) {
        // Both routes must name the same material: the index through the table, and the type
        // straight from the lookup.
        EXPECT_EQ(table.material(lut.getMaterialIndex(lookup.first)).getName(), lookup.second) << lookup.first;
        EXPECT_EQ(lut.getMaterialType(lookup.first).getName(), lookup.second) << lookup.first;
    }
    // Every tissue's nominal density maps to the tissue itself.
    for (const std::string name : {"Lung", "Adipose", "Water", "Muscle", "CorticalBone"}) {
        const MaterialProperties& material = table.material(*table.findMaterialIndex(name));
        // Table densities are multiplied by 1000 into the lookup's units. For example, water's
        // 0.001 becomes 1.0, which the lookup above maps to Water.
        EXPECT_EQ(lut.getMaterialIndex(material.getDensity() * 1000.), material.getMaterialIndex()) << name;
    }
}

}  // namespace
}  // namespace material
}  // namespace physics
