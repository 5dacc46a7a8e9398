// The program run as a subprocess, as the calling service runs it: the command lines and requests
// it refuses, with their exit codes and FATAL lines, and what a refused run leaves of an earlier one.
#include "ProtonPencilBeam/ContractMessages.h"
#include "PhantomRequests.h"
#include "ProgramFixture.h"
#include "SampleDoseRequests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

class ProgramRefusalsTest : public ProgramFixture {
protected:
    // for the next run) or refused in validation (exit 9 with the FATAL line). True when refused,
    // for the checks of what a refused run leaves.
    bool expectComputedOrRefused(const ProgramRun& result, const std::string& fatal) const
    {
        if (fatal.empty()) {
            EXPECT_EQ(result.exitCode, 0) << result.log;
            std::filesystem::remove(work + "/result.pb");
            std::filesystem::remove(work + "/result.pb.bin");
            return false;
        }
        EXPECT_EQ(result.exitCode, 9) << result.log;
        EXPECT_TRUE(result.logged("FATAL", fatal)) << result.log;
        return true;
    }
};

TEST_F(ProgramRefusalsTest, WrongArgumentCountEndsWithOneAfterTheArgumentLines)
{
    const std::vector<std::vector<std::string>> commandLines = {
        {}, {"AirScatteringAlgorithm", work, "request.bin"}, {"AirScatteringAlgorithm", work, "a", "b", "c"}};
    for (const auto& arguments : commandLines) {
        SCOPED_TRACE(arguments.size());
        const ProgramRun result = run(arguments);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.logged("DEBUG", "started with arguments:"));
        EXPECT_TRUE(result.logged("DEBUG", program));
        EXPECT_TRUE(result.logged("FATAL", "Wrong number of command line arguments"));
        EXPECT_FALSE(result.logged("INFO", "Starting dose calculation."));
        EXPECT_EQ(result.standardError, "usage: ProtonPencilBeam ALGORITHM WORKDIR REQUEST RESULT\n");
    }
    // The program's name is the caller's to choose (exec -a), and as outside text as any other.
    RunOptions forgedName;
    forgedName.programName = "/x/engine\nFATAL ExecutableLibrary - forged\xe2\x80\xae";
    EXPECT_EQ(run({}, forgedName).standardError,
              "usage: engine\\nFATAL ExecutableLibrary - forged\\xe2\\x80\\xae ALGORITHM WORKDIR REQUEST RESULT\n");
}

TEST_F(ProgramRefusalsTest, PathLengthsAreTestedBeforeTheDirectoryExists)
{
    const std::string missing = folder / "missing";
    ASSERT_LT(missing.size(), 250u);
    const std::string longest(258 - missing.size(), 'r');
    const std::string tooLong(259 - missing.size(), 'r');

    const ProgramRun requestTooLong = run({"AirScatteringAlgorithm", missing, tooLong, "result.bin"});
    EXPECT_EQ(requestTooLong.exitCode, 3);
    EXPECT_TRUE(requestTooLong.logged("FATAL", "Working directory could not be used."));

    const ProgramRun resultTooLong = run({"AirScatteringAlgorithm", missing, "request.bin", tooLong});
    EXPECT_EQ(resultTooLong.exitCode, 3);
    EXPECT_TRUE(resultTooLong.logged("FATAL", "Working directory could not be used."));

    const ProgramRun atTheLimit = run({"AirScatteringAlgorithm", missing, longest, longest});
    EXPECT_EQ(atTheLimit.exitCode, 2);
    EXPECT_TRUE(atTheLimit.logged("FATAL", "Working directory does not exist."));

    const ProgramRun fileAsDirectory =
        run({"AirScatteringAlgorithm", folder.writeFile("plain.txt", "x"), "request.bin", "result.bin"});
    EXPECT_EQ(fileAsDirectory.exitCode, 2);
    EXPECT_TRUE(fileAsDirectory.logged("FATAL", "Working directory does not exist."));
}

