// The lines that say which build ran which request, how far a dose run has got, and how it ended.
#include "ProtonPencilBeam/RunIdentity.h"
#include "ProtonPencilBeam/RunProgress.h"
#include "ProtonPencilBeam/SpotRecording.h"
#include "TestFolder.h"

#include "dose_calculation/proton_spot_base/SpotId.h"
#include "logging/LoggerRegistry.h"
#include "platform/EventLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

const RunFacts FACTS{"1.2.3 (commit 0123456789ab)", "Release", "AVX2", 8};

TEST(RunIdentity, NamesTheBuildTheMachineAndTheCommandLineWithOutsideTextEscaped)
{
    EXPECT_EQ(runIdentityLine(FACTS, "AirScatteringAlgorithm", "/tmp/run", "air.req", "air.pb"),
              "Version 1.2.3 (commit 0123456789ab), Release build, AVX2 voxel loop, 8 threads; algorithm "
              "'AirScatteringAlgorithm', WORKDIR '/tmp/run', REQUEST 'air.req', RESULT 'air.pb'.");
    // A newline in any argument must not start a line a caller would take for the program's.
    EXPECT_EQ(runIdentityLine({"1.2.3 (commit unknown)", "Debug", "plain", 1}, "Air\nScattering", "/tmp/a\\b",
                              "x\x1b[2J.req", "\xff.pb"),
              "Version 1.2.3 (commit unknown), Debug build, plain voxel loop, 1 thread; algorithm "
              "'Air\\nScattering', WORKDIR '/tmp/a\\\\b', REQUEST 'x\\x1b[2J.req', RESULT '\\xff.pb'.");
    // Nor may a quote in one close its value and forge the fields after it.
    EXPECT_EQ(runIdentityLine(FACTS, "AirScatteringAlgorithm", "/tmp/a', RESULT 'forged", "air.req", "air.pb"),
              "Version 1.2.3 (commit 0123456789ab), Release build, AVX2 voxel loop, 8 threads; algorithm "
              "'AirScatteringAlgorithm', WORKDIR '/tmp/a\\', RESULT \\'forged', REQUEST 'air.req', RESULT 'air.pb'.");
}

