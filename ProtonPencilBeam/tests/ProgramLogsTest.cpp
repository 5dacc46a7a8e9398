// The program run as a subprocess, as the calling service runs it: what its log says of a request
// that may not mean what it says, and of names it does not know; strings from outside that cannot
// forge a line.
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProgramFixture.h"
#include "SampleDoseRequests.h"
#include "platform/EscapedText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ProgramLogsTest = ProgramFixture;

// A range shifter id that names none of the machine's range shifters (here one that differs in case
// alone) is computed without a range shifter, and a second machine with the beam's machine id is
// never read: both as the request stands, each with one WARNING line, once per control point and
// once per beam, however many spots and calculations there are.
TEST_F(ProgramLogsTest, ARequestThatMayNotSayWhatWasMeantIsWarnedOf)
{
    const RequestFiles files = sampleDataFiles();
    const std::string unknownRangeShifter =
        "Control point 0 names the range shifter 'rs1', which treatment machine 'Gantry1' does not hold: the control "
        "point is computed without a range shifter.";
    const std::string repeatedMachine =
        "The request holds 2 treatment machines with the id 'Gantry1': the first of them is used.";
    auto dose = validPencilBeamRequest(files);
    auto& controlPoint = *dose.mutable_ionradiationset()->mutable_ionbeams(0)->mutable_controlpoints(0);
    controlPoint.set_rangeshifterid("rs1");
    *controlPoint.add_scanspotpositions() = controlPoint.scanspotpositions(0);
    *dose.add_protontreatmentmachines() = dose.protontreatmentmachines(0);
    auto bragg = validBraggPeakRequest(files);
    bragg.mutable_ionbeam()->mutable_controlpoints(0)->set_rangeshifterid("rs1");
    auto energy = validEnergyRequest(files);
    *energy.add_protontreatmentmachines() = energy.protontreatmentmachines(0);
    struct Case {
        std::string algorithm;
        const google::protobuf::Message& request;
        std::string loggerName;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"ProtonPencilBeamAlgorithmAsSpotDose", dose, "ProtonSpotCalculator", {repeatedMachine, unknownRangeShifter}},
        {"ProtonPencilBeamAlignedAlgorithmAsBeamDose", dose, "ProtonSpotCalculator",
         {repeatedMachine, unknownRangeShifter}},
        {"BraggPeakPositionForEnergyAlgorithm", bragg, "BraggPeakPositionForEnergyCalculator", {unknownRangeShifter}},
        {"EnergyForBraggPeakPositionAlgorithm", energy, "EnergyForBraggPeakPositionCalculator", {repeatedMachine}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        const ProgramRun result = runRequest(c.algorithm, c.request);
        std::istringstream log(result.log);
        std::size_t lines = 0;
        for (std::string line; std::getline(log, line);)
            lines += line.rfind("WARN ", 0) == 0 || line.find(" WARN ") != std::string::npos;
        EXPECT_EQ(lines, c.warnings.size()) << result.log;
        for (const std::string& warning : c.warnings)
            EXPECT_TRUE(result.logged("WARN", warning, c.loggerName)) << result.log;
    }
}

