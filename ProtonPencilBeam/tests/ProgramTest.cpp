// The program run as a subprocess, as the calling service runs it: exit codes, FATAL lines and
// the files a failed run leaves behind.
#include "ProtonPencilBeam/ContractMessages.h"
#include "PhantomRequests.h"
#include "ProgramFixture.h"
#include "SampleDoseRequests.h"
#include "SpotDoseFile.h"
#include "platform/EscapedText.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

class ProgramTest : public ProgramFixture {
protected:
    // Every dose of a successful run of the algorithm: the spot-dose file's entries, or the beam dose.
    std::vector<float> resultDoses(const std::string& algorithm) const
    {
        std::vector<float> doses;
        if (algorithm.find("BeamDose") == std::string::npos) {
            for (const SpotRecord& record : readSpotDoseFile(work + "/result.pb.bin").records)
                for (const auto& entry : record.entries)
                    doses.push_back(entry.second);
        } else {
            const auto beamDoses = readResult<contract::ProtonBeamDoses>();
            const auto& values = beamDoses.relativebeamdoses().relativebeamdosevalues().value();
            doses.assign(values.begin(), values.end());
        }
        return doses;
    }

    // The spot-dose request of the stop tests: two energy layers of 121 spots, whose spot-dose file
    // holds far more than a pipe; the run's arguments.
    std::vector<std::string> writeStopRequest() const
    {
        std::vector<double> spotXs;
        for (double x = -30.0; x <= 30.0; x += 0.5)
            spotXs.push_back(x);
        writeRequest(phantom::doseRequest(phantom::Kind::Water, {{0, 115.7, false}, {1, 94.7, false}}, spotXs, 0));
        return {"ProtonPencilBeamAlgorithmAsSpotDose", work, "request.bin", "result.pb"};
    }

    // A run that the signal stopped: exit code 10 with the FATAL line that names the signal and
    // the run's last line, the earlier result "earlier result" as it was, and nothing else left
    // but the request and the spot-dose file, if the run came as far as to make it.
    void expectStopped(const ProgramRun& result, const std::string& signalName) const
    {
        EXPECT_EQ(result.exitCode, 10) << result.log;
        EXPECT_TRUE(result.logged("FATAL", "Calculation stopped by signal " + signalName + ".")) << result.log;
        EXPECT_TRUE(result.logged("INFO", "Done with dose calculation."));
        EXPECT_EQ(readFile(work + "/result.pb"), "earlier result");
        std::vector<std::string> entries{"result.pb.bin"};
        for (const auto& entry : std::filesystem::directory_iterator(work))
            if (entry.path().filename() != "result.pb.bin")
                entries.push_back(entry.path().filename().string());
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (std::vector<std::string>{"request.bin", "result.pb", "result.pb.bin"}));
    }

    // A run of a table of cases that is either computed (fatal empty: exit 0, its results removed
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

// The names that compute spot doses.
const std::vector<std::string> DOSE_NAMES(ALGORITHM_NAMES.begin(), ALGORITHM_NAMES.begin() + 5);

TEST_F(ProgramTest, WrongArgumentCountEndsWithOneAfterTheArgumentLines)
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

TEST_F(ProgramTest, PathLengthsAreTestedBeforeTheDirectoryExists)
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

