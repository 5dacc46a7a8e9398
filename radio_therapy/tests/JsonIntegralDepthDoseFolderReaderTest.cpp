/*
 * Tests the reader that turns a folder of JSON integral depth dose files into measured curves.
 * Each file is built as text from replaceable top-level members and written into a temporary
 * folder, beside a materials folder with water and air tables. It is then read alone through
 * readFile, or with its neighbours through read. readFile checks the sections, cuts the tail after
 * the first point at most a thousandth of the peak, finds the effective energy with the water
 * table, and calibrates the doses. read sorts curves by nominal energy and gathers every failing
 * file into one validation_error, which the fixture helpers unpack.
 */
#include "radio_therapy/JsonIntegralDepthDoseFolderReader.h"

#include "TestFolders.h"

#include "physics/ICRU_Data.h"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using radio_therapy::MeasuredIddCurve;
using radio_therapy_test::TemporaryFolder;

namespace {

using Points = std::vector<std::pair<double, double>>;

// A Bragg-like curve: plateau rising to a peak of 4 at peakDepth, 2 one millimetre beyond it
// (so the 80 % depth is peakDepth + 0.4), then 0.5 and two points without dose.
Points braggLike(double peakDepth)
{
    Points points;
    // One-millimetre steps land exactly on peakDepth because every call passes a whole number, so
    // the peak of 4 is itself a point of the curve.
    for (double depth = 0.; depth <= peakDepth; depth += 1.) {
        const double x = depth / peakDepth;
        // Rises with the fourth power of the relative depth, from 1 at the surface to 4 at the
        // peak; at half the peak depth the dose is 1 + 3/16 = 1.1875.
        points.emplace_back(depth, 1. + 3. * x * x * x * x);
    }
    points.emplace_back(peakDepth + 1., 2.);
    points.emplace_back(peakDepth + 2., 0.5);
    // Two points without dose let the tail cut show: the first one stays and the one after it
    // goes, so a peak at 70 gives a last depth of 73.
    points.emplace_back(peakDepth + 3., 0.);
    points.emplace_back(peakDepth + 4., 0.);
    return points;
}

std::string pointsJson(const Points& points)
{
    std::string text = "\"MeasuredDepthDoses\": [";
    for (std::size_t i = 0; i < points.size(); ++i) {
        // std::to_string prints six decimals, so values reach the JSON as fixed-point text such as
        // 70.000000. The comma is left out only before the first element, so the array stays valid
        // for any count, including none.
        text += (i ? ", " : "") + std::string("{\"Depth\": ") + std::to_string(points[i].first) +
                ", \"Dose\": " + std::to_string(points[i].second) + "}";
    }
    return text + "]";
}

// One JSON IDD file as top-level members; a test changes or clears one of them.
struct IddFile {
    // These member strings hold values the reader accepts; each failure case swaps or clears
    // exactly one of them.
    std::string header = R"("Header": {"FileType": "Tavmir Proton IDD Data", "FormatVersion": "1.0"})";
    std::string environment = R"("Environment": {"DoseEngine": "Quorivant"})";
    // A calibration depth of 20 mm lies on the rising part, before the peak at 70 mm, where the
    // tests check the calibrated dose against the water table.
    std::string measurement = R"("Measurement": {"CalibrationDepth": 20})";
    std::string nominalEnergy = R"("NominalEnergy": 100)";
    std::string doseScalingFactor = R"("DoseScalingFactor": 1.5)";
    std::string depthDoses = pointsJson(braggLike(70.));