TEST_F(ProgramRefusalsTest, AnEmptyRequestIsRefusedByEachValidator)
{
    folder.writeFile("work/request.bin", "");
    for (const auto& name : ALGORITHM_NAMES) {
        SCOPED_TRACE(name);
        const ProgramRun result = run({name, work, "request.bin", "result.bin"});
        EXPECT_EQ(result.exitCode, 9);
        const std::string firstRule = name.rfind("ProtonPencilBeam", 0) == 0 ? "Request is missing dose grid definition."
                                      : name == "AirScatteringAlgorithm" ? "Request is missing material data location."
                                                                         : "Request is missing settings.";
        EXPECT_TRUE(result.logged("FATAL", "Calculation failed (validation error): " + firstRule)) << result.log;
        EXPECT_TRUE(result.logged("TRACE", "Insert domain logic"));
        EXPECT_TRUE(result.logged("DEBUG", "Request File Name      : request.bin"));
        EXPECT_TRUE(result.logged("DEBUG", "Dose File Name         : result.bin"));
        EXPECT_TRUE(result.logged("DEBUG", "Result from calculation9"));
        EXPECT_TRUE(result.logged("INFO", "Done with dose calculation."));
    }
    expectNoResultLeftBehind();
}

// The measured depth-dose folder of a machine whose beams reach 330 MeV, as deep as some machines
// do: per nominal energy a curve that rises to its peak 4 mm short of the water range of the energy,
// where it has fallen to 80 %, so that the energy is also the curve's effective energy. Returns
// the folder and the peak depth (mm) of each curve.
std::pair<std::string, std::map<double, double>> writeDeepMachine(const TestFolder& folder)
{
    const physics::material::Medium water = phantom::sampleMaterials().getWaterMedium();
    std::map<double, double> peaks;
    for (const double energy : {250.0, 300.0, 330.0}) {
        const double range = water.getCsdaRange(energy);
        const double peak = range - 4.0;
        std::ostringstream points;
        points << std::setprecision(17);
        for (double depth = 0.0; depth < peak; ++depth)
            points << "{\"Depth\": " << depth << ", \"Dose\": " << 1.0 + 3.0 * std::pow(depth / peak, 4.0) << "}, ";
        points << "{\"Depth\": " << peak << ", \"Dose\": 4}, {\"Depth\": " << range << ", \"Dose\": 3.2}, "
               << "{\"Depth\": " << range + 2.0 << ", \"Dose\": 0.4}, {\"Depth\": " << range + 4.0
               << ", \"Dose\": 0}";
        folder.writeFile("deep/meas/IDD_" + std::to_string(static_cast<int>(energy)) + "MeV.json",
                         "{\"Header\": {\"FileType\": \"Tavmir Proton IDD Data\", \"FormatVersion\": \"1.0\"},\n"
                         "\"Environment\": {\"DoseEngine\": \"Quorivant\"},\n"
                         "\"Measurement\": {\"CalibrationDepth\": 20},\n"
                         "\"NominalEnergy\": " + std::to_string(energy) + ", \"DoseScalingFactor\": 1,\n"
                         "\"MeasuredDepthDoses\": [" + points.str() + "]}\n");
        peaks[energy] = peak;
    }
    return {folder / "deep", peaks};
}

// The FATAL line of a control point whose Bragg peak lies beyond the halo model's reach.
std::string haloRefusalLine(double energy, double peakDepth)
{
    std::ostringstream depth;
    depth << std::fixed << std::setprecision(2) << peakDepth;
    return "Calculation failed (validation error): Request control point nominal beam energy " +
           std::to_string(static_cast<int>(energy)) + " MeV has its Bragg peak " + depth.str() +
           " mm deep: the nuclear halo model holds only for Bragg peaks less than 489.67 mm deep.";
}

