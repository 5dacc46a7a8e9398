// The program run as a subprocess, as the calling service runs it: exit codes, FATAL lines and
// the files a failed run leaves behind. The program is a copy in a temporary folder with a
// "logger.config" beside it that sends every line to the default log file.
#include "ProtonPencilBeam/ContractMessages.h"
#include "TestFolder.h"
#include "ValidRequests.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

struct ProgramRun {
    int exitCode;
    std::string log;

    bool logged(const std::string& level, const std::string& message) const
    {
        return log.find(level + " ExecutableLibrary - " + message + "\n") != std::string::npos;
    }
};

class ProgramTest : public ::testing::Test {
protected:
    ProgramTest()
    {
        const std::string bin = folder.makeFolder("bin");
        program = bin + "/ProtonPencilBeam";
        std::filesystem::copy_file(PROTON_PENCIL_BEAM_EXECUTABLE, program);
        folder.writeFile("bin/logger.config", "logger=TRACE\nlogeventhandler=filelogeventhandler\n");
        work = folder.makeFolder("work");
    }

    // Runs the program with the arguments (the program name excluded) and collects its log; a
    // limit above 0 caps the program's address space, in bytes.
    ProgramRun run(const std::vector<std::string>& arguments, rlim_t addressSpaceLimit = 0) const
    {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const rlimit limit{addressSpaceLimit, addressSpaceLimit};
            if (addressSpaceLimit == 0 || setrlimit(RLIMIT_AS, &limit) == 0) {
                execv(program.c_str(), argv.data());
            }
            _exit(127);
        }
        if (pid < 0) {
            ADD_FAILURE() << "cannot start " << program;
            return {-1, ""};
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << "the program did not exit normally, status " << status;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                readFile(program + "." + std::to_string(pid) + ".log")};
    }

    std::string writeRequest(const google::protobuf::Message& request) const
    {
        return folder.writeFile("work/request.bin", request.SerializeAsString());
    }

    // Only the request file may stand in the working folder after a run that wrote no result.
    void expectNoResultLeftBehind() const
    {
        for (const auto& entry : std::filesystem::directory_iterator(work)) {
            EXPECT_EQ(entry.path().filename(), "request.bin") << "left behind: " << entry.path();
        }
    }

    TestFolder folder;
    std::string program;
    std::string work;
};

const std::vector<std::string> ALGORITHM_NAMES = {
    "ProtonPencilBeamAlgorithm",          "ProtonPencilBeamAlgorithmAsSpotDose",
    "ProtonPencilBeamAlgorithmAsBeamDose", "ProtonPencilBeamAlignedAlgorithmAsSpotDose",
    "ProtonPencilBeamAlignedAlgorithmAsBeamDose", "BraggPeakPositionForEnergyAlgorithm",
    "EnergyForBraggPeakPositionAlgorithm", "AirScatteringAlgorithm",
};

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
    }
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

TEST_F(ProgramTest, AValidRequestEndsWithSixUntilItsCalculationExists)
{
    const RequestFiles files(folder);
    struct Case {
        std::string name;
        std::string request;
        std::string calculation;
    };
    const std::string pencilBeam = validPencilBeamRequest(files).SerializeAsString();
    const std::vector<Case> cases = {
        {"ProtonPencilBeamAlgorithm", pencilBeam, "Spot-dose"},
        {"ProtonPencilBeamAlgorithmAsSpotDose", pencilBeam, "Spot-dose"},
        {"ProtonPencilBeamAlignedAlgorithmAsSpotDose", pencilBeam, "Spot-dose"},
        {"ProtonPencilBeamAlgorithmAsBeamDose", pencilBeam, "Beam-dose"},
        {"ProtonPencilBeamAlignedAlgorithmAsBeamDose", pencilBeam, "Beam-dose"},
        {"BraggPeakPositionForEnergyAlgorithm", validBraggPeakRequest(files).SerializeAsString(),
         "Bragg-peak-position"},
        {"EnergyForBraggPeakPositionAlgorithm", validEnergyRequest(files).SerializeAsString(),
         "Energy-for-Bragg-peak-position"},
        {"AirScatteringAlgorithm", validAirScatteringRequest(files).SerializeAsString(), "Air-scattering"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        folder.writeFile("work/request.bin", test.request);
        const ProgramRun result = run({test.name, work, "request.bin", "result.bin"});
        EXPECT_EQ(result.exitCode, 6);
        EXPECT_TRUE(result.logged("FATAL", "Calculation failed (error): " + test.calculation +
                                               " calculation is not available yet."))
            << result.log;
        expectNoResultLeftBehind();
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
    const ProgramRun small = run({"AirScatteringAlgorithm", work, "empty.bin", "result.bin"}, addressSpace);
    EXPECT_EQ(small.exitCode, 9);

    const ProgramRun large = run({"AirScatteringAlgorithm", work, "request.bin", "result.bin"}, addressSpace);
    EXPECT_EQ(large.exitCode, 6);
    EXPECT_TRUE(large.logged("FATAL", "Calculation failed (error): std::bad_alloc")) << large.log;
    EXPECT_TRUE(large.logged("INFO", "Done with dose calculation."));
    std::filesystem::remove(folder / "work/empty.bin");
    expectNoResultLeftBehind();
}

}  // namespace
