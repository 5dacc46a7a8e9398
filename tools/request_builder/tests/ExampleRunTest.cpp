// The example calculation in small: the request builder writes one small request of each kind
// (4 mm voxels, one spot at level 0 for the dose names), and each of the eight algorithm names
// runs its request through the program as the calling service would start it.
#include "tools/request_builder/ProcessLauncher.h"
#include "tools/request_builder/ResultSummary.h"

#include "ProtonPencilBeam/tests/TestFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using process_launcher::launch;

TEST(ExampleRun, EveryAlgorithmNameRunsItsSmallExampleRequest)
{
    TestFolder folder;
    // The builder writes every request into this folder, and each run is given it as its working
    // directory.
    const std::string work = folder.makeFolder("work");
    const std::vector<std::vector<std::string>> builds = {
        {"dose", "dose.req", "--voxel", "4", "--single-spot", "--level", "0"},
        {"bragg", "bragg.req", "--voxel", "4", "--layers", "2"},
        {"energy", "energy.req", "--voxel", "4"},
        {"air", "air.req"},
    };
    for (const auto& build : builds) {
        // With the executable first, the mode is at index 1 and the request file name at index 2,
        // which is the entry given the folder prefix below.
        std::vector<std::string> command = {REQUEST_BUILDER_EXECUTABLE};
        command.insert(command.end(), build.begin(), build.end());
        command[2] = work + "/" + command[2];
        const auto built = launch(command, folder / "build.log");
        // `ASSERT` stops the test at the first failed build, since the runs below need every
        // request; the build log is shown to explain the failure.
        ASSERT_EQ(built.exitCode, 0) << build[0] << ": " << readFile(folder / "build.log");
    }

    struct Case {
        const char* algorithm;
        const char* request;
    };
    // The five dose algorithm names all read the same single-spot request; each of the other three
    // reads its own kind.
    const std::vector<Case> cases = {
        {"ProtonPencilBeamAlgorithm", "dose.req"},
        {"ProtonPencilBeamAlgorithmAsSpotDose", "dose.req"},
        {"ProtonPencilBeamAlgorithmAsBeamDose", "dose.req"},
        {"ProtonPencilBeamAlignedAlgorithmAsSpotDose", "dose.req"},
        {"ProtonPencilBeamAlignedAlgorithmAsBeamDose", "dose.req"},
        {"BraggPeakPositionForEnergyAlgorithm", "bragg.req"},
        {"EnergyForBraggPeakPositionAlgorithm", "energy.req"},
        {"AirScatteringAlgorithm", "air.req"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        // Each algorithm writes its own result file, so one run never overwrites another run's
        // result before it is summarised.
        const std::string result = std::string(c.algorithm) + ".pb";
        const std::string logFile = folder / (std::string(c.algorithm) + ".log");
        const auto run = launch({PROTON_PENCIL_BEAM_EXECUTABLE, c.algorithm, work, c.request, result}, logFile);
        const std::string log = readFile(logFile);
        // The signal is checked as well as the exit code, because a child ended by a signal
        // reports an exit code of -1 rather than 0.
        EXPECT_EQ(run.signal, 0) << log;
        EXPECT_EQ(run.exitCode, 0) << log;

        // The record carries what the launch measured plus the file names, and `summarizeRun`
        // reads the request and result from the working directory.
        result_summary::RunRecord record;
        record.algorithm = c.algorithm;
        record.workingDirectory = work;
        record.requestFile = c.request;
        record.resultFile = result;
        record.exitCode = run.exitCode;
        record.signal = run.signal;
        record.seconds = run.seconds;
        record.log = log;
        const auto summary = result_summary::summarizeRun(record);
        // A false `ok` means the summary found the result missing or at odds with itself; its text
        // says why.
        EXPECT_TRUE(summary.ok) << summary.text;
    }
}

}  // namespace