    std::string text() const
    {
        std::string joined;
        for (const auto* member : {&header, &environment, &measurement, &nominalEnergy, &doseScalingFactor,
                                   &depthDoses}) {
            // Cleared members are skipped together with their separator, so removing any member,
            // even the first, still leaves well-formed JSON. A member with extra text after a
            // comma, as in the two-headers case, adds further top-level keys.
            if (!member->empty()) {
                joined += (joined.empty() ? "" : ",\n") + *member;
            }
        }
        return "{\n" + joined + "\n}\n";
    }
};

IddFile withNominalEnergy(double nominal, double peakDepth)
{
    // Pairing the nominal energy with a peak depth lets folder tests give higher energies deeper
    // peaks, so effective energies rise with nominal ones unless a test breaks that on purpose.
    IddFile file;
    file.nominalEnergy = "\"NominalEnergy\": " + std::to_string(nominal);
    file.depthDoses = pointsJson(braggLike(peakDepth));
    return file;
}

class IddFolderTest : public ::testing::Test {
protected:
    // Every test gets water and air tables, because the reader needs the water table to find
    // effective energies and to calibrate.
    IddFolderTest() { radio_therapy_test::writeMaterialData(m_folder, "materials", {"Water", "Air"}); }

    std::string materials() const { return m_folder.path("materials"); }
    std::string machine() const { return m_folder.path("machine"); }
    // These are the paths the reader puts into its errors, so expectations compare error files
    // against them.
    std::string meas(const std::string& name) const { return machine() + "/meas/" + name; }
    void write(const std::string& name, const IddFile& file) const { m_folder.write("machine/meas/" + name, file.text()); }

    // A fresh reader per call, looking in the machine folder's meas subfolder and in the materials
    // folder.
    JsonIntegralDepthDoseFolderReader reader() const { return JsonIntegralDepthDoseFolderReader(machine(), materials()); }

    // a.json and c.json good curves of 100 and 120 MeV, b.json one of 110 MeV without a header.
    void writeGoodBadGood() const
    {
        write("a.json", withNominalEnergy(100., 70.));
        IddFile noHeader = withNominalEnergy(110., 80.);
        // b.json fails on its header whatever its curve is, so folder tests see one structural
        // fault between two readable files.
        noHeader.header.clear();
        write("b.json", noHeader);
        write("c.json", withNominalEnergy(120., 90.));
    }

    MeasuredIddCurve readOne(const IddFile& file) const
    {
        // Every call overwrites one.json, so a test can read several variants in turn.
        write("one.json", file);
        return reader().readFile(meas("one.json"));
    }

    std::string readFailure(const IddFile& file) const
    {
        try {
            readOne(file);
        } catch (const std::exception& e) {
            // Catches std::exception rather than runtime_error, so the message of any standard
            // exception is compared.
            return e.what();
        }
        return "(read)";
    }

    std::vector<JsonIntegralDepthDoseFolderReader::Error> folderErrors() const
    {
        try {
            reader().read();
        } catch (const JsonIntegralDepthDoseFolderReader::validation_error& e) {
            // The summary text is fixed; the per-file details are found only in errors.
            EXPECT_STREQ(e.what(), "Error validating JSON Integral Depth Dose file");
            return e.errors;
        }
        // Reaching this point means read() did not throw, and the empty list then also fails the
        // caller's size assertion.
        ADD_FAILURE() << "the folder was read";
        return {};
    }

    // A table read separately from the same files gives expectations that do not depend on the
    // reader's own table.
    physics::ICRU_Data water() const { return physics::ICRU_Data(materials() + "/PencilBeam/", "Water", 20000); }

    TemporaryFolder m_folder;
};

}  // namespace

