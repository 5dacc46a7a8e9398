/*
 * Tests reading a stopping-power table file: a name line, density, radiation length, a row count,
 * then rows of energy, electronic, nuclear and total stopping power, CSDA range and detour factor.
 * A fixture writes each text into a temporary PencilBeam folder and constructs ICRU_Data from it.
 * The tests check unit conversion, tolerance of layout and trailing text, function objects
 * outliving their table, the exact message for each malformed file, the compiled-in water table
 * against a reference file, and contract deaths outside the table.
 */
#include "physics/ICRU_Data.h"

#include "ContractDeath.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace physics {
namespace {

using testing::TempFolder;
using testing::thrownMessage;

// Passed to every table constructed here, so all tests see the same resampling.
constexpr std::int32_t SAMPLES = 20000;

// Name, density and radiation length lines; the first test expects density 1.2 to be read as
// 0.0012 and radiation length 40 as 0.4.
const std::string HEADER = "Test Material, Solid\n1.2\n40\n";
// Columns, in the order the malformed cases name them: energy, electronic, nuclear and total
// stopping power, CSDA range, detour factor.
const std::string ROWS =
    "1 260 0.2 260.2 0.0025 0.99\n"
    "10 45 0.01 45.01 0.12 0.997\n"
    "100 7.2 0.003 7.203 7.7 0.9987\n"
    "1000 2.2 0.0003 2.2003 325 0.999\n";
const std::string VALID = HEADER + "4\n" + ROWS;

class IcruDataFile : public ::testing::Test {
protected:
    // Each call overwrites the file of that name, so tests that need several tables give distinct
    // names; the folder path passed ends in a slash.
    ICRU_Data read(const std::string& content, const std::string& name = "Test") const
    {
        folder.write("PencilBeam/" + name + ".txt", content);
        return ICRU_Data(folder.path() + "/PencilBeam/", name, SAMPLES);
    }