TEST_F(ProgramTest, RequestFilesThatCannotBeOpenedOrParsed)
{
    const ProgramRun missing = run({"AirScatteringAlgorithm", work, "request.bin", "result.bin"});
    EXPECT_EQ(missing.exitCode, 8);
    EXPECT_TRUE(missing.logged("FATAL", "Could not open request file."));

    folder.makeFolder("work/a-folder");
    const ProgramRun aFolder = run({"AirScatteringAlgorithm", work, "a-folder", "result.bin"});
    EXPECT_EQ(aFolder.exitCode, 8);
    EXPECT_TRUE(aFolder.logged("FATAL", "Could not open request file."));
    std::filesystem::remove(folder / "work/a-folder");

    // Cut inside the last field.
    const RequestFiles files(folder);
    const std::string bytes = validAirScatteringRequest(files).SerializeAsString();
    folder.writeFile("work/request.bin", bytes.substr(0, bytes.size() - 2));
    const ProgramRun truncated = run({"AirScatteringAlgorithm", work, "request.bin", "result.bin"});
    EXPECT_EQ(truncated.exitCode, 4);
    EXPECT_TRUE(truncated.logged("FATAL", "Calculation request file could no be read."));
    expectNoResultLeftBehind();
}

// A request is read whole or refused: a file cut short and filled up with zeros (as after a crash)
// parsed as a shorter message, and zeros up to beyond the byte limit passed it. An air-scattering
// request of four entries whose last entry is zeroed computed three.
TEST_F(ProgramTest, ARequestFileIsReadWholeOrRefusedOnEveryName)
{
    auto fourEntries = validAirScatteringRequest(sampleDataFiles());
    for (int id = 1; id < 4; ++id)
        *fourEntries.add_energiesanddistances() = fourEntries.energiesanddistances(0);
    const std::string whole = fourEntries.SerializeAsString();
    fourEntries.mutable_energiesanddistances()->RemoveLast();
    const std::size_t threeEntries = fourEntries.ByteSizeLong();
    folder.writeFile("work/zeroed.bin", whole.substr(0, threeEntries) + std::string(whole.size() - threeEntries, '\0'));
    const ProgramRun zeroed = run({"AirScatteringAlgorithm", work, "zeroed.bin", "result.bin"});
    EXPECT_EQ(zeroed.exitCode, 4);
    EXPECT_TRUE(zeroed.logged("ERROR", "Could not read file 'zeroed.bin' (" + work +
                                           "/zeroed.bin): not a AirScatteringRequest in the wire encoding: it stops "
                                           "at byte " + std::to_string(threeEntries + 1) +
                                           ", before the end of the input"))
        << zeroed.log;
    std::filesystem::remove(work + "/zeroed.bin");

    // An empty message followed by zeros, which each validator refused; and zeros beyond the limit
    // (sparse: no room taken on the disk).
    folder.writeFile("work/request.bin", std::string(4, '\0'));
    folder.writeFile("work/padded.bin", "");
    std::filesystem::resize_file(work + "/padded.bin", 1000000100);
    for (const auto& name : ALGORITHM_NAMES) {
        for (const std::string request : {"request.bin", "padded.bin"}) {
            SCOPED_TRACE(name + ", " + request);
            const ProgramRun result = run({name, work, request, "result.bin"});
            EXPECT_EQ(result.exitCode, 4);
            EXPECT_TRUE(result.logged("FATAL", "Calculation request file could no be read.")) << result.log;
        }
    }
    std::filesystem::remove(work + "/padded.bin");
    expectNoResultLeftBehind();
}

// What reading whole cannot catch, as the documents tell the caller: the wire encoding has no end
// mark, so a request cut exactly after an entry is a shorter valid message, and two requests in one
// file are one message with the entries of both.
TEST_F(ProgramTest, ARequestCutBetweenEntriesOrTwoRequestsInOneFileParseAsOne)
{
    auto request = validAirScatteringRequest(sampleDataFiles());
    for (int id = 1; id < 4; ++id) {
        auto* entry = request.add_energiesanddistances();
        *entry = request.energiesanddistances(0);
        entry->set_id(id);
    }
    const std::string whole = request.SerializeAsString();
    request.mutable_energiesanddistances()->DeleteSubrange(1, 3);
    const std::string firstEntryOnly = whole.substr(0, request.ByteSizeLong());
    for (const auto& [bytes, entries] : {std::pair<std::string, int>{firstEntryOnly, 1}, {whole + whole, 8}}) {
        SCOPED_TRACE(entries);
        folder.writeFile("work/request.bin", bytes);
        const ProgramRun result = run({"AirScatteringAlgorithm", work, "request.bin", "result.pb"});
        ASSERT_EQ(result.exitCode, 0) << result.log;
        EXPECT_EQ(readResult<contract::AirScatteringResult>().idsandsigmas_size(), entries);
    }
}