TEST_F(IddFolderTest, ReadsAFileCutsItsTailAndCalibratesIt)
{
    const auto curve = readOne(IddFile());
    const auto waterTable = water();
    EXPECT_EQ(curve.getNominalEnergy(), 100.);
    // braggLike(70) falls from 4 to 2 between 70 and 71 mm, so its 80 % depth is 70.4 mm; that
    // depth, scaled by the water density, is the range the table turns into energy.
    EXPECT_NEAR(curve.getEffectiveEnergy(), waterTable.getEnergy(70.4 * waterTable.getDensity()), 1e-9);
    // The first point without dose stays, the one after it goes.
    EXPECT_EQ(curve.getMaxDepth(), 73.);
    EXPECT_EQ(curve.getBraggPeakDepth(), 70.);

    // Expected calibrated dose at the 20 mm calibration depth: the CSDA range of the effective
    // energy, less 20 mm of water, gives a residual range. The energy with that range has a total
    // stopping power, and that power times the factor 1.5 is the dose.
    const double residualRange = waterTable.getCsdaRange(curve.getEffectiveEnergy()) - 20. * waterTable.getDensity();
    const double stoppingPower = waterTable.getTotalStoppingPower(waterTable.getEnergy(residualRange));
    EXPECT_NEAR(curve.getDose(20.), 1.5 * stoppingPower, 1e-9 * stoppingPower);
    // The shape is kept: every dose scaled by one factor.
    EXPECT_NEAR(curve.getDose(70.) / curve.getDose(0.), 4., 1e-12);
}

TEST_F(IddFolderTest, KeepsThePointsUpToTheFirstAtMostAThousandthOfThePeak)
{
    struct Case {
        const char* tail;
        Points points;  // beyond the peak of 4 at 70 mm
        double lastDepth;
    };
    // The peak is 4, so a thousandth of it is 0.004. In the first case 0.0041 at 72 mm is above
    // that, and 73 mm holds exactly 0.004 and is the last point kept. In the second case no point
    // gets that low, so 74 mm stays.
    const std::vector<Case> cases = {
        {"exactly 0.1 % stays", {{71., 2.}, {72., 0.0041}, {73., 0.004}, {74., 0.001}, {75., 0.}}, 73.},
        {"never that low: all stay", {{71., 2.}, {72., 0.5}, {73., 0.2}, {74., 0.1}}, 74.},
    };
    for (const auto& c : cases) {
        Points points = braggLike(70.);
        // braggLike(70) has 71 points from 0 to 70 mm, so the resize keeps the rise and the peak
        // and drops the built-in tail.
        points.resize(71);
        points.insert(points.end(), c.points.begin(), c.points.end());
        IddFile file;
        file.depthDoses = pointsJson(points);
        EXPECT_EQ(readOne(file).getMaxDepth(), c.lastDepth) << c.tail;
    }
}

TEST_F(IddFolderTest, AcceptsTheFreedomsOfTheFormat)
{
    IddFile file;
    // Extra header keys and a longer version with major number 1 are accepted. A dose engine name
    // continuing past the expected one passes, while a shortened one is refused below.
    file.header = R"("Header": {"FormatVersion": "1.12", "Comment": "x", "FileType": "Tavmir Proton IDD Data"})";
    file.environment = R"("Environment": {"DoseEngine": "Quorivant 4.2"})";
    // Numbers may be strings. With a repeated key the value used is 20, not 1e9, because the doses
    // match the reference file, whose calibration depth is also 20.
    file.measurement = R"("Measurement": {"CalibrationDepth": "20", "CalibrationDepth": 1e9})";
    // 1000 MeV is accepted, while 1000.001 is refused below, and the unknown Operator key is
    // ignored.
    file.nominalEnergy = R"("NominalEnergy": "1000", "Operator": {"Name": "n"})";
    Points reversed = braggLike(70.);
    std::reverse(reversed.begin(), reversed.end());
    // Elements of negative depth lie above the water and are dropped.
    file.depthDoses = pointsJson(reversed).insert(23, R"({"Depth": -5, "Dose": 9}, )");
    const auto reference = readOne(IddFile());
    const auto curve = readOne(file);
    EXPECT_EQ(curve.getNominalEnergy(), 1000.);
    EXPECT_EQ(curve.getMinDepth(), 0.);
    EXPECT_DOUBLE_EQ(curve.getDose(35.), reference.getDose(35.));
}

