/*
 * Builds material properties tables from a list file and per-material text tables written into a
 * temporary folder, then checks what the table exposes. The fixture writes each named table under
 * PencilBeam/ and a fresh list file, then calls MaterialPropertiesTableBuilder::createFromFile on
 * the folder. The cases expect water at index 0, the last counted name at index 1 as outside air,
 * and the remaining names in list order. They also cover density scaling against an ICRU_Data
 * reading of the same file, case-insensitive name lookup, error texts for bad lists and tables,
 * and contract deaths for bad indices.
 */
#include "physics/material/MaterialPropertiesTable.h"
#include "physics/material/MaterialPropertiesTableBuilder.h"
#include "physics/material/Materials_Data.h"

#include "physics/ICRU_Data.h"

#include "ContractDeath.h"
#include "TempFolder.h"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace physics {
namespace material {
namespace {

using testing::TempFolder;
using testing::thrownMessage;

// A table whose description is the name followed by " (test)".
std::string tableText(const std::string& name)
{
    // The second line, 1.5, comes back as density 0.0015 and the third, 40, as radiation length
    // 0.4 in the density test below. The four rows' first column runs from 1 to 1000, which that
    // test finds to be the valid energy interval.
    return name + " (test)\n1.5\n40\n4\n"
                  "1 260 0.2 260.2 0.0025 0.99\n"
                  "10 45 0.01 45.01 0.12 0.997\n"
                  "100 7.2 0.003 7.203 7.7 0.9987\n"
                  "1000 2.2 0.0003 2.2003 325 0.999\n";
}

class MaterialDataLocation : public ::testing::Test {
protected:
    // Each name becomes PencilBeam/<name>.txt, whose description line is the name plus " (test)".
    void writeTables(const std::vector<std::string>& names) const
    {
        for (const std::string& name : names)
            location.write("PencilBeam/" + name + ".txt", tableText(name));
    }

    // The list file is rewritten on every call, so one fixture folder serves a whole loop of list
    // cases.
    MaterialPropertiesTable build(const std::string& list) const
    {
        location.write("materials_List.txt", list);
        return MaterialPropertiesTableBuilder::createFromFile(location.path(), "materials_List.txt");
    }