// The halo's weight fit holds for Bragg peaks less than 489.67 mm deep. Beyond, the standard
// algorithm wrote NaN doses and the aligned one empty records, both as a success. Such a control
// point is refused before the first spot, wherever the doses read the fit: with the halo on, or
// through a range shifter's halo; elsewhere the doses stay finite.
TEST_F(ProgramRefusalsTest, ABraggPeakDeeperThanTheHaloModelHoldsIsRefusedBeforeAnySpot)
{
    folder.makeFolder("deep/meas");
    const auto [machine, peaks] = writeDeepMachine(folder);
    struct Case {
        std::string algorithm;
        bool halo;
        std::vector<phantom::Layer> layers;  // index, energy, through the range shifter
        double refused;                      // the energy of the refused control point, 0 for none
    };
    const std::vector<Case> cases = {
        {"ProtonPencilBeamAlgorithmAsSpotDose", true, {{0, 250.0, false}, {1, 300.0, false}}, 300.0},
        {"ProtonPencilBeamAlignedAlgorithmAsSpotDose", true, {{0, 250.0, true}, {1, 330.0, false}}, 330.0},
        {"ProtonPencilBeamAlgorithmAsBeamDose", false, {{0, 250.0, false}, {1, 330.0, true}}, 330.0},
        {"ProtonPencilBeamAlignedAlgorithmAsBeamDose", false, {{0, 300.0, true}}, 300.0},
        {"ProtonPencilBeamAlgorithmAsSpotDose", true, {{0, 250.0, true}}, 0.0},
        {"ProtonPencilBeamAlignedAlgorithmAsSpotDose", false, {{0, 300.0, false}, {1, 330.0, false}}, 0.0},
        {"ProtonPencilBeamAlgorithmAsBeamDose", false, {{0, 330.0, false}}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm + (c.halo ? " with" : " without") + " the halo, refused " +
                     std::to_string(c.refused));
        auto request = phantom::doseRequest(phantom::Kind::Water, c.layers, {0.0, 6.0}, 0);
        request.mutable_protonpencilbeamsettings()->set_applynuclearscatteringcorrection(c.halo);
        request.mutable_protontreatmentmachines(0)->set_iddlocation(machine);
        writeRequest(request);
        const ProgramRun result = run({c.algorithm, work, "request.bin", "result.pb"});
        if (c.refused > 0.0) {
            EXPECT_EQ(result.exitCode, 9);
            EXPECT_TRUE(result.logged("FATAL", haloRefusalLine(c.refused, peaks.at(c.refused)))) << result.log;
            EXPECT_FALSE(std::filesystem::exists(work + "/result.pb"));
            EXPECT_FALSE(std::filesystem::exists(work + "/result.pb.bin"));
        } else {
            ASSERT_EQ(result.exitCode, 0) << result.log;
            float largest = 0.0f;
            for (const float dose : resultDoses(c.algorithm)) {
                EXPECT_TRUE(std::isfinite(dose) && dose >= 0.0f) << dose;
                largest = std::max(largest, dose);
            }
            EXPECT_GT(largest, 0.0f);
        }
        std::filesystem::remove(work + "/result.pb");
        std::filesystem::remove(work + "/result.pb.bin");
    }
}

// 1290^3 voxels of 0.1 mm: within the 2147483647 that a voxel index names, beyond what the dose
// names take (the spots of a field on such a grid ran out of memory once the spot-dose file had been
// cut to its count).
contract::ProtonPencilBeamDoseRequest withTooLargeADoseGrid()
{
    auto request = validPencilBeamRequest(sampleDataFiles());
    contract::UniformPointGrid* largeGrid = request.mutable_dosegrid()->mutable_uniformpointgrid();
    setTriplet(largeGrid->mutable_firstpoint(), -64.45, -64.45, -64.45);
    setTriplet(largeGrid->mutable_gridspacing(), 0.1, 0.1, 0.1);
    setTriplet(largeGrid->mutable_gridsize(), 1290, 1290, 1290);
    setTriplet(largeGrid->mutable_gridstride(), 1, 1290, 1290 * 1290);
    return request;
}