TEST_F(IddFolderTest, RefusesBadFilesWithTheirFirstFault)
{
    struct Case {
        const char* fault;
        std::function<void(IddFile&)> change;
        const char* message;
    };
    // Builds a change that replaces the whole depth-dose array with the given text.
    const auto points = [](std::string text) { return [text](IddFile& f) { f.depthDoses = text; }; };
    // Besides one fault per file, the cases show the order of checks. A point above the water is
    // dropped before the depths are counted, and the depth count is checked before the header.
    // Non-finite values are refused whether written for energy, dose or depth.
    const std::vector<Case> cases = {
        {"two points", points(R"("MeasuredDepthDoses": [{"Depth": 0, "Dose": 1}, {"Depth": 1, "Dose": 2}])"),
         "Measured IDD data input contains less than 3 depths."},
        {"two points and one above the water",
         points(R"("MeasuredDepthDoses": [{"Depth": 0, "Dose": 1}, {"Depth": -1, "Dose": 2}, {"Depth": 1, "Dose": 2}])"),
         "Measured IDD data input contains less than 3 depths."},
        {"too few points before a missing header",
         [](IddFile& f) {
             // Two faults in one file: the too-short array, not the missing header, is reported.
             f.header.clear();
             f.depthDoses = R"("MeasuredDepthDoses": [{"Depth": 0, "Dose": 1}, {"Depth": 1, "Dose": 2}])";
         },
         "Measured IDD data input contains less than 3 depths."},
        {"no header", [](IddFile& f) { f.header.clear(); }, "IDD file has not exactly one Header."},
        {"two headers", [](IddFile& f) { f.header += ", " + IddFile().header; }, "IDD file has not exactly one Header."},
        {"no environment", [](IddFile& f) { f.environment.clear(); },
         "IDD file has not exactly one environment specification."},
        {"no measurement", [](IddFile& f) { f.measurement.clear(); },
         "IDD file has not exactly one measurement specification."},
        {"no nominal energy", [](IddFile& f) { f.nominalEnergy.clear(); }, "IDD file has not exactly one nominal energy."},
        {"nominal energy 0", [](IddFile& f) { f.nominalEnergy = R"("NominalEnergy": 0)"; },
         "IDD file has nominal energy that is 0 or negative."},
        {"nominal energy above 1000", [](IddFile& f) { f.nominalEnergy = R"("NominalEnergy": 1000.001)"; },
         "IDD file has nominal energy that is > 1000 MeV."},
        {"no dose scaling factor", [](IddFile& f) { f.doseScalingFactor.clear(); },
         "IDD file has not exactly one dose scaling factor."},
        {"dose scaling factor 0", [](IddFile& f) { f.doseScalingFactor = R"("DoseScalingFactor": 0)"; },
         "IDD file has dose scaling factor that is 0 or negative."},
        {"two arrays", [](IddFile& f) { f.depthDoses += ", " + pointsJson({{100, 1}, {101, 1}, {102, 0}}); },
         "IDD file has not exactly one measured depth dose array."},
        {"wrong file type",
         [](IddFile& f) { f.header = R"("Header": {"FileType": "Tavmir Proton IDD", "FormatVersion": "1.0"})"; },
         "Invalid JSON IDD file type file found."},
        {"version 1.", [](IddFile& f) { f.header = R"("Header": {"FileType": "Tavmir Proton IDD Data", "FormatVersion": "1."})"; },
         "Invalid JSON IDD file version."},
        {"version 2.0", [](IddFile& f) { f.header = R"("Header": {"FileType": "Tavmir Proton IDD Data", "FormatVersion": "2.0"})"; },
         "Unsupported JSON IDD file version number."},
        {"version 10.1", [](IddFile& f) { f.header = R"("Header": {"FileType": "Tavmir Proton IDD Data", "FormatVersion": "10.1"})"; },
         "Unsupported JSON IDD file version number."},
        {"no file type", [](IddFile& f) { f.header = R"("Header": {"FormatVersion": "1.0"})"; },
         "Invalid JSON section: Header .At least one of the required tags FileType and FormatVersion is missing."},
        {"short dose engine", [](IddFile& f) { f.environment = R"("Environment": {"DoseEngine": "Quorivan"})"; },
         "Unsupported dose engine used to produce IDD file."},
        {"no dose engine", [](IddFile& f) { f.environment = R"("Environment": {"Engine": "Quorivant"})"; },
         "Invalid JSON section: Environment . Missing tag: DoseEngine"},
        {"no calibration depth", [](IddFile& f) { f.measurement = R"("Measurement": {"Depth": 20})"; },
         "Ill formed measurement calibration depth."},
        {"element without dose",
         points(R"("MeasuredDepthDoses": [{"Depth": 0, "Dose": 1}, {"Depth": 1}, {"Depth": 2, "Dose": 2}])"),
         "Ill formed measurement array element."},
        {"negative dose",
         points(R"("MeasuredDepthDoses": [{"Depth": 0, "Dose": 1}, {"Depth": 1, "Dose": -1}, {"Depth": 2, "Dose": 2}])"),
         "Negative dose in measurement array element."},
        {"same depth twice", [](IddFile& f) { f.depthDoses.insert(23, R"({"Depth": 5, "Dose": 9}, )"); },
         "Measured IDD depths must be unique."},
        {"nominal energy nan", [](IddFile& f) { f.nominalEnergy = R"("NominalEnergy": "nan")"; },
         "IDD file holds a value that is not a finite number."},
        {"infinite dose", [](IddFile& f) { f.depthDoses.insert(23, R"({"Depth": 5.5, "Dose": "inf"}, )"); },
         "IDD file holds a value that is not a finite number."},
        {"calibration depth nan", [](IddFile& f) { f.measurement = R"("Measurement": {"CalibrationDepth": "NaN"})"; },
         "IDD file holds a value that is not a finite number."},
        {"no dose at the shallowest point, so nothing is left after the cut",
         points(R"("MeasuredDepthDoses": [{"Depth": 0, "Dose": 0}, {"Depth": 1, "Dose": 2}, {"Depth": 2, "Dose": 1}])"),
         "Measured IDD data input contains less than 3 depths."},
        {"measurement stops in the peak", points(pointsJson({{0., 1.}, {10., 2.}, {20., 3.}, {21., 2.9}})),
         "EffectiveEnergyDeterminator::calculateEffectiveEnergy, The dose of the IDD does not fall below 80 % of its "
         "maximum"},
        {"range beyond the water table", points(pointsJson({{0., 1.}, {1e6, 4.}, {1e6 + 1., 0.}})),
         "EffectiveEnergyDeterminator::calculateEffectiveEnergy, The range of the IDD is not within the interval of "
         "tabulated ICRU values"},
        {"calibration depth beyond the range", [](IddFile& f) { f.measurement = R"("Measurement": {"CalibrationDepth": 71})"; },
         "The effective energy of the calibration depth is not within the interval of the ICRU values."},
        {"calibration depth above the first point",
         [](IddFile& f) {
             // The first point lies at 5 mm, deeper than the 2 mm calibration depth, so the curve
             // has no dose there.
             f.measurement = R"("Measurement": {"CalibrationDepth": 2})";
             f.depthDoses = pointsJson({{5., 1.}, {50., 4.}, {51., 2.}, {52., 0.}});
         },
         "IDD file has no dose at the calibration depth."},
        {"dose maximum at the surface",
         [](IddFile& f) {
             f.measurement = R"("Measurement": {"CalibrationDepth": 2})";
             // The calibration depth 2 mm does have a dose here; the refusal comes from the
             // maximum of 4 lying at depth 0.
             f.depthDoses = pointsJson({{0., 4.}, {10., 2.}, {11., 0.}});
         },
         "IDD file has its dose maximum at the surface."},
    };
    for (const auto& c : cases) {
        IddFile file;
        // Each case starts from the good file, so apart from the deliberate pairs the message
        // belongs to that case's change.
        c.change(file);
        EXPECT_EQ(readFailure(file), c.message) << c.fault;
    }
}