    // Every file written here is removed with the folder when the fixture ends.
    TempFolder location;
};

struct ListOrder {
    std::string list;
    // Expected names by table index, not by position in the list.
    std::vector<std::string> namesByIndex;
};

TEST_F(MaterialDataLocation, WaterFirstOutsideAirSecondTheRestInListOrder)
{
    writeTables({"Water", "Air", "Tissue", "Lung", "Bone"});
    // These lists use newline, space and CRLF separators. The last one names more materials than
    // its count; only the counted two are read.
    const std::vector<ListOrder> cases = {
        {"2\nWater\nAir\n", {"Water", "Air"}},
        {"3\nWater\nTissue\nAir\n", {"Water", "Air", "Tissue"}},
        {"4 Water Lung Bone Air", {"Water", "Air", "Lung", "Bone"}},
        {"3\r\nWater\r\nTissue\r\nAir\r\n", {"Water", "Air", "Tissue"}},
        {"2 Water Air Tissue", {"Water", "Air"}},
    };
    for (const ListOrder& order : cases) {
        const MaterialPropertiesTable table = build(order.list);
        // ASSERT stops the case on a size mismatch before the loop below indexes past the table.
        ASSERT_EQ(table.getNumberOfMaterials(), order.namesByIndex.size()) << order.list;
        for (std::size_t i = 0; i < order.namesByIndex.size(); ++i) {
            const MaterialProperties& material = table.material(static_cast<int>(i));
            EXPECT_EQ(material.getName(), order.namesByIndex[i]) << order.list;
            // The material name is the table's description line, while the name is the list entry.
            EXPECT_EQ(material.getMaterialName(), order.namesByIndex[i] + " (test)");
            EXPECT_EQ(material.getMaterialIndex(), static_cast<int>(i));
        }
        EXPECT_EQ(table.getWater().getName(), "Water");
        // Index 1 goes to the last counted name, whatever that name is. For example, "3 Water
        // Tissue Air" puts Air at 1 and Tissue at 2.
        EXPECT_EQ(table.getOutsideAir().getName(), order.namesByIndex[1]);
    }
}

TEST_F(MaterialDataLocation, MaterialsKeepTheirTablesAndConvertAtADensity)
{
    writeTables({"Water", "Air"});
    const MaterialPropertiesTable table = build("2 Water Air");
    // Reads the same Water file directly, so the table's values can be compared exactly with
    // EXPECT_EQ.
    const ICRU_Data reference(location.path() + "/PencilBeam", "Water", 20000);
    const MaterialProperties water = table.getWater();

    EXPECT_DOUBLE_EQ(water.getDensity(), 0.0015);
    EXPECT_DOUBLE_EQ(water.getRadiationLength(), 0.4);
    // The radiation length is scaled by density: 0.4 / 0.002 = 200.
    EXPECT_DOUBLE_EQ(water.getRadiationLength(0.002), 200.);
    EXPECT_EQ(water.getTotalStoppingPower(50.), reference.getTotalStoppingPower(50.));
    // Stopping power scales up with density, while the CSDA range scales down by it.
    EXPECT_EQ(water.getTotalStoppingPower(0.002, 50.), reference.getTotalStoppingPower(50.) * 0.002);
    EXPECT_EQ(water.getCsdaRange(0.002, 50.), reference.getCsdaRange(50.) / 0.002);
    EXPECT_TRUE(water.isValidEnergy(1.) && water.isValidEnergy(1000.));
    EXPECT_FALSE(water.isValidEnergy(0.99) || water.isValidEnergy(1000.01));
    EXPECT_TRUE(water.checkRangeEnergyConsistency(0.001));
    EXPECT_TRUE(water.checkRangeEnergyConsistency(0.0023));

    // The medium takes the voxel's density of 0.002, not the table's 0.0015.
    const Medium dense = table.getMedium(VoxelProperties(MaterialPropertiesTable::WATER_INDEX, 0.002));
    EXPECT_EQ(dense.massDensity(), 0.002);
    for (const double energy : {2., 70., 230.}) {
        EXPECT_EQ(dense.getCsdaRange(energy), reference.getCsdaRange(energy) / 0.002);
        // Inverting the range gives back the energy to within a relative 1e-4.
        EXPECT_NEAR(dense.getEnergyForRange(dense.getCsdaRange(energy)), energy, energy * 1e-4);
        EXPECT_EQ(dense.getTotalStoppingPower(energy), reference.getTotalStoppingPower(energy) * 0.002);
        // Mass stopping power is the unscaled table value.
        EXPECT_EQ(dense.getMassStoppingPower(energy), reference.getTotalStoppingPower(energy));
    }
    // The upper end of the valid range interval scales by 1 / density, like each range.
    EXPECT_DOUBLE_EQ(dense.validRangeInterval().max(), reference.validRangeInterval().max() / 0.002);

    const VoxelProperties air = table.getOutsideAirMedium().voxelProperties();
    EXPECT_EQ(air.materialIndex, 1);
    // The outside air medium uses its own density of 1.2048e-6, not the 0.0015 read from the Air
    // file.
    EXPECT_EQ(air.massDensity, 1.2048e-6);
    EXPECT_EQ(table.getWaterMedium().massDensity(), 0.001);
    // A default voxel is water at 0.001.
    const VoxelProperties byDefault;
    EXPECT_EQ(byDefault.materialIndex, 0);
    EXPECT_EQ(byDefault.massDensity, 0.001);
}

TEST_F(MaterialDataLocation, FindsMaterialsByNameIgnoringCase)
{
    // Both Tissue and TISSUE are listed, so the lookup has to choose between names that differ
    // only in case.
    writeTables({"Water", "Air", "Tissue", "TISSUE"});
    const MaterialPropertiesTable table = build("4 Water Tissue TISSUE Air");
    EXPECT_EQ(table.findMaterialIndex("WATER"), boost::optional<int>(0));
    EXPECT_EQ(table.findMaterialIndex("air"), boost::optional<int>(1));
    EXPECT_EQ(table.findMaterialIndex("tissue"), boost::optional<int>(2));
    // Of two names that differ only in case, the first in index order wins: index 2, never 3.
    EXPECT_EQ(table.findMaterialIndex("TISSUE"), boost::optional<int>(2));
    // Only whole names match; a prefix finds nothing.
    EXPECT_EQ(table.findMaterialIndex("Tissu"), boost::none);
    EXPECT_EQ(table.findMaterialIndex(""), boost::none);
}

struct BadLocation {
    const char* fault;
    // message is the exact what() text expected.
    std::string list;  // empty: no list file
    std::string message;
};

TEST_F(MaterialDataLocation, BadListsAndTablesThrow)
{
    writeTables({"Water", "Air"});
    // Makes folder/materials_List.txt a directory, so opening it as the list fails in the loop at
    // the end.
    location.write("folder/materials_List.txt/x", "");
    // A table whose second line is not a number.
    location.write("PencilBeam/Broken.txt", "Broken\nx\n");
    // A negative count reads as no count at all. File names are matched exactly, unlike
    // findMaterialIndex, so "water" finds no table.
    const std::vector<BadLocation> cases = {
        {"count not a number", "two Water Air", "Materials_Data::readMaterialList cannot read the number of materials"},
        {"negative count", "-2 Water Air", "Materials_Data::readMaterialList cannot read the number of materials"},
        {"empty list", "", "Materials_Data::readMaterialList cannot read the number of materials"},
        {"fewer names than announced", "3 Water Air",
         "Materials_Data::readMaterialList the file holds fewer names than it announces"},
        {"name leaving the folder", "2 Water ../Air", "Materials_Data::readMaterialList invalid material name: ../Air"},
        {"one material", "1 Water",
         "MaterialPropertiesTableBuilder::createFromFile - the materials list names fewer than two materials"},
        {"no material", "0",
         "MaterialPropertiesTableBuilder::createFromFile - the materials list names fewer than two materials"},
        {"table missing", "3 Water Lung Air", "ICRU_Data::readFile - cannot open file"},
        {"table name in other case", "2 water Air", "ICRU_Data::readFile - cannot open file"},
        // The tables are read side by side: of two bad ones the first in the list is reported.
        {"two bad tables", "4 Water Lung Broken Air", "ICRU_Data::readFile - cannot open file"},
    };
    // On failure, thrownMessage yields "<no exception>" or "<unexpected exception type>", and
    // fault names the case.
    for (const BadLocation& bad : cases)
        EXPECT_EQ(thrownMessage<std::runtime_error>([&] { build(bad.list); }), bad.message) << bad.fault;

    // A missing folder and a list path that is a directory both fail at opening.
    for (const std::string& where : {location.path() + "/missing", location.path() + "/folder"})
        EXPECT_EQ(thrownMessage<std::runtime_error>(
                      [&] { MaterialPropertiesTableBuilder::createFromFile(where, "materials_List.txt"); }),
                  "Materials_Data::readMaterialList cannot open file")
            << where;
}

TEST(MaterialType, NumberedTypeNamesItselfAfterItsIndex)
{
    // A type made from an index alone uses "Material_<index>" as both names.
    const MaterialType type(7);
    EXPECT_EQ(type.getIndex(), 7);
    EXPECT_EQ(type.getName(), "Material_7");
    EXPECT_EQ(type.getMaterialName(), "Material_7");
}

// Wraps the built-in water data under any index, so tables with chosen indices can be built
// without files.
MaterialProperties builtInWaterAs(int index)
{
    const ICRU_Data water(100);
    return MaterialProperties(std::make_shared<const MaterialProperties::impl>(
        MaterialType(index), water.getDensity(), water.getRadiationLength(), water.getTotalStoppingPowerFunction(),
        water.getCsdaRangeFunction(), water.getEnergyForRangeFunction()));
}

TEST(MaterialPropertiesTableDeathTest, IndicesOutsideTheContractEndTheProcess)
{
    // Each material's own index must equal its position: index 2 at position 1 dies.
    EXPECT_CONTRACT_DEATH(MaterialPropertiesTable({builtInWaterAs(0), builtInWaterAs(2)}), "getMaterialIndex\\(\\) == i\n");
    // An empty table breaks the contract on WATER_INDEX.
    EXPECT_CONTRACT_DEATH(MaterialPropertiesTable(std::vector<MaterialProperties>{}), "WATER_INDEX");
    const MaterialPropertiesTable table({builtInWaterAs(0), builtInWaterAs(1)});
    // Valid indices run from 0 to size - 1, which is 0 to 1 here.
    EXPECT_CONTRACT_DEATH(table.material(-1), "index >= 0");
    EXPECT_CONTRACT_DEATH(table.material(2), "index");
}

}  // namespace
}  // namespace material
}  // namespace physics