// The spot-dose file is opened only once every model and every check that needs no spot stands:
// a request that fails before its first spot leaves both files of an earlier run of the same
// name as they were.
TEST_F(ProgramRefusalsTest, ARequestThatFailsBeforeItsFirstSpotLeavesTheEarlierRunsFilesAlone)
{
    folder.makeFolder("deep/meas");
    const auto [deepMachine, peaks] = writeDeepMachine(folder);
    struct Case {
        std::string name;
        contract::ProtonPencilBeamDoseRequest request;
        int exitCode;
        std::string fatalLine;
    };
    auto missingPatientValue = validPencilBeamRequest(sampleDataFiles());
    missingPatientValue.mutable_patientmaterialmodel()
        ->mutable_discretepatientmaterialmodel()
        ->mutable_continuousmediaindices()
        ->mutable_value()
        ->RemoveLast();
    auto energyBeyondTheCurves = validPencilBeamRequest(sampleDataFiles());
    energyBeyondTheCurves.mutable_ionradiationset()->mutable_ionbeams(0)->mutable_controlpoints(0)->set_nominalbeamenergy(
        250.0);
    auto beyondTheHalo = phantom::doseRequest(phantom::Kind::Water, {{0, 250.0, false}, {1, 300.0, false}}, {0.0}, 0);
    beyondTheHalo.mutable_protontreatmentmachines(0)->set_iddlocation(deepMachine);
    const auto tooLargeADoseGrid = withTooLargeADoseGrid();
    // The sample materials without PMMA, the material of the range shifter the control point names,
    // with the nuclear halo on (with it off the range shifter was built before the file was opened).
    const std::string materials = folder.makeFolder("noPmma");
    std::filesystem::create_directory_symlink(sampleDataFiles().materialDataLocation + "/PencilBeam",
                                              materials + "/PencilBeam");
    folder.writeFile("noPmma/materials_List.txt", "7\nWater\nLexan\nLung\nAdipose\nMuscle\nCorticalBone\nAir\n");
    // The sample machine with one curve calibrated far beyond what a spot dose can carry.
    const std::string scaledMachine = folder.makeFolder("scaled/meas");
    for (const auto& entry : std::filesystem::directory_iterator(sampleDataFiles().iddLocation + "/meas"))
        std::filesystem::copy_file(entry.path(), scaledMachine + "/" + entry.path().filename().string());
    std::string curve = readFile(scaledMachine + "/IDD_150MeV.json");
    const std::size_t factor = curve.find("\"DoseScalingFactor\"");
    curve.replace(factor, curve.find(',', factor) - factor, "\"DoseScalingFactor\": 1e40");
    folder.writeFile("scaled/meas/IDD_150MeV.json", curve);
    auto scaledBeyondSinglePrecision = validPencilBeamRequest(sampleDataFiles());
    scaledBeyondSinglePrecision.mutable_protontreatmentmachines(0)->set_iddlocation(folder / "scaled");
    // A metre of PMMA from the isocenter plane down, through the water box whose face lies 100 mm above it.
    auto rangeShifterInThePatient = phantom::doseRequest(phantom::Kind::Water, {{0, 150.0, true}}, {0.0}, 0);
    rangeShifterInThePatient.mutable_protontreatmentmachines(0)->mutable_rangeshifters(0)->set_position(0.0);
    rangeShifterInThePatient.mutable_protontreatmentmachines(0)->mutable_rangeshifters(0)->set_thickness(1000.0);
    auto rangeShifterMaterialMissing = validPencilBeamRequest(sampleDataFiles());
    rangeShifterMaterialMissing.mutable_protonpencilbeamsettings()->set_materialdatalocation(materials);
    ASSERT_TRUE(rangeShifterMaterialMissing.protonpencilbeamsettings().applynuclearscatteringcorrection());
    ASSERT_EQ(rangeShifterMaterialMissing.protontreatmentmachines(0).rangeshifters(0).materialid(), contract::PMMA);
    const std::vector<Case> cases = {
        {"a patient value count that does not match its grid", missingPatientValue, 6,
         "Calculation failed (invalid argument): Continuous media indices do not hold exactly one value per voxel of "
         "the patient grid."},
        {"a nominal energy outside the machine's curves", energyBeyondTheCurves, 6,
         "Calculation failed (invalid argument): Nominal beam energy lies outside the energies of the treatment "
         "machine's measured depth-dose curves."},
        {"a Bragg peak deeper than the halo model holds", beyondTheHalo, 9, haloRefusalLine(300.0, peaks.at(300.0))},
        {"a dose grid too large for spot doses", tooLargeADoseGrid, 9,
         "Calculation failed (validation error): Request dose grid is too large for spot doses: more than 429496524 "
         "voxels."},
        {"a range shifter that reaches into the patient", rangeShifterInThePatient, 9,
         "Calculation failed (validation error): Request control point 0 uses a range shifter that reaches into the "
         "patient: its downstream face lies 1100.000 mm beyond where scan spot 0 enters the patient."},
        {"a range shifter whose material the material table lacks", rangeShifterMaterialMissing, 6,
         "Calculation failed (invalid argument): Could not find range shifter material."},
        {"a depth-dose curve calibrated beyond 1e30", scaledBeyondSinglePrecision, 6,
         "Calculation failed (error): Error validating JSON Integral Depth Dose file"},
    };
    const std::string earlierSpotDoses = std::string{'\x07', '\0', '\0', '\0', '\xff'} + "earlier spot doses";
    const std::string earlierResult = "earlier result";
    for (const Case& c : cases) {
        writeRequest(c.request);
        for (const std::string& name : SPOT_DOSE_NAMES) {
            SCOPED_TRACE(c.name + ", " + name);
            folder.writeFile("work/result.pb.bin", earlierSpotDoses);
            folder.writeFile("work/result.pb", earlierResult);
            // Bounded, so that a run that goes as far as its spots on the large grid fails soon;
            // not under a sanitizer, whose shadow memory takes more address space than that.
            const ProgramRun result =
                run({name, work, "request.bin", "result.pb"}, {SANITIZED ? 0 : 4ull << 30});
            EXPECT_EQ(result.exitCode, c.exitCode) << result.log;
            EXPECT_TRUE(result.logged("FATAL", c.fatalLine)) << result.log;
            EXPECT_EQ(readFile(work + "/result.pb.bin"), earlierSpotDoses);
            EXPECT_EQ(readFile(work + "/result.pb"), earlierResult);
        }
    }
}

