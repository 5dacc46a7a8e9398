/*
 * Covers MaterialsLUT, which maps a mass density to a material type through ascending thresholds.
 * It is built either directly from thresholds and types, or from a JSON file whose names are
 * resolved against a MaterialPropertiesTable. The direct cases pin down the lookup rule, the
 * default table and the constructor's contracts. The file cases use a four-material table on
 * built-in water data. They check case-insensitive name resolution, the skipping of entries
 * without a name or threshold, the format version rule, and the exact error text and exception
 * type for each malformed file.
 */
#include "physics/material/MaterialsLUT.h"

#include "physics/ICRU_Data.h"

#include "ContractDeath.h"
#include "TempFolder.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace physics {
namespace material {
namespace {

using testing::TempFolder;
using testing::thrownMessage;

struct Lookup {
    // Ascending thresholds, one for each type in the shared types vector.
    std::vector<double> hingePoints;
    double density;
    std::string expected;
};

// The indices 4 to 6 differ from the positions 0 to 2, so the index checks below can tell the two
// apart.
TEST(MaterialsLUT, DensityTakesTheMaterialOfTheLastThresholdAtOrBelowIt)
{
    const std::vector<MaterialType> types = {MaterialType(4, "A", "a"), MaterialType(5, "B", "b"),
                                             MaterialType(6, "C", "c")};
    // With {0, 0.5, 1.2}, 0.9 falls between 0.5 and 1.2 and gets B. A density under the first
    // threshold, 0.05 < 0.1, still gets the first type. With the repeated threshold {0, 1, 1}, a
    // density of 1 takes C, the last entry at or below it, and 0.99 takes A.
    const std::vector<Lookup> cases = {
        {{0., 0.5, 1.2}, 0.3, "A"}, {{0., 0.5, 1.2}, 0.5, "B"},  {{0., 0.5, 1.2}, 0.9, "B"},
        {{0., 0.5, 1.2}, 1.2, "C"}, {{0., 0.5, 1.2}, 5., "C"},   {{0., 0.5, 1.2}, 0., "A"},
        {{0.1, 0.5, 1.2}, 0.05, "A"}, {{0., 1., 1.}, 1., "C"}, {{0., 1., 1.}, 0.99, "A"},
    };
    for (const Lookup& lookup : cases) {
        const MaterialsLUT lut(lookup.hingePoints, types);
        const MaterialType& type = lut.getMaterialTypeReference(lookup.density);
        EXPECT_EQ(type.getName(), lookup.expected) << lookup.density;
        // getMaterialIndex returns the type's own index, 4 to 6 here, not its position in the
        // table.
        EXPECT_EQ(lut.getMaterialIndex(lookup.density), type.getIndex());
        EXPECT_EQ(lut.getMaterialType(lookup.density).getMaterialName(), type.getMaterialName());
    }
    const MaterialsLUT lut({0., 0.5, 1.2}, types);
    EXPECT_EQ(lut.size(), 3u);
    // An entry pairs a threshold with its type.
    EXPECT_EQ(lut.getEntry(1).first, 0.5);
    EXPECT_EQ(lut.getEntry(1).second.getName(), "B");
}

TEST(MaterialsLUT, DefaultLookupIsAllMaterialZero)
{
    const MaterialsLUT lut;
    // The default has one entry at threshold 1e-05 for index 0. Densities below it, such as 0,
    // still map to index 0.
    EXPECT_EQ(lut.size(), 1u);
    EXPECT_EQ(lut.getEntry(0).first, 1e-05);
    for (const double density : {0., 1e-5, 3.})
        EXPECT_EQ(lut.getMaterialIndex(density), 0);
}

TEST(MaterialsLUTDeathTest, ContractsOfConstructionAndLookup)
{
    const std::vector<MaterialType> two = {MaterialType(0), MaterialType(1)};
    // At least two thresholds are needed, one for each type.
    EXPECT_CONTRACT_DEATH(MaterialsLUT({0.}, {MaterialType(0)}), "hingePoints.size\\(\\) > 1");
    EXPECT_CONTRACT_DEATH(MaterialsLUT({0., 1., 2.}, two), "hingePoints.size\\(\\) == matTypes.size\\(\\)");
    // Thresholds must not fall. Equal neighbours are allowed, as the {0, 1, 1} case above shows.
    EXPECT_CONTRACT_DEATH(MaterialsLUT({1., 0.}, two), "is_sorted");
    EXPECT_CONTRACT_DEATH(MaterialsLUT({-1., 0.}, two), "hingePoints.front\\(\\) >= 0.");
    // Looking up a negative density breaks the contract.
    EXPECT_CONTRACT_DEATH(MaterialsLUT({0., 1.}, two).getMaterialIndex(-0.1), "massDensity >= 0.");
}

// Water, Air, Lung, Bone at the indices 0 to 3, all on the built-in water table.
MaterialPropertiesTable fourMaterials()
{
    const ICRU_Data water(100);
    std::vector<MaterialProperties> materials;
    int index = 0;
    for (const std::string name : {"Water", "Air", "Lung", "Bone"})
        materials.emplace_back(std::make_shared<const MaterialProperties::impl>(
            MaterialType(index++, name, name + " description"), water.getDensity(), water.getRadiationLength(),
            water.getTotalStoppingPowerFunction(), water.getCsdaRangeFunction(), water.getEnergyForRangeFunction()));
    return MaterialPropertiesTable(std::move(materials));
}

std::string lutFile(const std::string& header, const std::string& entries)
{
    return "{\n  \"Header\": " + header + ",\n  \"MaterialProperties\": [" + entries + "]\n}\n";
}

const std::string HEADER = R"({"FileType": "Tavmir Mass Density To Material", "FormatVersion": "1.0"})";
// There are six entries, but two are dropped. Bone has no threshold and the fifth has no name,
// which leaves Air 0, lung 0.25, WATER 0.9 and Bone 1.3. The lung threshold is a string, and the
// names are in mixed case.
const std::string ENTRIES = R"({"MaterialName": "Air", "ThresholdMassDensity": 0},
    {"MaterialName": "lung", "ThresholdMassDensity": "0.25", "Comment": "string threshold"},
    {"MaterialName": "Bone"},
    {"MaterialName": "WATER", "ThresholdMassDensity": 0.9},
    {"ThresholdMassDensity": 1.1},
    {"MaterialName": "Bone", "ThresholdMassDensity": 1.3})";

class MaterialsLUTFile : public ::testing::Test {
protected:
    MaterialsLUT read(const std::string& content) const
    {
        // Each call overwrites lut.json in the fixture's folder.
        return MaterialsLUT::createFromFileAndMaterialPropertiesTable(folder.write("lut.json", content), table);
    }