// A spot's dose is its curve's per mm², and the finest voxel is 1e-6 mm²: a curve calibrated to at
// most 1e30 keeps such doses within single precision. Larger factors gave spot doses of +inf as a
// success; from 1.7e308 on the calibration's scale overflows, and a point without dose comes out not
// a number. The curve here peaks at some 2500 times its factor once calibrated.
TEST_F(IddFolderTest, CalibratedDosesAreAtMost1e30)
{
    IddFile file;
    file.doseScalingFactor = R"("DoseScalingFactor": 1e26)";
    const auto curve = readOne(file);
    EXPECT_GT(curve.getDose(70.), 1e29);
    EXPECT_LE(curve.getDose(70.), 1e30);
    // Since 1e26 already gives a peak above 1e29, 1e27 passes 1e30. Factors up to the edge of the
    // double range must give this message too, and no infinite or undefined doses.
    for (const char* factor : {"1e27", "1e40", "1e300", "1.7e308"}) {
        file.doseScalingFactor = std::string("\"DoseScalingFactor\": ") + factor;
        EXPECT_EQ(readFailure(file), "IDD file has calibrated doses above 1e30: its dose scaling factor is too large "
                                     "for its dose at the calibration depth.")
            << factor;
    }
}

TEST_F(IddFolderTest, ReportsUnreadableFilesAsReadErrors)
{
    // Text cut off inside an object is refused as a runtime_error.
    m_folder.write("machine/meas/broken.json", "{\"Header\": ");
    EXPECT_THROW(reader().readFile(meas("broken.json")), std::runtime_error);
    IddFile file;
    // A depth given as a word surfaces as std::bad_cast from the value conversion, not as one of
    // the reader's messages.
    file.depthDoses.insert(23, R"({"Depth": "five", "Dose": 1}, )");
    EXPECT_THROW(readOne(file), std::bad_cast);
    // A directory named like a JSON file is picked up by its name but cannot be opened.
    boost::filesystem::create_directories(meas("folder.json"));
    try {
        reader().readFile(meas("folder.json"));
        ADD_FAILURE() << "a folder was read as a file";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JsonIntegralDepthDoseFolderReader: Could not open file");
    }
}