// The wire encoding carries no message name: a request of another kind parses as far as its fields
// happen to fit. The documents' table of which kinds parse under which names, on this suite's
// requests over the sample data: 0 under its own names, 4 where it does not parse, 9 where it
// parses and validation refuses it. An air-scattering request's path is no nested message, so it
// parses under no other name.
TEST_F(ProgramTest, RequestsOfAnotherKindParseOrNotAsTheDocumentsSay)
{
    const RequestFiles files = sampleDataFiles();
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"dose", validPencilBeamRequest(files).SerializeAsString()},
        {"bragg", validBraggPeakRequest(files).SerializeAsString()},
        {"energy", validEnergyRequest(files).SerializeAsString()},
        {"air", validAirScatteringRequest(files).SerializeAsString()}};
    // Per request, the exit code under a dose name, the Bragg-peak, energy and air-scattering names.
    const std::map<std::string, std::vector<int>> expected = {
        {"dose", {0, 4, 9, 9}}, {"bragg", {4, 0, 9, 9}}, {"energy", {4, 4, 0, 9}}, {"air", {4, 4, 4, 0}}};
    const std::vector<std::string> names = {"ProtonPencilBeamAlgorithmAsBeamDose", "BraggPeakPositionForEnergyAlgorithm",
                                            "EnergyForBraggPeakPositionAlgorithm", "AirScatteringAlgorithm"};
    for (const auto& [kind, bytes] : requests) {
        folder.writeFile("work/request.bin", bytes);
        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(kind + " under " + names[i]);
            const ProgramRun result = run({names[i], work, "request.bin", "result.pb"});
            EXPECT_EQ(result.exitCode, expected.at(kind)[i]) << result.log;
        }
    }
}

TEST_F(ProgramTest, AnEmptyRequestIsRefusedByEachValidator)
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

// Each name calculates a valid request of its kind on the sample data and writes its result; the
// spot-dose names also leave the spot-dose file, named after the result file.
TEST_F(ProgramTest, AValidRequestIsCalculatedAndItsResultWritten)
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

// A range shifter id that names none of the machine's range shifters (here one that differs in case
// alone) is computed without a range shifter, and a second machine with the beam's machine id is
// never read: both as the request stands, each with one WARNING line, once per control point and
// once per beam, however many spots and calculations there are.
TEST_F(ProgramTest, ARequestThatMayNotSayWhatWasMeantIsWarnedOf)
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
TEST_F(ProgramTest, StringsFromTheRequestCannotForgeALogLine)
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
          "part of the request does not exist or isn't a file: " +
              forgedEscaped}},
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

TEST_F(ProgramTest, ANameThatMatchesNoAlgorithmRunsNothingAndSucceeds)
{
    for (const std::string name : {"protonPencilBeamAlgorithm", "AirScatteringAlgorithm ", ""}) {
        SCOPED_TRACE("'" + name + "'");
        const ProgramRun result = run({name, work, "request.bin", "result.bin"});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_FALSE(result.logged("FATAL", "Could not open request file."));
        EXPECT_TRUE(result.logged("DEBUG", "Result from calculation0"));
        EXPECT_TRUE(result.logged("INFO", "Done with dose calculation."));
    }
    EXPECT_TRUE(std::filesystem::is_empty(work));
}