    TempFolder folder;
    MaterialPropertiesTable table = fourMaterials();
};

TEST_F(MaterialsLUTFile, ResolvesNamesIgnoringCaseAndSkipsIncompleteEntries)
{
    // A trailing newline after the JSON is accepted.
    const MaterialsLUT lut = read(lutFile(HEADER, ENTRIES) + "\n");
    ASSERT_EQ(lut.size(), 4u);
    EXPECT_EQ(lut.getEntry(1).first, 0.25);
    EXPECT_EQ(lut.getEntry(1).second.getName(), "Lung");
    EXPECT_EQ(lut.getEntry(1).second.getMaterialName(), "Lung description");
    // Air is index 1, Lung 2, Water 0 and Bone 3. A density of 1.2 is still under Bone's 1.3, so
    // it maps to Water.
    const std::vector<std::pair<double, int>> lookups = {{0.001, 1}, {0.25, 2}, {0.5, 2}, {0.95, 0}, {1.2, 0}, {2., 3}};
    for (const auto& lookup : lookups)
        EXPECT_EQ(lut.getMaterialIndex(lookup.first), lookup.second) << lookup.first;

    // readLUT keeps the names as spelled in the file and parses string thresholds into numbers.
    const MaterialsLUT::RawTable raw = MaterialsLUT::readLUT(folder.write("raw.json", lutFile(HEADER, ENTRIES)));
    ASSERT_EQ(raw.size(), 4u);
    EXPECT_EQ(raw[1], std::make_pair(0.25, std::string("lung")));
    EXPECT_EQ(raw[2], std::make_pair(0.9, std::string("WATER")));
}

TEST_F(MaterialsLUTFile, FormatVersionRule)
{
    const auto header = [](const std::string& version) {
        return R"({"FileType": "Tavmir Mass Density To Material", "FormatVersion": ")" + version + "\"}";
    };
    // An empty version, a bare "1", and versions whose first dot-separated part is "1" are all
    // accepted.
    for (const std::string version : {"", "1", "1.0", "1.", "1.4.2"})
        EXPECT_EQ(read(lutFile(header(version), ENTRIES)).size(), 4u) << version;
    // A header without FileType or FormatVersion is accepted as well; only a wrong value is
    // rejected.
    EXPECT_EQ(read(lutFile("{}", ENTRIES)).size(), 4u);
    // "10", "2", "2.0", ".1" and "1a" do not start with "1" followed by a dot or nothing, so all
    // are rejected.
    for (const std::string version : {"10", "2.0", ".1", "1a", "2"}) {
        const std::string file = folder.write("version.json", lutFile(header(version), ENTRIES));
        EXPECT_EQ(thrownMessage<std::runtime_error>([&] { MaterialsLUT::readLUT(file); }),
                  "Mass density to material has wrong format version. File: " + file)
            << version;
    }
}