TEST_F(IddFolderTest, ReturnsTheCurvesInAscendingNominalEnergy)
{
    // Written in an order that matches neither the names nor the energies, so the result's order
    // can only come from sorting by nominal energy.
    write("b.json", withNominalEnergy(120., 90.));
    write("a.json", withNominalEnergy(140., 110.));
    write("c.json", withNominalEnergy(100., 70.));
    // Only the lower-case .json extension is read, so d.JSON and notes.txt are skipped and three
    // curves remain.
    write("d.JSON", withNominalEnergy(160., 130.));
    m_folder.write("machine/meas/notes.txt", "not a curve");
    const auto curves = reader().read();
    ASSERT_EQ(curves.size(), 3u);
    EXPECT_EQ(curves[0].getNominalEnergy(), 100.);
    EXPECT_EQ(curves[1].getNominalEnergy(), 120.);
    EXPECT_EQ(curves[2].getNominalEnergy(), 140.);
    EXPECT_LT(curves[0].getEffectiveEnergy(), curves[1].getEffectiveEnergy());
}

TEST_F(IddFolderTest, RefusesTheWholeFolderListingEveryBadFile)
{
    writeGoodBadGood();
    // d repeats c's 120 MeV; it is compared against c, and c itself is kept.
    write("d.json", withNominalEnergy(120., 95.));
    // Nominal energy above c's but a shallower peak.
    write("e.json", withNominalEnergy(130., 85.));
    // e has a higher nominal energy than c but a shallower peak, 85 against 90 mm, so its
    // effective energy is lower. The errors come in the order b, d, e.
    const auto errors = folderErrors();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].file, meas("b.json"));
    EXPECT_EQ(errors[0].message, "IDD file has not exactly one Header.");
    EXPECT_EQ(errors[1].file, meas("d.json"));
    EXPECT_EQ(errors[1].message, "IDD file has the same nominal energy as '" + meas("c.json") + "'.");
    EXPECT_EQ(errors[2].file, meas("e.json"));
    EXPECT_EQ(errors[2].message, "The effective energy of the IDD does not rise with its nominal energy.");
}