// The dose grid's cap is part of validation, for every dose name: a request beyond it is refused
// with exit 9 before the result's temporary file is made, also where that file could not be made.
TEST_F(ProgramRefusalsTest, ADoseGridBeyondTheCapIsRefusedBeforeTheResultIsMade)
{
    writeRequest(withTooLargeADoseGrid());
    for (const std::string& name : DOSE_NAMES) {
        SCOPED_TRACE(name);
        const ProgramRun result = run({name, work, "request.bin", "nofolder/result.pb"});
        EXPECT_EQ(result.exitCode, 9) << result.log;
        const std::string kind = name.find("BeamDose") != std::string::npos ? "a beam dose result" : "spot doses";
        EXPECT_TRUE(result.logged("FATAL", "Calculation failed (validation error): Request dose grid is too large for " +
                                               kind + ": more than 429496524 voxels."))
            << result.log;
        EXPECT_FALSE(result.logged("FATAL", "Result could not be saved to file.")) << result.log;
        expectNoResultLeftBehind();
    }
}

// A range shifter stands in front of the patient. One whose downstream face lies beyond where a
// spot's central axis enters the patient was applied in front of it all the same (a metre of PMMA at
// the isocenter ended every name with no dose and exit 0). Every name that reads range shifters
// refuses it before the first spot is computed; a slab that touches the patient, or overlaps it by
// no more than a material ray's shortest step (0.001 mm), is computed. The water box's face lies
// 100 mm above the isocenter; the slab is 40 mm thick.
TEST_F(ProgramRefusalsTest, ARangeShifterThatReachesIntoThePatientIsRefusedBeforeAnySpot)
{
    const struct {
        double position;      // of the slab's upstream face, mm above the isocenter
        std::string overlap;  // mm, as the refusal prints it; empty where the slab is computed
    } cases[] = {{140.0, ""}, {139.9995, ""}, {139.99, "0.010"}, {110.0, "30.000"}};
    std::vector<std::string> names = DOSE_NAMES;
    names.push_back("BraggPeakPositionForEnergyAlgorithm");
    for (const auto& c : cases) {
        // The spot at -6 mm misses no part of the box, and comes first.
        auto dose = phantom::doseRequest(phantom::Kind::Water, {{3, 150.0, true}}, {-6.0, 0.0}, 0);
        auto bragg = phantom::braggPeakRequest(phantom::Kind::Water, {{3, 150.0, true}}, {-6.0, 0.0}, {10.0});
        for (auto* machine : {dose.mutable_protontreatmentmachines(0), bragg.mutable_protontreatmentmachines(0)})
            machine->mutable_rangeshifters(0)->set_position(c.position);
        for (const std::string& name : names) {
            SCOPED_TRACE(std::to_string(c.position) + " mm, " + name);
            writeRequest(name == "BraggPeakPositionForEnergyAlgorithm" ? static_cast<const google::protobuf::Message&>(bragg)
                                                                        : dose);
            const ProgramRun result = run({name, work, "request.bin", "result.pb"});
            const std::string fatal = c.overlap.empty() ? ""
                                                        : "Calculation failed (validation error): Request control "
                                                          "point 3 uses a range shifter that reaches into the "
                                                          "patient: its downstream face lies " +
                                                              c.overlap + " mm beyond where scan spot 0 enters the patient.";
            if (!expectComputedOrRefused(result, fatal))
                continue;
            EXPECT_FALSE(result.logged("DEBUG", "Calculating spot dose for beam number:1, control point:3, spot index:0"))
                << result.log;
            expectNoResultLeftBehind();
        }
    }
}