// Strings from the request and the command line reach the log escaped: an id, a path or a file
// name cannot start a line of its own (a FATAL line in the log of a run that succeeds), nor write
// a control character or a malformed UTF-8 byte, raw, into the log or onto a terminal.
TEST_F(ProgramLogsTest, StringsFromTheRequestCannotForgeALogLine)
{
    const RequestFiles files = sampleDataFiles();
    const std::string forged =
        "x\n20240101:000000 FATAL ExecutableLibrary - Calculation failed (validation error): forged";
    const std::string forgedEscaped =
        "x\\n20240101:000000 FATAL ExecutableLibrary - Calculation failed (validation error): forged";
    const std::string terminal = "\x1b[2J\x1b]0;t\x07\r\xff\\n";
    const std::string terminalEscaped = "\\x1b[2J\\x1b]0;t\\x07\\r\\xff\\\\n";

    auto unknownRangeShifter = validPencilBeamRequest(files);
    unknownRangeShifter.mutable_ionradiationset()->mutable_ionbeams(0)->mutable_controlpoints(0)->set_rangeshifterid(
        forged);
    auto repeatedMachine = validEnergyRequest(files);
    repeatedMachine.mutable_protontreatmentmachines(0)->set_treatmentmachineid(terminal);
    *repeatedMachine.add_protontreatmentmachines() = repeatedMachine.protontreatmentmachines(0);
    repeatedMachine.mutable_ionbeam()->set_treatmentmachineid(terminal);
    auto missingDensity = validBraggPeakRequest(files);
    missingDensity.mutable_patientmaterialmodel()->mutable_materialtable()->set_densitytomaterialreference(forged);
    auto missingMaterials = validAirScatteringRequest(files);
    missingMaterials.set_materialdatalocation(terminal);
    auto missingIndices = validPencilBeamRequest(files);
    auto* indices = missingIndices.mutable_patientmaterialmodel()
                        ->mutable_discretepatientmaterialmodel()
                        ->mutable_continuousmediaindices();
    indices->clear_value();
    indices->set_reference(forged);

    struct Case {
        std::string what;
        std::string algorithm;
        const google::protobuf::Message& request;
        std::string requestName;  // on the command line
        int exitCode;
        std::vector<std::string> lines;  // after the time stamp
    };
    const std::string indicesFailure = "Could not open file '" + forgedEscaped + "' (" + work + "/" + forgedEscaped +
                                       "): No such file or directory";
    const std::vector<Case> cases = {
        {"an unknown range shifter id", "ProtonPencilBeamAlgorithmAsSpotDose", unknownRangeShifter, "request.bin", 0,
         {"WARN ProtonSpotCalculator - Control point 0 names the range shifter '" + forgedEscaped +
          "', which treatment machine 'Gantry1' does not hold: the control point is computed without a range "
          "shifter."}},
        {"a repeated machine id", "EnergyForBraggPeakPositionAlgorithm", repeatedMachine, "request.bin", 0,
         {"WARN EnergyForBraggPeakPositionCalculator - The request holds 2 treatment machines with the id '" +
          terminalEscaped + "': the first of them is used."}},
        {"a density reference that names no file", "BraggPeakPositionForEnergyAlgorithm", missingDensity,
         "request.bin", 9,
         {"ERROR ExecutableLibrary - Could not open file '" + forgedEscaped + "' (" + work + "/" + forgedEscaped +
              "): No such file or directory",
          "FATAL ExecutableLibrary - Calculation failed (validation error): The density to material reference path "
          "part of the request does not exist or isn't a file: '" +
              forgedEscaped + "'"}},
        {"a material data location that names no folder", "AirScatteringAlgorithm", missingMaterials, "request.bin", 9,
         {"ERROR ExecutableLibrary - Could not open folder '" + terminalEscaped + "' (" + work + "/" +
          terminalEscaped + "): No such file or directory"}},
        {"an indices reference that names no file", "ProtonPencilBeamAlgorithmAsBeamDose", missingIndices,
         "request.bin", 6, {"ERROR ExecutableLibrary - " + indicesFailure}},
        {"a request file name", "AirScatteringAlgorithm", missingMaterials, forged, 8,
         {"DEBUG ExecutableLibrary - " + forgedEscaped, "DEBUG ExecutableLibrary - Request File Name      : " +
          forgedEscaped, "ERROR ExecutableLibrary - Could not open file '" + forgedEscaped + "' (" + work + "/" +
          forgedEscaped + "): No such file or directory"}},
    };
    const std::regex lineStart("\\d{8}:\\d{6} (TRACE|DEBUG|INFO|WARN|ERROR|FATAL) ");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeRequest(c.request);
        const ProgramRun result = run({c.algorithm, work, c.requestName, "result.pb"});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.log;
        std::istringstream log(result.log);
        std::size_t fatalLines = 0;
        std::vector<std::string> found(c.lines.size());
        for (std::string line; std::getline(log, line);) {
            std::smatch start;
            ASSERT_TRUE(std::regex_search(line, start, lineStart, std::regex_constants::match_continuous))
                << "a line of no logger: " << line;
            EXPECT_NE(line.rfind("20240101:000000 ", 0), 0u) << "forged: " << line;
            fatalLines += start[1] == "FATAL";
            // Apart from its backslashes, an escaped line is its own escaped form.
            std::string unescaped = line;
            unescaped.erase(std::remove(unescaped.begin(), unescaped.end(), '\\'), unescaped.end());
            EXPECT_EQ(platform::escapedText(unescaped), unescaped) << "a raw byte in: " << line;
            for (std::size_t i = 0; i < c.lines.size(); ++i)
                if (line.compare(start.position(1), std::string::npos, c.lines[i]) == 0)
                    found[i] = c.lines[i];
        }
        EXPECT_EQ(found, c.lines) << result.log;
        EXPECT_EQ(fatalLines, c.exitCode == 0 ? 0u : 1u) << result.log;
    }
}

// A name that matches none of the eight runs nothing and ends with 0, as callers may rely on; one
// WARN line, which the default level lets through, names it and says that no result comes.
TEST_F(ProgramLogsTest, ANameThatMatchesNoAlgorithmRunsNothingAndSucceedsWithAWarning)
{
    folder.writeFile("bin/logger.config", "logeventhandler=filelogeventhandler\n");
    const struct {
        std::string name;
        std::string quoted;
    } names[] = {
        {"protonPencilBeamAlgorithm", "'protonPencilBeamAlgorithm'"},
        {"AirScatteringAlgorithm ", "'AirScatteringAlgorithm '"},
        {"", "''"},
        {"Air'\nWARN x", "'Air\\'\\nWARN x'"},
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name.quoted);
        const ProgramRun result = run({name.name, work, "request.bin", "result.bin"});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_TRUE(result.logged("WARN", "Algorithm name " + name.quoted +
                                              " matches none of the eight: nothing is run and no result file is written."))
            << result.log;
        EXPECT_EQ(std::count(result.log.begin(), result.log.end(), '\n'), 1) << result.log;
    }
    EXPECT_TRUE(std::filesystem::is_empty(work));
}

}  // namespace