TEST_F(ProgramTest, RunningOutOfMemoryWhileParsingIsAFailedCalculation)
{
    contract::AirScatteringRequest request;
    auto* entry = request.add_energiesanddistances();
    for (int i = 0; i < 4000000; ++i) {
        entry->add_distances(150.0);
    }
    writeRequest(request);
    folder.writeFile("work/empty.bin", "");
    constexpr rlim_t addressSpace = 40u << 20;

    // With the same limit an empty request gets as far as its validation.
    const ProgramRun small = run({"AirScatteringAlgorithm", work, "empty.bin", "result.bin"}, {addressSpace});
    EXPECT_EQ(small.exitCode, 9);

    const ProgramRun large = run({"AirScatteringAlgorithm", work, "request.bin", "result.bin"}, {addressSpace});
    EXPECT_EQ(large.exitCode, 6);
    EXPECT_TRUE(large.logged("FATAL", "Calculation failed (error): std::bad_alloc")) << large.log;
    EXPECT_TRUE(large.logged("INFO", "Done with dose calculation."));
    std::filesystem::remove(folder / "work/empty.bin");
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
TEST_F(ProgramTest, ABraggPeakDeeperThanTheHaloModelHoldsIsRefusedBeforeAnySpot)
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

// A spot's moments are carried soundly from any definition plane within 10000 mm of the isocenter
// and with any theta squared up to 0.01 (rad^2), on both axes: every dose name ends with 0 and
// finite doses. Beyond, the request is refused before anything is computed. There planes 2e5 mm out
// (200 m of air, beyond the beam's range in air) ended the run in a contract check where a range
// shifter reached past the patient's surface, a plane of some 3.4e10 mm could end it there too, one
// of -1e308 mm wrote doses that were not a number as a success, and a theta squared of 1 through a
// range shifter 100 m upstream ended in a contract check.
TEST_F(ProgramTest, SpotMomentsUpToTheirBoundsGiveFiniteDosesOnEveryName)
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
TEST_F(ProgramTest, ARequestThatFailsBeforeItsFirstSpotLeavesTheEarlierRunsFilesAlone)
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
TEST_F(ProgramTest, ADoseGridBeyondTheCapIsRefusedBeforeTheResultIsMade)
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
TEST_F(ProgramTest, ARangeShifterThatReachesIntoThePatientIsRefusedBeforeAnySpot)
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
TEST_F(ProgramTest, ARangeShifterThatReachesIntoThePatientBesideTheSpotAxisIsRefused)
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
TEST_F(ProgramTest, ASpotThatCrossesKilometresOfAirIsRefusedBeforeTheSpotDoseFileIsOpened)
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
TEST_F(ProgramTest, APatientGridTooFineForTheAlignedGridIsRefusedBeforeAnySpot)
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

// The spot-dose file may be something other than a regular file: a character device that throws
// the records away, or a pipe into a reader that takes them as they come, in the order they are
// stored. Neither can be synced, and neither needs to be.
TEST_F(ProgramTest, ASpotDoseFileOnADeviceOrAPipeTakesTheRecordsAndTheRunSucceeds)
{
    writeRequest(phantom::doseRequest(phantom::Kind::Water, {{0, 115.7, false}, {1, 94.7, false}},
                                      {-6.0, 0.0, 6.0, 40.0}, 0));
    const std::string spotDoses = work + "/result.pb.bin";
    const ProgramRun regular =
        run({"ProtonPencilBeamAlgorithmAsSpotDose", work, "request.bin", "result.pb"}, {0, 1});
    ASSERT_EQ(regular.exitCode, 0) << regular.log;
    const std::string regularBytes = readFile(spotDoses);
    std::filesystem::remove(spotDoses);

    std::filesystem::create_symlink("/dev/null", spotDoses);
    for (const std::string& name : SPOT_DOSE_NAMES) {
        SCOPED_TRACE(name + " into /dev/null");
        const ProgramRun result = run({name, work, "request.bin", "result.pb"});
        EXPECT_EQ(result.exitCode, 0) << result.log;
        EXPECT_FALSE(readFile(work + "/result.pb").empty());
        std::filesystem::remove(work + "/result.pb");
    }
    std::filesystem::remove(spotDoses);

    ASSERT_EQ(::mkfifo(spotDoses.c_str(), 0600), 0);
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads into a pipe");
        std::string received;
        std::thread reader([&] { received = readFile(spotDoses); });
        const ProgramRun result =
            run({"ProtonPencilBeamAlgorithmAsSpotDose", work, "request.bin", "result.pb"}, {0, threads});
        reader.join();
        EXPECT_EQ(result.exitCode, 0) << result.log;
        if (threads == 1) {
            EXPECT_EQ(received, regularBytes);
        } else {
            folder.writeFile("received.bin", received);
            folder.writeFile("regular.bin", regularBytes);
            auto records = readSpotDoseFile(folder / "received.bin").records;
            auto expected = readSpotDoseFile(folder / "regular.bin").records;
            std::sort(records.begin(), records.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(records, expected);
        }
        std::filesystem::remove(work + "/result.pb");
    }
}

// A reader that goes away early: the next write fails, the run ends with the failed write's
// reason in the log and exit code 6, not by the SIGPIPE the system raises (the fixture fails a
// run that ends by a signal), and no result names the spot doses.
TEST_F(ProgramTest, APipeWhoseReaderGoesAwayFailsTheRunWithoutASignal)
{
    writeRequest(phantom::doseRequest(phantom::Kind::Water, {{0, 115.7, false}, {1, 94.7, false}},
                                      {-6.0, 0.0, 6.0, 40.0}, 0));
    const std::string spotDoses = work + "/result.pb.bin";
    ASSERT_EQ(run({"ProtonPencilBeamAlgorithmAsSpotDose", work, "request.bin", "result.pb"}).exitCode, 0);
    // More than a pipe holds, so that the program still writes after the reader has gone.
    ASSERT_GT(std::filesystem::file_size(spotDoses), 256u * 1024);
    std::filesystem::remove(spotDoses);
    std::filesystem::remove(work + "/result.pb");

    ASSERT_EQ(::mkfifo(spotDoses.c_str(), 0600), 0);
    for (const std::string& name : SPOT_DOSE_NAMES) {
        SCOPED_TRACE(name);
        std::thread reader([&] {
            const int pipe = ::open(spotDoses.c_str(), O_RDONLY);
            char count[4];
            EXPECT_EQ(::read(pipe, count, sizeof count), 4);
            ::close(pipe);
        });
        const ProgramRun result = runFailing(name, "Calculation failed (logic error): Filestream is bad");
        reader.join();
        EXPECT_TRUE(result.logged("ERROR", "Could not write file 'result.pb.bin' (" + spotDoses + "): Broken pipe"))
            << result.log;
    }
}

// The signal mask (SigBlk) or the ignored signals (SigIgn) of a thread or a process, from its
// status file in /proc.
std::uint64_t signalSet(const std::string& statusFile, const std::string& field)
{
    std::istringstream lines(readFile(statusFile));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    ADD_FAILURE() << "no " << field << " in " << statusFile;
    return 0;
}

bool holds(std::uint64_t set, int signalNumber)
{
    return (set >> (signalNumber - 1) & 1u) != 0;
}

// A caller's timeout sends SIGTERM (Ctrl-C SIGINT, a closed session SIGHUP, Ctrl-\ SIGQUIT, a
// batch system's warning SIGUSR1): the run died of it, with its temporary result
// file left in the caller's folder and RESULT.bin cut inside a record. Now it stops in any phase:
// the spot loop after the spots under way, a phase without spots (here the wait for the spot-dose
// pipe's reader) within about a second; a FATAL line names the signal, the exit code is 10, an
// earlier RESULT stays as it was, RESULT.bin holds whole records, and nothing else is left.
TEST_F(ProgramTest, AStopSignalEndsTheRunInAnyPhaseWithCodeTenAndLeavesNoFile)
{
    const std::vector<std::string> arguments = writeStopRequest();
    const std::string spotDoses = work + "/result.pb.bin";
    for (const auto& [signalNumber, signalName] :
         {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"},
          std::pair{SIGQUIT, "SIGQUIT"}, std::pair{SIGUSR1, "SIGUSR1"}}) {
        SCOPED_TRACE(signalName);
        folder.writeFile("work/result.pb", "earlier result");
        std::filesystem::remove(spotDoses);

        // In the spot loop, on one thread: once records are being written.
        const StartedRun inLoop = start(arguments, {0, 1});
        int status = 0;
        while (waitpid(inLoop.pid, &status, WNOHANG) == 0 &&
               (!std::filesystem::exists(spotDoses) || std::filesystem::file_size(spotDoses) <= 4))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::kill(inLoop.pid, signalNumber);
        expectStopped(finish(inLoop, std::chrono::seconds(60)), signalName);
        SpotDoseFile file;
        EXPECT_NO_THROW(file = readSpotDoseFile(spotDoses));
        EXPECT_GE(file.records.size(), 1u);
        EXPECT_LT(file.records.size(), 242u);

        // Before the first spot, where no spot loop looks at the signal: the spot-dose file is a
        // pipe that no reader opens.
        std::filesystem::remove(spotDoses);
        ASSERT_EQ(::mkfifo(spotDoses.c_str(), 0600), 0);
        const StartedRun waiting = start(arguments);
        // Once started: SIGPIPE and SIGXFSZ ignored, and SIGTERM and SIGINT blocked in every
        // thread but the one that waits for them (a waiting thread's mask leaves them out).
        const std::string process = "/proc/" + std::to_string(waiting.pid);
        const auto signalsSetUp = [&] {
            const std::uint64_t ignored = signalSet(process + "/status", "SigIgn");
            int threads = 0;
            int taking = 0;
            for (const auto& thread : std::filesystem::directory_iterator(process + "/task")) {
                const std::uint64_t blocked = signalSet(thread.path().string() + "/status", "SigBlk");
                ++threads;
                taking += holds(blocked, SIGTERM) || holds(blocked, SIGINT) ? 0 : 1;
            }
            return holds(ignored, SIGPIPE) && holds(ignored, SIGXFSZ) && threads >= 2 && taking == 1;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!signalsSetUp() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(signalsSetUp());
        // Well into the run: reading the data, or waiting for the pipe's reader.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(waiting.pid, signalNumber);
        expectStopped(finish(waiting, std::chrono::seconds(60)), signalName);
        EXPECT_TRUE(std::filesystem::is_fifo(spotDoses));
    }
}

// Waits until the pipe behind the read end takes no more (more than half its capacity queued, and
// nothing added for half a second): whoever writes into it waits in write() until it is read.
// False when that does not come within 20 s.
bool waitUntilFull(int readEnd)
{
    const int capacity = ::fcntl(readEnd, F_GETPIPE_SZ);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int queued = -1, before = -2; std::chrono::steady_clock::now() < deadline;) {
        before = queued;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (::ioctl(readEnd, FIONREAD, &queued) != 0)
            return false;
        if (queued == before && queued > capacity / 2)
            return true;
    }
    return false;
}

// The reader of RESULT.bin takes the spot count and reads no more: the worker that writes the
// next record waits in write() for as long as the reader stalls, the others wait to record behind
// it, and the spot loop never ends by itself. A stop signal ends the run all the same, two seconds
// after it at the latest, on one thread or on eight. When the reader goes away after the signal,
// the failed write that follows ends the run by itself: as stopped, not as a failed calculation,
// with the write's reason in an ERROR line.
TEST_F(ProgramTest, AStopSignalEndsARunWhoseSpotDoseReaderStalls)
{
    const std::vector<std::string> arguments = writeStopRequest();
    const std::string spotDoses = work + "/result.pb.bin";
    ASSERT_EQ(::mkfifo(spotDoses.c_str(), 0600), 0);
    for (const int threads : {1, 8}) {
        for (const bool readerGoes : {false, true}) {
            SCOPED_TRACE(std::to_string(threads) + (readerGoes ? " threads, the reader goes" : " threads"));
            folder.writeFile("work/result.pb", "earlier result");
            int pipe = -1;
            std::thread reader([&] {
                pipe = ::open(spotDoses.c_str(), O_RDONLY | O_CLOEXEC);
                char count[4];
                EXPECT_EQ(::read(pipe, count, sizeof count), 4);
            });
            const StartedRun started = start(arguments, {0, threads});
            reader.join();
            EXPECT_TRUE(waitUntilFull(pipe));
            ::kill(started.pid, SIGTERM);
            if (readerGoes) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                ::close(pipe);
            }
            const ProgramRun result = finish(started, std::chrono::seconds(20));
            if (!readerGoes)
                ::close(pipe);
            expectStopped(result, "SIGTERM");
            if (readerGoes) {
                EXPECT_TRUE(
                    result.logged("ERROR", "Could not write file 'result.pb.bin' (" + spotDoses + "): Broken pipe"))
                    << result.log;
            }
        }
    }
}