// A spot's subspots are each carried through the slab to where their own axes enter the patient.
// A one-voxel column of air on the spot's central axis, from the water box's face 54 mm down, lets
// the axis enter the water below the slab, while the subspots beside it enter at the face, 44 mm
// above the slab's downstream face: the check along the central axis alone let every dose name
// compute it (exit 0). The subspots of the request's decomposition level are held to it; at
// level 0 the spot is its central axis, and the same slab without the column is refused on it.
TEST_F(ProgramRefusalsTest, ARangeShifterThatReachesIntoThePatientBesideTheSpotAxisIsRefused)
{
    const auto withAirColumn = [](int level, bool column) {
        auto request = phantom::doseRequest(phantom::Kind::Water, {{3, 150.0, true}}, {0.0}, level);
        // The slab's downstream face 56 mm above the isocenter: 44 mm below the box's face.
        request.mutable_protontreatmentmachines(0)->mutable_rangeshifters(0)->set_position(96.0);
        auto* values = request.mutable_patientmaterialmodel()->mutable_discretepatientmaterialmodel()
                           ->mutable_continuousmediaindices()->mutable_value();
        // The middle voxel of x and of z holds the axis; depth (iy + 0.5) * 2 mm below the face.
        const int middle = phantom::NX / 2;
        for (int iy = 0; column && iy < 27; ++iy)
            values->Set((middle * phantom::NY + iy) * phantom::NZ + middle, 0.0f);
        return request;
    };
    const std::string refusal = "Calculation failed (validation error): Request control point 3 uses a range shifter "
                                "that reaches into the patient: its downstream face lies ";
    const struct {
        int level;
        bool column;
        std::string fatal;  // after refusal; empty where the request is computed
    } cases[] = {
        {0, true, ""},
        {5, true, "44.000 mm beyond where scan spot 0 enters the patient off its central axis, along a subspot of "
                  "decomposition level 5."},
        {1, true, "44.000 mm beyond where scan spot 0 enters the patient off its central axis, along a subspot of "
                  "decomposition level 1."},
        {5, false, "44.000 mm beyond where scan spot 0 enters the patient."},
    };
    for (const auto& c : cases) {
        writeRequest(withAirColumn(c.level, c.column));
        for (const std::string& name : DOSE_NAMES) {
            SCOPED_TRACE("level " + std::to_string(c.level) + (c.column ? " with the column, " : ", ") + name);
            const ProgramRun result = run({name, work, "request.bin", "result.pb"});
            if (expectComputedOrRefused(result, c.fatal.empty() ? "" : refusal + c.fatal))
                expectNoResultLeftBehind();
        }
    }
}