    TempFolder folder;
};

TEST_F(IcruDataFile, ConvertsTheFileToMillimetreUnits)
{
    const ICRU_Data table = read(VALID);
    EXPECT_EQ(table.getName(), "Test");
    EXPECT_EQ(table.getMaterialName(), "Test Material, Solid");
    // Expected conversions: density divided by 1000, radiation length and CSDA range divided by
    // 100, stopping powers multiplied by 100; the 100 MeV row's total of 7.203 becomes 720.3.
    EXPECT_DOUBLE_EQ(table.getDensity(), 0.0012);
    EXPECT_DOUBLE_EQ(table.getRadiationLength(), 0.4);
    // The energy interval spans the first and last rows, 1 to 1000 MeV; the range interval spans
    // 0.0025 and 325 scaled to 0.000025 and 3.25.
    EXPECT_NEAR(table.validEnergyInterval().min(), 1., 1e-12);
    EXPECT_NEAR(table.validEnergyInterval().max(), 1000., 1e-9);
    EXPECT_NEAR(table.validRangeInterval().min(), 0.000025, 1e-15);
    EXPECT_NEAR(table.validRangeInterval().max(), 3.25, 1e-12);

    // Table rows fall between the resampled points: only the resampling error remains.
    EXPECT_NEAR(table.getCsdaRange(10.), 0.0012, 0.0012 * 1e-3);
    EXPECT_NEAR(table.getTotalStoppingPower(100.), 720.3, 720.3 * 1e-3);
    EXPECT_NEAR(table.getEnergy(0.077), 100., 100. * 1e-3);
    EXPECT_NEAR(table.getElectronicStoppingPower(10.), 4500., 4500. * 1e-3);
    EXPECT_NEAR(table.getNuclearStoppingPower(10.), 1., 1e-3);
    EXPECT_NEAR(table.getDetourFactor(10.), 0.997, 1e-3);
    // Between rows the functions are power laws: log-log interpolation of 10 and 100 MeV.
    const double csdaAt30 = 0.0012 * std::pow(0.077 / 0.0012, std::log(3.) / std::log(10.));
    EXPECT_NEAR(table.getCsdaRange(30.), csdaAt30, csdaAt30 * 1e-6);
    // The round trip through range and back, at energies off the rows, holds to 1e-4 relative.
    for (const double energy : {1.5, 30., 300., 999.})
        EXPECT_NEAR(table.getEnergy(table.getCsdaRange(energy)), energy, energy * 1e-4) << energy;
}

TEST_F(IcruDataFile, LayoutOfTheNumbersDoesNotMatter)
{
    // Joins all rows onto the count's line; the Windows variant turns every LF into CR LF.
    std::string oneLine = ROWS;
    for (char& c : oneLine)
        if (c == '\n')
            c = ' ';
    std::string windows;
    for (const char c : VALID)
        windows += (c == '\n') ? std::string("\r\n") : std::string(1, c);

    const ICRU_Data reference = read(VALID, "Lines");
    // Each variant must give bit-identical values to the line-per-row reference; the Trailing one
    // adds a fifth row beyond the announced four plus free text, and both must be ignored.
    for (const ICRU_Data& other : {read(HEADER + "4 " + oneLine + "\n", "OneLine"), read(windows, "Windows"),
                                   read(VALID + "5 1 1 1 1 1\ntrailing text\n", "Trailing")}) {
        EXPECT_EQ(other.getMaterialName(), reference.getMaterialName());
        for (const double energy : {1., 3., 50., 1000.}) {
            EXPECT_EQ(other.getCsdaRange(energy), reference.getCsdaRange(energy));
            EXPECT_EQ(other.getTotalStoppingPower(energy), reference.getTotalStoppingPower(energy));
        }
    }
}

TEST_F(IcruDataFile, FunctionObjectsShareTheTableAndOutliveIt)
{
    // Each ICRU_Data is a temporary destroyed at the end of its statement, so the function objects
    // below must hold the table data themselves.
    const ICRU_CsdaRange csda = read(VALID).getCsdaRangeFunction();
    const ICRU_EnergyForRange energy = read(VALID).getEnergyForRangeFunction();
    const ICRU_TotalStoppingPower stopping = read(VALID).getTotalStoppingPowerFunction();
    EXPECT_NEAR(csda.getCsdaRange(10.), 0.0012, 0.0012 * 1e-3);
    EXPECT_NEAR(energy.getEnergyForRange(0.0012), 10., 10. * 1e-3);
    EXPECT_NEAR(stopping.getTotalStoppingPower(10.), 4501., 4501. * 1e-3);
    // The function object gives 0 for energies 0 and 5e-11, while 0.5 throws in the next test and
    // ICRU_Data::getCsdaRange(0.) ends the process.
    EXPECT_EQ(csda.getCsdaRange(0.), 0.);
    EXPECT_EQ(csda.getCsdaRange(5e-11), 0.);
}

TEST_F(IcruDataFile, CsdaRangeOutsideTheTableThrows)
{
    const ICRU_CsdaRange csda = read(VALID).getCsdaRangeFunction();
    // 0.5 lies below the first row at 1 MeV; the other two lie above the last row at 1000 MeV.
    for (const double energy : {0.5, 1000.1, 1e6}) {
        EXPECT_EQ(thrownMessage<std::domain_error>([&] { csda.getCsdaRange(energy); }),
                  "ICRU_CsdaRange::getCsdaRange - energy outside the table")
            << energy;
    }
}

TEST_F(IcruDataFile, FilesThatCannotBeOpened)
{
    // Folder.txt becomes a directory because a file is written inside it; "Water" must not open
    // the existing lowercase water.txt.
    folder.write("PencilBeam/Folder.txt/inside.txt", VALID);
    folder.write("PencilBeam/water.txt", VALID);
    for (const std::string name : {"Missing", "Folder", "Water"})
        EXPECT_EQ(thrownMessage<std::runtime_error>([&] { ICRU_Data(folder.path() + "/PencilBeam/", name, SAMPLES); }),
                  "ICRU_Data::readFile - cannot open file")
            << name;
}

// fault names the test instance, content is the file text, and message is the exact what()
// expected.
struct MalformedTable {
    const char* fault;
    std::string content;
    std::string message;
};

class MalformedIcruFile : public IcruDataFile, public ::testing::WithParamInterface<MalformedTable> {};

TEST_P(MalformedIcruFile, IsRefusedWithItsText)
{
    EXPECT_EQ(thrownMessage<std::domain_error>([&] { read(GetParam().content); }), GetParam().message);
}

// gtest accepts only letters, digits and underscores in parameter names, so "empty file" becomes
// "empty_file".
std::string faultName(const ::testing::TestParamInfo<MalformedTable>& param)
{
    std::string name = param.param.fault;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// READ prefixes failures to parse a field; VALUE prefixes failures of a parsed value's check.
const std::string READ = "ICRU_Data::readFile - File format error: Failed to read the ";
const std::string VALUE = "ICRU_Data::readFile - File format error: The ";

// 4294967296 is 2^32, too large for the count and refused as unreadable, while 4294967295 fits and
// fails only on the missing fifth row. A NaN is refused while reading, not as a value. Zero or one
// row, or a last energy not above the first, gives the maximum-energy message; equal end ranges
// give the maximum-range one; interior repeats or falls give the strictly-increasing ones.
INSTANTIATE_TEST_SUITE_P(
    Texts, MalformedIcruFile,
    ::testing::Values(
        MalformedTable{"empty file", "", READ + "material name"},
        MalformedTable{"empty first line", "\n1\n36\n1\n1 1 1 1 1 1\n", READ + "material name"},
        MalformedTable{"first line a lone CR", "\r\n1\n36\n1\n1 1 1 1 1 1\n", READ + "material name"},
        MalformedTable{"density not a number", "Name\nheavy\n36\n4\n" + ROWS, READ + "density"},
        MalformedTable{"no radiation length", "Name\n1\n", READ + "radiation length"},
        MalformedTable{"count not a number", HEADER + "four\n" + ROWS, READ + "number of energies for the file"},
        MalformedTable{"negative count", HEADER + "-4\n" + ROWS, READ + "number of energies for the file"},
        MalformedTable{"count too large", HEADER + "4294967296\n" + ROWS, READ + "number of energies for the file"},
        MalformedTable{"fewer rows than announced", HEADER + "5\n" + ROWS, READ + "kinetic energy"},
        MalformedTable{"huge count, few rows", HEADER + "4294967295\n" + ROWS, READ + "kinetic energy"},
        MalformedTable{"row cut after the energy", HEADER + "1\n1", READ + "electronic stopping power"},
        MalformedTable{"nuclear not a number", HEADER + "1\n1 2 x", READ + "nuclear stopping power"},
        MalformedTable{"total missing", HEADER + "1\n1 2 3", READ + "total stopping power"},
        MalformedTable{"range missing", HEADER + "1\n1 2 3 4", READ + "CSDA range"},
        MalformedTable{"detour missing", HEADER + "1\n1 2 3 4 5", READ + "detourFactor factor"},
        MalformedTable{"nan in a row", HEADER + "1\n1 2 3 4 nan 1", READ + "CSDA range"},
        MalformedTable{"zero density", "Name\n0\n36\n4\n" + ROWS, VALUE + "density is not a positive number"},
        MalformedTable{"negative radiation length", "Name\n1\n-36\n4\n" + ROWS,
                       VALUE + "radiation length is not a positive number"},
        MalformedTable{"negative energy", HEADER + "2\n-1 1 1 1 1 1\n", VALUE + "kinetic energy is not a positive number"},
        MalformedTable{"zero nuclear stopping power", HEADER + "1\n1 1 0 1 1 1\n",
                       VALUE + "nuclear stopping power is not a positive number"},
        MalformedTable{"zero detour factor", HEADER + "1\n1 1 1 1 1 0\n", VALUE + "detour factor is not a positive number"},
        MalformedTable{"no rows", HEADER + "0\n", "ICRU_Data::input, maximum energy in input file too small"},
        MalformedTable{"one row", HEADER + "1\n1 1 1 1 1 1\n", "ICRU_Data::input, maximum energy in input file too small"},
        MalformedTable{"energies falling", HEADER + "2\n10 1 1 1 1 1\n1 1 1 1 2 1\n",
                       "ICRU_Data::input, maximum energy in input file too small"},
        MalformedTable{"range not growing overall", HEADER + "2\n1 1 1 1 2 1\n10 1 1 1 2 1\n",
                       "ICRU_Data::input, maximum csda range in input file too small"},
        MalformedTable{"energy repeated inside", HEADER + "3\n1 1 1 1 1 1\n1 1 1 1 2 1\n10 1 1 1 3 1\n",
                       "ICRU_Data::input, energies in input file are not strictly increasing"},
        MalformedTable{"range falling inside", HEADER + "3\n1 1 1 1 1 1\n5 1 1 1 0.5 1\n10 1 1 1 3 1\n",
                       "ICRU_Data::input, csda ranges in input file are not strictly increasing"}),
    faultName);

// The compiled-in table must reproduce the reference figures it was generated from.
TEST(BuiltInWaterTable, ReproducesTheReferenceFigures)
{
    // Built from the compiled-in water data, not from a file.
    const ICRU_Data water(SAMPLES);
    EXPECT_EQ(water.getName(), "Water");
    EXPECT_EQ(water.getMaterialName(), "Water, Liquid");
    EXPECT_DOUBLE_EQ(water.getDensity(), 0.001);
    EXPECT_DOUBLE_EQ(water.getRadiationLength(), 0.3608);
    EXPECT_NEAR(water.validEnergyInterval().min(), 0.001, 1e-12);
    EXPECT_NEAR(water.validEnergyInterval().max(), 10000., 1e-8);
    EXPECT_NEAR(water.getCsdaRange(100.), 0.07718, 0.07718 * 1e-4);
    EXPECT_NEAR(water.getElectronicStoppingPower(100.), 728.6, 728.6 * 1e-4);
    EXPECT_NEAR(water.getNuclearStoppingPower(100.), 0.2944, 0.2944 * 1e-3);
    EXPECT_NEAR(water.getDetourFactor(100.), 0.9987, 1e-4);

    // Data lines start with a digit; their columns are energy, total stopping power and CSDA
    // range, compared after the same factor-100 scalings as the file tables.
    std::ifstream reference(PPB_SAMPLE_DATA_DIR "/reference/water-liquid-proton-range.tsv");
    ASSERT_TRUE(reference.is_open());
    std::string line;
    int rows = 0;
    while (std::getline(reference, line)) {
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0])))
            continue;
        std::istringstream fields(line);
        double energy = 0., stoppingPower = 0., range = 0.;
        ASSERT_TRUE(fields >> energy >> stoppingPower >> range) << line;
        ++rows;
        EXPECT_NEAR(water.getTotalStoppingPower(energy), stoppingPower * 100., stoppingPower * 100. * 2e-4) << line;
        EXPECT_NEAR(water.getCsdaRange(energy), range / 100., range / 100. * 2e-4) << line;
        EXPECT_NEAR(water.getEnergy(range / 100.), energy, energy * 2e-4) << line;
    }
    // The row count catches a reference file that is cut short, which the per-line checks alone
    // would not notice.
    EXPECT_EQ(rows, 132);
}