// What git says of the source tree: the output of the command, or nullopt where it fails (no git,
// no checkout).
std::optional<std::string> git(const std::string& arguments)
{
    const std::string command = "git -C '" + std::string(PPB_SOURCE_DIR) + "' " + arguments + " 2>/dev/null";
    FILE* const pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    if (::pclose(pipe) != 0)
        return std::nullopt;
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// The version a log names is the project's, and the commit the one the tree was built from: in a
// git checkout its HEAD (a stamp that broke would say "unknown" there), "unknown" only outside one.
TEST(RunIdentity, VersionIsTheProjectsAndTheCheckoutsCommit)
{
    const std::optional<std::string> top = git("rev-parse --show-toplevel");
    const bool checkout = top && std::filesystem::equivalent(*top, PPB_SOURCE_DIR);
    const std::optional<std::string> head = checkout ? git("rev-parse --short=12 HEAD") : std::nullopt;
    const std::string version = std::string(PPB_PROJECT_VERSION) + " (commit ";
    if (head) {
        EXPECT_TRUE(programVersion() == version + *head + ")" || programVersion() == version + *head + "-dirty)")
            << programVersion() << ": the build's commit is not the checkout's HEAD " << *head
            << " (a commit since the last build?)";
    } else {
        EXPECT_EQ(programVersion(), version + "unknown)");
    }
    const RunFacts facts = RunFacts::ofThisProcess();
    EXPECT_FALSE(facts.buildType.empty());
    EXPECT_TRUE(facts.vectorUnit == "plain" || facts.vectorUnit == "AVX2" || facts.vectorUnit == "AVX-512")
        << facts.vectorUnit;
    EXPECT_GE(facts.threads, 1);
}

// A logger of a registry of its own, at the level, whose lines go into a file of the test folder.
class RunProgressTest : public ::testing::Test {
protected:
    std::shared_ptr<Tracelet::Logger> loggerAt(const std::string& level)
    {
        folder.writeFile("logger.config", "logger=" + level + "\nincludetime=off\nlogeventhandler=filelogeventhandler " +
                                              (folder / "out.log") + "\n");
        registry = std::make_unique<Tracelet::LoggerRegistry>(Tracelet::LoggerRegistry::Setup{
            folder / "logger.config", std::make_shared<platform::MemoryEventLog>(), std::nullopt});
        return registry->getLogger("ProtonSpotCalculator");
    }
    std::string written()
    {
        registry->shutdown();
        return readFile(folder / "out.log");
    }

    TestFolder folder;
    std::unique_ptr<Tracelet::LoggerRegistry> registry;
};

TEST_F(RunProgressTest, OneLinePerControlPointWithSpotsGivingTheSpotsDoneAndTheSeconds)
{
    const auto logger = loggerAt("info");
    // The first reading as the spots start.
    std::vector<double> clock = {0.0, 0.25, 1.5, 62.0};
    std::size_t reads = 0;
    RunProgress progress(*logger, {3, 0, 2, 5}, [&] { return clock.at(reads++); });
    for (std::size_t c = 0; c < 4; ++c)
        progress.controlPointDone(c);
    EXPECT_EQ(written(), "INFO ProtonSpotCalculator - Progress: 3 of 10 spots done after 0.250 s.\n"
                         "INFO ProtonSpotCalculator - Progress: 5 of 10 spots done after 1.500 s.\n"
                         "INFO ProtonSpotCalculator - Progress: 10 of 10 spots done after 62.000 s.\n");
}

// Within a control point a spot gives a line once 5 s have passed since the last line of either
// kind (or the start); the spot that completes its control point gives none, and reads no clock.
TEST_F(RunProgressTest, WithinAControlPointALineAtMostEveryFiveSeconds)
{
    const auto logger = loggerAt("info");
    std::vector<double> clock = {0.5, 1.0, 5.5, 10.4, 12.0, 16.9, 17.0, 30.0};
    std::size_t reads = 0;
    RunProgress progress(*logger, {4, 0, 3}, [&] { return clock.at(reads++); });
    for (int s = 0; s < 4; ++s)
        progress.spotRecorded(0);
    progress.controlPointDone(0);
    progress.controlPointDone(1);
    for (int s = 0; s < 3; ++s)
        progress.spotRecorded(2);
    progress.controlPointDone(2);
    EXPECT_EQ(reads, clock.size());
    EXPECT_EQ(written(), "INFO ProtonSpotCalculator - Progress: 2 of 7 spots done after 5.500 s, within control "
                         "point 1 of 3.\n"
                         "INFO ProtonSpotCalculator - Progress: 4 of 7 spots done after 12.000 s.\n"
                         "INFO ProtonSpotCalculator - Progress: 6 of 7 spots done after 17.000 s, within control "
                         "point 3 of 3.\n"
                         "INFO ProtonSpotCalculator - Progress: 7 of 7 spots done after 30.000 s.\n");
}

TEST_F(RunProgressTest, AboveInfoNothingIsWrittenAndTheClockIsNotRead)
{
    const auto logger = loggerAt("warn");
    RunProgress progress(*logger, {2, 1}, [] {
        ADD_FAILURE() << "the clock was read";
        return 0.0;
    });
    progress.spotRecorded(0);
    progress.spotRecorded(0);
    progress.controlPointDone(0);
    progress.spotRecorded(1);
    progress.controlPointDone(1);
    EXPECT_EQ(written(), "");
}

// Storing does nothing: the test looks at the order in which control points are reported done.
class NullStorer : public DoseStorer {
public:
    void open() override {}
    void close() override {}
    void storeEmptySpot(const proton_spot_base::SpotId&) override {}
    void setNumberOfSpots(std::int32_t) override {}
    std::string getDoseLocation() const override { return ""; }
    std::unique_ptr<PreparedSpotDose> prepareSpotDose(std::unique_ptr<proton_spot_base::SpotDose>,
                                                      const numerics::UniformGrid3D&) const override
    {
        return nullptr;
    }
    void storePreparedSpotDose(PreparedSpotDose&) override {}
    void completeSpotDose(PreparedSpotDose&) override {}
};

TEST(ControlPointOrderedRecorder, ReportsEverySpotAndControlPointOnceInOrderAsTheyAreRecorded)
{
    contract::ProtonSpotDoses result;
    NullStorer storer;
    const auto logger = Tracelet::Logger::getLogger("ProtonSpotCalculator");
    std::vector<std::string> reported;
    // Control points without spots at the start, between and at the end are passed as those
    // before them are done.
    ControlPointOrderedRecorder recorder(
        result, storer, *logger, {0, 2, 0, 1, 0}, ControlPointOrderedRecorder::HELD_BYTES,
        [&reported](std::size_t c) { reported.push_back("done " + std::to_string(c)); },
        [&reported](std::size_t c) { reported.push_back("spot " + std::to_string(c)); });
    EXPECT_EQ(reported, std::vector<std::string>({"done 0"}));
    const auto spot = [](int controlPoint, int index) { return proton_spot_base::SpotId(3, controlPoint, index, 1.0); };
    // Control point 3's spot finishes first and is held: it is not recorded yet.
    recorder.record(3, spot(3, 0), nullptr);
    recorder.record(1, spot(1, 0), nullptr);
    EXPECT_EQ(reported, std::vector<std::string>({"done 0", "spot 1"}));
    // The last spot of control point 1 lets the held one through: 1 to the end are done, the
    // held spot recorded as its control point opens.
    recorder.record(1, spot(1, 1), nullptr);
    EXPECT_EQ(reported, std::vector<std::string>({"done 0", "spot 1", "spot 1", "done 1", "done 2", "spot 3",
                                                  "done 3", "done 4"}));
    EXPECT_EQ(result.spotidentifications_size(), 3);
}

}  // namespace