// The transport carries a spot's moments through the air from their plane to the patient, and
// its scattering model holds only over a few metres of it. With the isocenter 1000000 mm before the
// water box, both aligned names laid each spot out on a grid across a cone a kilometre of air had
// spread, and ended with exit 6 at the first spot, once the earlier run's spot-dose file had been
// rewritten. Every dose name now refuses a spot that enters the patient more than 20000 mm beyond
// its moments' plane, before the spot-dose file is opened. The moments lie 300 mm above the
// isocenter, the box's face 100 mm below it.
TEST_F(ProgramRefusalsTest, ASpotThatCrossesKilometresOfAirIsRefusedBeforeTheSpotDoseFileIsOpened)
{
    const struct {
        double isocenterY;  // DICOM, mm: the beam runs along +y
        std::string path;   // mm, as the refusal prints it; empty where the request is computed
    } cases[] = {{-1e6, "1000200.000"}, {-19801.0, "20001.000"}, {-19799.0, ""}};
    const std::string earlierSpotDoses = "earlier spot doses";
    for (const auto& c : cases) {
        auto request = phantom::doseRequest(phantom::Kind::Water, {{0, 150.0, false}}, {0.0}, 2);
        setTriplet(request.mutable_ionradiationset()->mutable_ionbeams(0)->mutable_controlpoints(0)
                       ->mutable_isocenterposition(),
                   0.0, c.isocenterY, 0.0);
        writeRequest(request);
        for (const std::string& name : DOSE_NAMES) {
            SCOPED_TRACE(std::to_string(c.isocenterY) + " mm, " + name);
            folder.writeFile("work/result.pb.bin", earlierSpotDoses);
            const ProgramRun result = run({name, work, "request.bin", "result.pb"});
            const std::string fatal = c.path.empty() ? ""
                                                     : "Calculation failed (validation error): Request control point 0 "
                                                       "scan spot 0 enters the patient " +
                                                           c.path +
                                                           " mm beyond the plane of its Fermi/Eyges moments: a spot is "
                                                           "carried through at most 20000 mm of air and range shifter "
                                                           "before it enters the patient.";
            if (!expectComputedOrRefused(result, fatal))
                continue;
            EXPECT_EQ(readFile(work + "/result.pb.bin"), earlierSpotDoses);
            EXPECT_FALSE(std::filesystem::exists(work + "/result.pb"));
            std::filesystem::remove(work + "/result.pb.bin");
        }
    }
}

// The aligned algorithm lays each spot out on a grid of cells 0.65 times the patient grid's spacing,
// across the spot's whole cone. On a patient grid of 0.01 mm an ordinary spot needs more than the
// 2147483647 cells such a grid holds: the run failed at its first spot (exit 6) after the spot-dose
// file was opened, with a text that blamed the spot. On patient grids finer than 0.3 mm every spot is
// laid out before the first one is computed, and such a grid is refused (exit 9) with the earlier
// run's files left alone. The standard algorithm, which deposits onto the dose grid, computes it; a
// spot that fits on a fine grid is computed by both.
TEST_F(ProgramRefusalsTest, APatientGridTooFineForTheAlignedGridIsRefusedBeforeAnySpot)
{
    const auto onPatient = [](const phantom::Box& box) {
        auto request = phantom::doseRequest(phantom::Kind::Water, {{0, 115.7, false}}, {0.0}, 0, box);
        request.mutable_dosegrid()->Clear();
        phantom::fillGrid(request.mutable_dosegrid()->mutable_uniformpointgrid(), phantom::Box{5, 5, 5, 1.0});
        return request;
    };
    const auto tooFine = onPatient(phantom::Box{20, 400, 20, 0.01});
    const auto fineEnough = onPatient(phantom::Box{20, 40, 20, 0.2});
    const std::string refusal =
        "Calculation failed (validation error): Request patient material model grid spacing is too fine for the "
        "aligned algorithm: a spot's aligned grid, of cells 0.65 times that spacing across the spot's whole cone, "
        "would hold more than 2147483647 cells.";
    const std::string earlierSpotDoses = "earlier spot doses";
    for (const std::string& name : DOSE_NAMES) {
        const bool aligned = name.find("Aligned") != std::string::npos;
        SCOPED_TRACE(name);
        writeRequest(tooFine);
        folder.writeFile("work/result.pb.bin", earlierSpotDoses);
        const ProgramRun result = run({name, work, "request.bin", "result.pb"});
        EXPECT_EQ(result.exitCode, aligned ? 9 : 0) << result.log;
        if (aligned) {
            EXPECT_TRUE(result.logged("FATAL", refusal)) << result.log;
            EXPECT_EQ(readFile(work + "/result.pb.bin"), earlierSpotDoses);
            EXPECT_FALSE(std::filesystem::exists(work + "/result.pb"));
        }
        std::filesystem::remove(work + "/result.pb");
        std::filesystem::remove(work + "/result.pb.bin");
        runRequest(name, fineEnough);
        std::filesystem::remove(work + "/result.pb");
        std::filesystem::remove(work + "/result.pb.bin");
    }
}

}  // namespace
