// The lines that say which build ran which request, how far a dose run has got, and how it ended.
#include "ProtonPencilBeam/BuildInfo.h"
#include "ProtonPencilBeam/RunIdentity.h"
#include "ProtonPencilBeam/RunProgress.h"
#include "ProtonPencilBeam/SpotRecording.h"
#include "TestFolder.h"

#include "dose_calculation/proton_spot_base/SpotId.h"
#include "logging/LoggerRegistry.h"
#include "platform/EventLog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// What git says of the folder: the output of the command, or nullopt where it fails (no git, no
// checkout, a question answered no). Started without a shell, so that a folder whose path holds a
// quote or a blank reaches git as it is.
std::optional<std::string> git(const std::string& folder, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), {"git", "-C", folder});
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const bool started = ::posix_spawnp(&child, "git", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; started && (got = ::read(output[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        else if (errno != EINTR)
            break;
    }
    ::close(output[0]);
    int status = 0;
    if (!started || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Whether the checkout at the folder has the commit (12 hexadecimal digits, "-dirty" after them
// when the tree had changes) in its history: HEAD itself, or one of HEAD's ancestors when commits
// were made since the build, which a rebuild names. A commit that is neither (an amended one, or
// another branch's) is no build of this checkout.
bool inHistory(const std::string& folder, std::string commit)
{
    const std::string dirty = "-dirty";
    if (commit.size() > dirty.size() && commit.compare(commit.size() - dirty.size(), dirty.size(), dirty) == 0)
        commit.resize(commit.size() - dirty.size());
    return git(folder, {"merge-base", "--is-ancestor", commit, "HEAD"}).has_value();
}

// The version a log names is the project's, and the commit the one the tree was built from: in a
// git checkout one of its history (a stamp that broke would say "unknown" there), "unknown" only
// outside one.
TEST(RunIdentity, VersionIsTheProjectsAndTheCheckoutsCommit)
{
    const std::optional<std::string> top = git(PPB_SOURCE_DIR, {"rev-parse", "--show-toplevel"});
    const bool checkout = top && std::filesystem::equivalent(*top, PPB_SOURCE_DIR);
    const std::optional<std::string> head = checkout ? git(PPB_SOURCE_DIR, {"rev-parse", "--short=12", "HEAD"})
                                                     : std::nullopt;
    const std::string version = std::string(PPB_PROJECT_VERSION) + " (commit ";
    if (head) {
        EXPECT_EQ(programVersion(), version + buildCommit() + ")");
        EXPECT_TRUE(inHistory(PPB_SOURCE_DIR, buildCommit()))
            << programVersion() << ": the build's commit is neither the checkout's HEAD " << *head
            << " nor one of its ancestors (a commit amended, or another branch checked out, since the last build: "
               "build again)";
    } else {
        EXPECT_EQ(programVersion(), version + "unknown)");
    }
    const RunFacts facts = RunFacts::ofThisProcess();
    EXPECT_FALSE(facts.buildType.empty());
    EXPECT_TRUE(facts.vectorUnit == "plain" || facts.vectorUnit == "AVX2" || facts.vectorUnit == "AVX-512")
        << facts.vectorUnit;
    EXPECT_GE(facts.threads, 1);
}

// The check above on a checkout of the test's own, in a folder whose path holds a quote and a
// blank (a shell command line quoted with ' broke on it): a build of the commit before HEAD, as
// after a commit made without a rebuild, is of the checkout's history; an amended commit is not.
TEST(RunIdentity, TheBuildsCommitIsLookedForInTheCheckoutsHistory)
{
    if (!git(".", {"--version"}))
        GTEST_SKIP() << "no git on this machine";
    TestFolder folder;
    const std::string checkout = folder.makeFolder("it's a checkout");
    const std::vector<std::string> commit = {"-c", "user.name=test", "-c", "user.email=test@localhost", "commit",
                                             "-q", "--allow-empty", "-m", "a commit"};
    ASSERT_TRUE(git(checkout, {"init", "-q"}));
    ASSERT_TRUE(git(checkout, commit));
    const std::optional<std::string> built = git(checkout, {"rev-parse", "--short=12", "HEAD"});
    ASSERT_TRUE(built);
    EXPECT_TRUE(inHistory(checkout, *built));
    EXPECT_TRUE(inHistory(checkout, *built + "-dirty"));
    ASSERT_TRUE(git(checkout, commit));
    EXPECT_TRUE(inHistory(checkout, *built));
    std::vector<std::string> amend = commit;
    amend.back() = "the commit amended";
    amend.push_back("--amend");
    const std::optional<std::string> before = git(checkout, {"rev-parse", "--short=12", "HEAD"});
    ASSERT_TRUE(git(checkout, amend));
    EXPECT_FALSE(inHistory(checkout, *before));
    EXPECT_FALSE(inHistory(checkout, "0123456789ab"));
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