// At DEBUG the run logs lines for every spot. A standard output that nobody reads holds the
// thread that writes one there, with the logger's lock, and every thread that logs waits behind
// it. A stop signal ends the run all the same, and its last lines reach the log file.
TEST_F(ProgramTest, AStopSignalEndsARunWhoseConsoleLogStalls)
{
    const std::vector<std::string> arguments = writeStopRequest();
    folder.writeFile("bin/logger.config",
                     "logger=DEBUG\nlogeventhandler=consolelogeventhandler\nlogeventhandler=filelogeventhandler\n");
    folder.writeFile("work/result.pb", "earlier result");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(ends[1], F_SETPIPE_SZ, 16384), 0);
    RunOptions options;
    options.threads = 8;
    options.standardOutput = ends[1];
    const StartedRun started = start(arguments, options);
    ::close(ends[1]);
    EXPECT_TRUE(waitUntilFull(ends[0]));
    ::kill(started.pid, SIGTERM);
    const ProgramRun result = finish(started, std::chrono::seconds(20));
    ::close(ends[0]);
    expectStopped(result, "SIGTERM");
}

// A stop signal right after the start, while the static initialisation still fills its tables
// (some 30 ms before main begins), waits for main, held in the one thread there is, instead of
// ending the process without a word.
TEST_F(ProgramTest, AStopSignalRightAfterTheStartEndsTheRunWithCodeTen)
{
    const std::vector<std::string> arguments = writeStopRequest();
    folder.writeFile("work/result.pb", "earlier result");
    const std::filesystem::path executable = std::filesystem::canonical(program);
    const StartedRun started = start(arguments);
    const std::string process = "/proc/" + std::to_string(started.pid);
    // SIGTERM blocked before the watch began, which ignores SIGPIPE first.
    const auto heldBeforeMain = [&] {
        std::error_code error;
        if (std::filesystem::read_symlink(process + "/exe", error) != executable || error)
            return false;
        const std::string status = process + "/task/" + std::to_string(started.pid) + "/status";
        return holds(signalSet(status, "SigBlk"), SIGTERM) && !holds(signalSet(status, "SigIgn"), SIGPIPE);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool held = false;
    while (!(held = heldBeforeMain()) && std::chrono::steady_clock::now() < deadline) {
    }
    ::kill(started.pid, SIGTERM);
    EXPECT_TRUE(held) << "SIGTERM was not held before main";
    expectStopped(finish(started, std::chrono::seconds(60)), "SIGTERM");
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
TEST_F(ProgramTest, NoSuccessHoldsANumberThatIsNotFinite)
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