// The interval checks accept a value up to 1e-10 beyond a table end; near the lowest energy and
// range that is far outside the spline's logarithmic grid, where the spline reads 0 and the
// function would give exp(0) = 1 instead of its value at the table end.
TEST(BuiltInWaterTable, ValuesAcceptedJustBelowTheTableGiveTheTableEnd)
{
    const ICRU_Data water(SAMPLES);
    const double lowestEnergy = water.validEnergyInterval().min();
    const double lowestRange = water.validRangeInterval().min();
    const double energy = lowestEnergy - 5e-11;
    const double range = lowestRange - 5e-11;
    ASSERT_TRUE(water.validEnergyInterval().isInside(energy));
    ASSERT_TRUE(water.validRangeInterval().isInside(range));
    EXPECT_NEAR(water.getTotalStoppingPower(energy), 17690., 17690. * 1e-4);
    EXPECT_NEAR(water.getCsdaRange(energy), lowestRange, lowestRange * 1e-4);
    EXPECT_NEAR(water.getEnergy(range), lowestEnergy, lowestEnergy * 1e-4);
}

using IcruContractDeathTest = IcruDataFile;

TEST_F(IcruContractDeathTest, EvaluationsOutsideTheTableEndTheProcess)
{
    const ICRU_Data table = read(VALID);
    // The member functions end the process where the CSDA function object returned 0; the patterns
    // are regexes, hence the escaped parentheses.
    EXPECT_CONTRACT_DEATH(table.getCsdaRange(0.), "isInside");
    EXPECT_CONTRACT_DEATH(table.getTotalStoppingPower(2000.), "validEnergyInterval\\(\\)");
    EXPECT_CONTRACT_DEATH(table.getEnergyForRangeFunction().getEnergyForRange(0.), "validRangeInterval\\(\\)");
}

}  // namespace
}  // namespace physics
