// The program run as a subprocess, as the calling service runs it: results of valid requests, and
// numbers that stay finite up to the bounds that validation allows.
#include "ProtonPencilBeam/ContractMessages.h"
#include "PhantomRequests.h"
#include "ProgramFixture.h"
#include "SampleDoseRequests.h"
#include "SpotDoseFile.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using ProgramResultsTest = ProgramFixture;

// Each name calculates a valid request of its kind on the sample data and writes its result; the
// spot-dose names also leave the spot-dose file, named after the result file.
TEST_F(ProgramResultsTest, AValidRequestIsCalculatedAndItsResultWritten)
{
    const RequestFiles files = sampleDataFiles();
    struct Case {
        std::string name;
        std::string request;
        bool spotDoseFile;
    };
    const std::string pencilBeam = validPencilBeamRequest(files).SerializeAsString();
    const std::vector<Case> cases = {
        {"ProtonPencilBeamAlgorithm", pencilBeam, true},
        {"ProtonPencilBeamAlgorithmAsSpotDose", pencilBeam, true},
        {"ProtonPencilBeamAlignedAlgorithmAsSpotDose", pencilBeam, true},
        {"ProtonPencilBeamAlgorithmAsBeamDose", pencilBeam, false},
        {"ProtonPencilBeamAlignedAlgorithmAsBeamDose", pencilBeam, false},
        {"BraggPeakPositionForEnergyAlgorithm", validBraggPeakRequest(files).SerializeAsString(), false},
        {"EnergyForBraggPeakPositionAlgorithm", validEnergyRequest(files).SerializeAsString(), false},
        {"AirScatteringAlgorithm", validAirScatteringRequest(files).SerializeAsString(), false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        folder.writeFile("work/request.bin", test.request);
        const ProgramRun result = run({test.name, work, "request.bin", "result.bin"});
        EXPECT_EQ(result.exitCode, 0) << result.log;
        EXPECT_EQ(result.log.find("FATAL"), std::string::npos);
        EXPECT_EQ(result.log.find("WARN"), std::string::npos);
        EXPECT_TRUE(result.logged("DEBUG", "Result from calculation0"));
        EXPECT_TRUE(result.logged("INFO", "Done with dose calculation."));
        EXPECT_FALSE(readFile(work + "/result.bin").empty());
        EXPECT_EQ(std::filesystem::exists(work + "/result.bin.bin"), test.spotDoseFile);
        std::filesystem::remove(work + "/result.bin");
        std::filesystem::remove(work + "/result.bin.bin");
    }
}

// A spot's moments are carried soundly from any definition plane within 10000 mm of the isocenter
// and with any theta squared up to 0.01 (rad^2), on both axes: every dose name ends with 0 and
// finite doses. Beyond, the request is refused before anything is computed. There planes 2e5 mm out
// (200 m of air, beyond the beam's range in air) ended the run in a contract check where a range
// shifter reached past the patient's surface, a plane of some 3.4e10 mm could end it there too, one
// of -1e308 mm wrote doses that were not a number as a success, and a theta squared of 1 through a
// range shifter 100 m upstream ended in a contract check.
TEST_F(ProgramResultsTest, SpotMomentsUpToTheirBoundsGiveFiniteDosesOnEveryName)
{
    struct Moments {
        double thetaSquared, radiusTheta, radiusSquare, plane;
    };
    // A beam of 3 mrad spread and a 3 mm sigma; the widest spread taken, with its sigma and its
    // divergence fully correlated, either way; a wide spot of 46 mrad, diverging from a point.
    const auto beam = [](double plane) { return Moments{1e-5, 1e-3, 9.0, plane}; };
    const auto wide = [](double sign, double plane) { return Moments{0.01, sign * 0.3, 9.0, plane}; };
    const auto point = [](double plane) { return Moments{0.0021, std::sqrt(0.0021 * 1e4), 1e4, plane}; };
    const auto parallel = [](double plane) { return Moments{0.0, 0.0, 9.0, plane}; };
    const std::string planeBeyond = "definition plane must lie within 10000 mm of the isocenter.";
    const std::string thetaBeyond = "theta squared must not be above 0.01 (an angular spread of 0.1 rad).";
    struct Case {
        std::string name;
        Moments x, y;
        double rangeShifterPosition;  // mm from the isocenter of its upstream face; 0 for none in the beam
        std::string refusal;          // the end of the refusal's text; empty where the doses are computed
    };
    const std::vector<Case> cases = {
        {"x plane at +1e4 mm", beam(1e4), beam(0.0), 0.0, ""},
        {"x plane at -1e4 mm", beam(-1e4), beam(0.0), 0.0, ""},
        {"y plane at +1e4 mm", beam(450.0), beam(1e4), 0.0, ""},
        {"y plane at -1e4 mm", beam(450.0), beam(-1e4), 0.0, ""},
        // the 40 mm slab from 130 mm above the isocenter down, 10 mm short of the surface 80 mm above it
        {"planes at 1e4 mm, through a range shifter", parallel(1e4), point(1e4), 130.0, ""},
        {"theta squared 0.01, converging", wide(-1.0, 450.0), wide(-1.0, 450.0), 300.0, ""},
        {"theta squared 0.01, diverging", wide(1.0, 0.0), wide(1.0, -450.0), 0.0, ""},
        {"x plane beyond 1e4 mm", beam(std::nextafter(1e4, 2e4)), beam(0.0), 0.0, planeBeyond},
        {"planes at 2e5 mm, a range shifter past the surface", parallel(2e5), point(2e5), 30.0, planeBeyond},
        {"y plane at -1e308 mm", beam(450.0), beam(-1e308), 0.0, planeBeyond},
        {"x plane at 3.4e10 mm", beam(3.4e10), beam(0.0), 0.0, planeBeyond},
        {"theta squared 1 through a range shifter 100 m upstream", Moments{1.0, 4.0, 16.0, 0.0}, beam(0.0), 1e5,
         thetaBeyond},
    };
    for (const Case& c : cases) {
        auto request = phantom::doseRequest(phantom::Kind::Water, {{0, 100.0, c.rangeShifterPosition > 0.0}},
                                            {0.0, 12.0}, 2, phantom::Box{7, 16, 7, 10.0});
        if (c.rangeShifterPosition > 0.0)
            request.mutable_protontreatmentmachines(0)->mutable_rangeshifters(0)->set_position(c.rangeShifterPosition);
        auto& controlPoint = *request.mutable_ionradiationset()->mutable_ionbeams(0)->mutable_controlpoints(0);
        for (auto& spot : *controlPoint.mutable_scanspotpositions()) {
            for (const auto& [moments, message] : {std::make_pair(c.x, spot.mutable_fermieygesmomentsx()),
                                                   std::make_pair(c.y, spot.mutable_fermieygesmomentsy())}) {
                message->set_thetasquared(moments.thetaSquared);
                message->set_radiustheta(moments.radiusTheta);
                message->set_radiussquare(moments.radiusSquare);
                message->set_definitionplane(moments.plane);
            }
        }
        writeRequest(request);
        for (const std::string& name : DOSE_NAMES) {
            SCOPED_TRACE(c.name + ", " + name);
            const ProgramRun result = run({name, work, "request.bin", "result.pb"});
            if (!c.refusal.empty()) {
                EXPECT_EQ(result.exitCode, 9);
                EXPECT_TRUE(result.logged("FATAL", "Calculation failed (validation error): Request scan spot position "
                                                   "Fermi/Eyges moments " + c.refusal))
                    << result.log;
                expectNoResultLeftBehind();
                continue;
            }
            ASSERT_EQ(result.exitCode, 0) << result.log;
            float largest = 0.0f;
            for (const float dose : resultDoses(name)) {
                EXPECT_TRUE(std::isfinite(dose)) << dose;
                largest = std::max(largest, dose);
            }
            EXPECT_GT(largest, 0.0f);
            std::filesystem::remove(work + "/result.pb");
            std::filesystem::remove(work + "/result.pb.bin");
        }
    }
}

// The sample machine's measured curves with every DoseScalingFactor replaced by the factor.
std::string writeScaledMachine(const TestFolder& folder, const std::string& name, const std::string& factor)
{
    folder.makeFolder(name + "/meas");
    const std::regex scaling("\"DoseScalingFactor\": *[-+.0-9eE]+");
    for (const auto& curve : std::filesystem::directory_iterator(sampleDataFiles().iddLocation + "/meas")) {
        folder.writeFile(name + "/meas/" + curve.path().filename().string(),
                         std::regex_replace(readFile(curve.path()), scaling, "\"DoseScalingFactor\": " + factor));
    }
    return folder / name;
}

// Every floating-point number of the message and of its sub-messages, repeated ones included.
void collectNumbers(const google::protobuf::Message& message, std::vector<double>& numbers)
{
    const google::protobuf::Reflection& reflection = *message.GetReflection();
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    reflection.ListFields(message, &fields);
    for (const google::protobuf::FieldDescriptor* field : fields) {
        const int count = field->is_repeated() ? reflection.FieldSize(message, field) : 1;
        for (int i = 0; i < count; ++i) {
            switch (field->cpp_type()) {
            case google::protobuf::FieldDescriptor::CPPTYPE_DOUBLE:
                numbers.push_back(field->is_repeated() ? reflection.GetRepeatedDouble(message, field, i)
                                                       : reflection.GetDouble(message, field));
                break;
            case google::protobuf::FieldDescriptor::CPPTYPE_FLOAT:
                numbers.push_back(field->is_repeated() ? reflection.GetRepeatedFloat(message, field, i)
                                                       : reflection.GetFloat(message, field));
                break;
            case google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE:
                collectNumbers(field->is_repeated() ? reflection.GetRepeatedMessage(message, field, i)
                                                    : reflection.GetMessage(message, field),
                               numbers);
                break;
            default:
                break;
            }
        }
    }
}

// No name ends with 0 while its result or spot-dose file holds an infinity or an undefined
// number: requests that pass validation but push the numbers to their ends (curves scaled far
// beyond any machine's, the largest spot intensities, extreme air-scattering energies) either
// give finite numbers or fail the run, each with the exit code and FATAL line of the check that
// stops it. Curves calibrated beyond 1e30 are refused as they are read, before any dose; below, a
// spot's dose in a voxel of at least 0.001 mm stays within single precision (the spot-dose file's
// own check for it is met only behind that bound, FileWriterTest), while the weighted sum of a beam
// dose reaches beyond it and is refused.
TEST_F(ProgramResultsTest, NoSuccessHoldsANumberThatIsNotFinite)
{
    // Curves read as they are, just below the largest calibrated dose taken, and far beyond it.
    const std::string largestCurves = writeScaledMachine(folder, "largest", "1e26");
    const std::string hugeCurves = writeScaledMachine(folder, "huge", "1e40");
    const std::string hugerCurves = writeScaledMachine(folder, "huger", "1e300");
    const std::string curvesRefused = "Calculation failed (error): Error validating JSON Integral Depth Dose file";
    const std::string beamDoseBeyond =
        "Calculation failed (error): Beam dose cannot be written in single precision: the weighted sum of the spot "
        "doses in a voxel exceeds the largest single-precision number or is not a number.";
    const std::string energyBeyondTheTable =
        "Calculation failed (logic error): ICRU_CsdaRange::getCsdaRange - energy outside the table";
    struct Run {
        std::string name;
        std::unique_ptr<google::protobuf::Message> request;
        int exitCode;
        std::string fatalLine;  // empty for a success
    };
    std::vector<Run> runs;
    const auto add = [&runs](const std::vector<std::string>& names, const google::protobuf::Message& request,
                             int exitCode, const std::string& fatalLine) {
        for (const std::string& name : names) {
            std::unique_ptr<google::protobuf::Message> copy(request.New());
            copy->CopyFrom(request);
            runs.push_back({name, std::move(copy), exitCode, fatalLine});
        }
    };
    for (const std::string& curves : {largestCurves, hugeCurves, hugerCurves}) {
        const int exitCode = curves == largestCurves ? 0 : 6;
        const std::string fatalLine = curves == largestCurves ? "" : curvesRefused;
        auto dose = phantom::doseRequest(phantom::Kind::Water, {{0, 115.7, false}}, {0.0, 6.0}, 0);
        dose.mutable_protontreatmentmachines(0)->set_iddlocation(curves);
        add(DOSE_NAMES, dose, exitCode, fatalLine);
        auto bragg = phantom::braggPeakRequest(phantom::Kind::Water, {{0, 115.7, false}}, {0.0}, {10.0});
        bragg.mutable_protontreatmentmachines(0)->set_iddlocation(curves);
        add({"BraggPeakPositionForEnergyAlgorithm"}, bragg, exitCode, fatalLine);
        auto energy = phantom::energyRequest(phantom::Kind::Water, {{0.0, -50.0, 0.0}});
        energy.mutable_protontreatmentmachines(0)->set_iddlocation(curves);
        add({"EnergyForBraggPeakPositionAlgorithm"}, energy, exitCode, fatalLine);
    }
    // Overlapping spots of the largest intensity: each spot's weight and doses fit single precision,
    // the beam dose sums beyond it.
    auto heaviest = phantom::doseRequest(phantom::Kind::Water, {{0, 115.7, false}}, {0.0, 1.0, 2.0}, 0);
    for (auto& spot : *heaviest.mutable_ionradiationset()->mutable_ionbeams(0)->mutable_controlpoints(0)
                           ->mutable_scanspotpositions())
        spot.set_spotintensity(std::numeric_limits<float>::max());
    add(SPOT_DOSE_NAMES, heaviest, 0, "");
    add({"ProtonPencilBeamAlgorithmAsBeamDose", "ProtonPencilBeamAlignedAlgorithmAsBeamDose"}, heaviest, 6,
        beamDoseBeyond);
    // The smallest and the largest energies: 0 for the one, beyond the water table for the other.
    auto air = validAirScatteringRequest(sampleDataFiles());
    air.mutable_energiesanddistances(0)->set_energy(1e-300);
    air.mutable_energiesanddistances(0)->add_distances(0.0);
    air.mutable_energiesanddistances(0)->add_distances(1e6);
    add({"AirScatteringAlgorithm"}, air, 0, "");
    auto* strongest = air.add_energiesanddistances();
    *strongest = air.energiesanddistances(0);
    strongest->set_energy(1e300);
    add({"AirScatteringAlgorithm"}, air, 6, energyBeyondTheTable);

    for (const Run& run : runs) {
        SCOPED_TRACE(run.name + ": " + run.request->ShortDebugString().substr(0, 200));
        writeRequest(*run.request);
        const ProgramRun result = this->run({run.name, work, "request.bin", "result.pb"});
        ASSERT_EQ(result.exitCode, run.exitCode) << result.log;
        if (run.exitCode != 0) {
            EXPECT_TRUE(result.logged("FATAL", run.fatalLine)) << result.log;
            EXPECT_FALSE(std::filesystem::exists(work + "/result.pb"));
            continue;
        }
        const std::string& name = run.name;
        std::vector<double> numbers;
        const google::protobuf::Descriptor* resultType =
            google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
                "Tavmir.Halvorn.Contract.DataContractsNative." +
                std::string(name == "AirScatteringAlgorithm"                    ? "AirScatteringResult"
                            : name == "BraggPeakPositionForEnergyAlgorithm"   ? "BraggPeakPositionForEnergyResult"
                            : name == "EnergyForBraggPeakPositionAlgorithm"   ? "EnergyForBraggPeakPositionResult"
                            : name.find("BeamDose") != std::string::npos      ? "ProtonBeamDoses"
                                                                              : "ProtonSpotDoses"));
        ASSERT_NE(resultType, nullptr);
        std::unique_ptr<google::protobuf::Message> message(
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(resultType)->New());
        ASSERT_TRUE(message->ParseFromString(readFile(work + "/result.pb")));
        collectNumbers(*message, numbers);
        if (std::find(SPOT_DOSE_NAMES.begin(), SPOT_DOSE_NAMES.end(), name) != SPOT_DOSE_NAMES.end()) {
            for (const SpotRecord& record : readSpotDoseFile(work + "/result.pb.bin").records) {
                numbers.push_back(record.weight);
                for (const auto& entry : record.entries)
                    numbers.push_back(entry.second);
            }
        }
        EXPECT_FALSE(numbers.empty());
        EXPECT_TRUE(std::all_of(numbers.begin(), numbers.end(), [](double number) { return std::isfinite(number); }));
        std::filesystem::remove(work + "/result.pb");
        std::filesystem::remove(work + "/result.pb.bin");
    }
}

}  // namespace