struct BadLut {
    const char* fault;
    std::string content;
    std::string message;  // followed by the file name when it ends in "File: "
};

TEST_F(MaterialsLUTFile, BadFilesThrowWithTheirTexts)
{
    // A header naming a file type other than the one in HEADER.
    const std::string wrongType = R"({"FileType": "Tavmir Proton IDD Data"})";
    const std::string air = R"({"MaterialName": "Air", "ThresholdMassDensity": 0})";
    const std::string lung = R"({"MaterialName": "Lung", "ThresholdMassDensity": 0.3})";
    // The file type is checked even when there are no entries. A MaterialProperties or Header tag
    // that is repeated fails just as one that is missing. Entries skipped for lack of a threshold
    // do not count towards the two needed. A "nan" threshold fails the ascending check.
    const std::vector<BadLut> cases = {
        {"wrong file type", lutFile(wrongType, ENTRIES), "Mass density to material has wrong file type. File: "},
        {"wrong file type and no entries", "{\"Header\": " + wrongType + "}",
         "Mass density to material has wrong file type. File: "},
        {"no MaterialProperties", "{\"Header\": " + HEADER + "}",
         "Mass density to material file error with MaterialProperties tag."},
        {"two MaterialProperties", "{\"Header\": " + HEADER + ", \"MaterialProperties\": [], \"MaterialProperties\": []}",
         "Mass density to material file error with MaterialProperties tag."},
        {"two Headers", "{\"Header\": {}, \"Header\": {}, \"MaterialProperties\": [" + air + "," + lung + "]}",
         "Mass density to material file error with Header tag."},
        {"no Header", "{\"MaterialProperties\": [" + air + "," + lung + "]}",
         "Mass density to material file error with Header tag."},
        {"unknown material", lutFile(HEADER, air + R"(, {"MaterialName": "Steel", "ThresholdMassDensity": 7})"),
         "MaterialsLUT::createFromFileAndMaterialPropertiesTable(): Material in density lookup table is missing material "
         "definition."},
        {"one usable entry", lutFile(HEADER, air + R"(, {"MaterialName": "Lung"})"),
         "Mass density to material file needs at least two materials. File: "},
        {"no entries", lutFile(HEADER, ""), "Mass density to material file needs at least two materials. File: "},
        {"thresholds falling", lutFile(HEADER, lung + "," + air),
         "Mass density to material file has thresholds that are not ascending. File: "},
        {"threshold not a number", lutFile(HEADER, air + R"(, {"MaterialName": "Lung", "ThresholdMassDensity": "nan"})"),
         "Mass density to material file has thresholds that are not ascending. File: "},
        {"negative threshold", lutFile(HEADER, R"({"MaterialName": "Air", "ThresholdMassDensity": -0.1},)" + lung),
         "Mass density to material file has a negative threshold. File: "},
    };
    for (const BadLut& bad : cases) {
        const std::string file = folder.write("bad.json", bad.content);
        // A message ending in a space gets the written file's path appended.
        const std::string text = bad.message.back() == ' ' ? bad.message + file : bad.message;
        std::string thrown = "<no exception>";
        try {
            MaterialsLUT::createFromFileAndMaterialPropertiesTable(file, table);
        } catch (const std::exception& error) {
            thrown = error.what();
        }
        EXPECT_EQ(thrown, text) << bad.fault;
    }
    // A threshold string that is not a number surfaces as boost::bad_lexical_cast, not as one of
    // the texts above.
    EXPECT_THROW(read(lutFile(HEADER, R"({"MaterialName": "Air", "ThresholdMassDensity": "light"})")),
                 boost::bad_lexical_cast);
    // Truncated JSON is reported as std::runtime_error.
    EXPECT_THROW(read("{\"Header\": "), std::runtime_error);
    const std::string missing = folder.path() + "/missing.json";
    // A missing file and a directory in its place give the same message.
    for (const std::string& file : {missing, folder.path()})
        EXPECT_EQ(thrownMessage<std::runtime_error>([&] { MaterialsLUT::readLUT(file); }),
                  "Mass density to material file is missing. (MaterialsLUT::readLUT cannot open file: " + file + ")");
    // The tag error is thrown as JsonParseError.
    EXPECT_EQ(thrownMessage<JsonParseError>([&] { read("{\"Header\": " + HEADER + "}"); }),
              "Mass density to material file error with MaterialProperties tag.");
    // An unknown material is thrown as std::invalid_argument; only its prefix is checked.
    EXPECT_EQ(thrownMessage<std::invalid_argument>(
                  [&] { read(lutFile(HEADER, air + R"(, {"MaterialName": "Steel", "ThresholdMassDensity": 7})")); })
                  .substr(0, 13),
              "MaterialsLUT:");
}

}  // namespace
}  // namespace material
}  // namespace physics