TEST_F(IddFolderTest, ReportsAWaterTableFailureForEveryFileThatGetsAsFarAsNeedingIt)
{
    writeGoodBadGood();
    // A density line that does not parse breaks the water table. Each file that passes its own
    // structural checks reports this, while b still fails earlier on its header.
    m_folder.write("materials/PencilBeam/Water.txt", "Water, Liquid\nnot a density\n");
    const auto errors = folderErrors();
    const std::string brokenWater = "ICRU_Data::readFile - File format error: Failed to read the density";
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].file, meas("a.json"));
    EXPECT_EQ(errors[0].message, brokenWater);
    EXPECT_EQ(errors[1].file, meas("b.json"));
    EXPECT_EQ(errors[1].message, "IDD file has not exactly one Header.");
    EXPECT_EQ(errors[2].file, meas("c.json"));
    EXPECT_EQ(errors[2].message, brokenWater);
}

TEST_F(IddFolderTest, NeedsTwoCurves)
{
    // A non-JSON file gives no curve, and one good file is still fewer than two, so both rounds
    // give the same single error.
    m_folder.write("machine/meas/readme.txt", "");
    for (int files = 0; files < 2; ++files) {
        if (files == 1) {
            write("a.json", IddFile());
        }
        const auto errors = folderErrors();
        ASSERT_EQ(errors.size(), 1u);
        // An error about the folder as a whole carries no file.
        EXPECT_FALSE(errors[0].file);
        EXPECT_EQ(errors[0].message, "Measured IDD data input contains less than 2 IDD curves.");
    }
}

TEST_F(IddFolderTest, RefusesAMissingFolderOrAFile)
{
    const auto failure = [this]() -> std::string {
        try {
            reader().read();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(read)";
    };
    // The message names the folder with its trailing slash.
    EXPECT_EQ(failure(), "IDD file directory '" + machine() + "/meas/' does not exist.");
    // A plain file at the meas path exists but is refused as not being a directory;
    // isExistingDirectory tells the two cases apart.
    m_folder.write("machine/meas", "a file");
    EXPECT_EQ(failure(), "IDD file directory '" + machine() + "/meas/' is not a directory.");
    EXPECT_FALSE(isExistingDirectory(meas("")));
    EXPECT_TRUE(isExistingDirectory(machine()));
    EXPECT_FALSE(isExistingDirectory(machine() + "/nothing"));
}

TEST_F(IddFolderTest, RefusesAMaterialLocationWithoutWater)
{
    // A materials folder that does not exist is refused at readFile, not when the reader is built.
    JsonIntegralDepthDoseFolderReader noMaterials(machine(), m_folder.path("nowhere"));
    write("a.json", IddFile());
    EXPECT_THROW(noMaterials.readFile(meas("a.json")), std::runtime_error);
    // A list that names no materials gives the reader's own message rather than a file error.
    m_folder.write("empty/materials_List.txt", "0\n");
    JsonIntegralDepthDoseFolderReader emptyList(machine(), m_folder.path("empty"));
    try {
        emptyList.readFile(meas("a.json"));
        ADD_FAILURE() << "read without water";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The materials list names no water table.");
    }
}
