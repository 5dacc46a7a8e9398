// The program run as a subprocess: the INFO lines that say which build ran which request, how far
// a dose run has got, and with which exit code after how long it ended.
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProgramFixture.h"
#include "SampleDoseRequests.h"

#include "ProtonPencilBeam/BuildInfo.h"
#include "ProtonPencilBeam/RunIdentity.h"
#include "dose_calculation/VoxelLoop.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The lines of the log without their time stamps.
std::vector<std::string> linesOf(const std::string& log)
{
    const std::regex timeStamp("^ ?\\d{7,8}:\\d{6} ");
    std::vector<std::string> lines;
    std::istringstream stream(log);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(std::regex_replace(line, timeStamp, ""));
    return lines;
}

class RunLogTest : public ProgramFixture {
protected:
    // The run's identity line as the program must write it on `threads` threads.
    std::string identityLine(const std::string& algorithm, const std::string& request, int threads) const
    {
        return "INFO ExecutableLibrary - " +
               runIdentityLine({programVersion(), buildType(), dose_calculation::runTimeVoxelLoopName(), threads},
                               algorithm, work, request, "result.pb");
    }

    // The identity line comes right after "Starting dose calculation.", the end line with the exit
    // code right before "Done with dose calculation."; returns the end line's seconds.
    double expectOpenedAndClosed(const ProgramRun& run, const std::string& identity) const
    {
        const std::vector<std::string> lines = linesOf(run.log);
        const auto starting = std::find(lines.begin(), lines.end(),
                                        "INFO ExecutableLibrary - Starting dose calculation.");
        const auto done = std::find(lines.begin(), lines.end(), "INFO ExecutableLibrary - Done with dose calculation.");
        EXPECT_TRUE(starting != lines.end() && starting + 1 != lines.end() && starting[1] == identity) << run.log;
        EXPECT_TRUE(done != lines.begin() && done != lines.end()) << run.log;
        if (done == lines.begin() || done == lines.end())
            return -1;
        std::smatch end;
        const std::regex endLine("INFO ExecutableLibrary - Exit code (\\d+) after (\\d+\\.\\d{3}) s\\.");
        EXPECT_TRUE(std::regex_match(done[-1], end, endLine)) << run.log;
        if (end.empty())
            return -1;
        EXPECT_EQ(std::stoi(end[1]), run.exitCode);
        return std::stod(end[2]);
    }

    // The progress lines' spots done and seconds, in the order written: those of whole control
    // points, or those written within one.
    // Each must name the total; any other line that says "Progress" fails the test.
    static std::vector<std::pair<int, double>> progressOf(const std::string& log, int total, bool within = false)
    {
        std::vector<std::pair<int, double>> progress;
        const std::regex controlPointLine("INFO ProtonSpotCalculator - Progress: (\\d+) of (\\d+) spots done after "
                                          "(\\d+\\.\\d{3}) s\\.");
        const std::regex withinLine("INFO ProtonSpotCalculator - Progress: (\\d+) of (\\d+) spots done after "
                                    "(\\d+\\.\\d{3}) s, within control point \\d+ of \\d+\\.");
        for (const std::string& text : linesOf(log)) {
            if (text.find("Progress") == std::string::npos)
                continue;
            std::smatch match;
            const bool isWithin = std::regex_match(text, match, withinLine);
            EXPECT_TRUE(isWithin || std::regex_match(text, match, controlPointLine)) << text;
            if (!match.empty() && isWithin == within) {
                EXPECT_EQ(std::stoi(match[2]), total) << text;
                progress.push_back({std::stoi(match[1]), std::stod(match[3])});
            }
        }
        return progress;
    }
};

TEST_F(RunLogTest, ADoseRunSaysWhoItIsOneLinePerControlPointAndItsEnd)
{
    writeRequest(sampleDoseRequest({3, 1, 4}));
    for (const std::string name : {"ProtonPencilBeamAlgorithmAsSpotDose", "ProtonPencilBeamAlignedAlgorithmAsBeamDose"}) {
        SCOPED_TRACE(name);
        const ProgramRun result = run({name, work, "request.bin", "result.pb"}, {0, 3});
        EXPECT_EQ(result.exitCode, 0) << result.log;
        const double seconds = expectOpenedAndClosed(result, identityLine(name, "request.bin", 3));
        const auto progress = progressOf(result.log, 8);
        ASSERT_EQ(progress.size(), 3u) << result.log;
        EXPECT_EQ(progress[0].first, 3);
        EXPECT_EQ(progress[1].first, 4);
        EXPECT_EQ(progress[2].first, 8);
        EXPECT_LE(progress[0].second, progress[1].second);
        EXPECT_LE(progress[1].second, progress[2].second);
        EXPECT_LE(progress[2].second, seconds);
    }
}

// A control point that takes many seconds says how far it has got while it runs, at most every 5 s
// and never for its last spot, whose control point's line follows. The run is held from outside,
// not made slow: at DEBUG every spot writes lines to a console pipe of one page, so the program
// gets at most a page of lines ahead of the test, which stops reading for 5.5 s twice, as the
// spots begin and after the first line within the control point.
TEST_F(RunLogTest, AControlPointOfManySecondsSaysHowFarItHasGotAsItGoes)
{
    const int spots = 150;
    contract::ProtonPencilBeamDoseRequest request = sampleDoseRequest({1});
    auto* controlPoint = request.mutable_ionradiationset()->mutable_ionbeams(0)->mutable_controlpoints(0);
    for (int s = 1; s < spots; ++s)
        controlPoint->add_scanspotpositions()->CopyFrom(controlPoint->scanspotpositions(0));
    for (int s = 0; s < spots; ++s)
        controlPoint->mutable_scanspotpositions(s)->set_scanspotpositionindex(s);
    writeRequest(request);
    folder.writeFile("bin/logger.config", "logger=DEBUG\nlogeventhandler=consolelogeventhandler\n");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 4096);
    RunOptions options;
    options.threads = 2;
    options.standardOutput = ends[1];
    const StartedRun started = start({"ProtonPencilBeamAlgorithmAsSpotDose", work, "request.bin", "result.pb"}, options);
    ::close(ends[1]);
    std::string console;
    std::size_t scanned = 0;
    int pauses = 0;
    char buffer[4096];
    // Read to the end of the console, which a program that hangs never reaches: finish ends it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (pollfd readable{ends[0], POLLIN, 0}; std::chrono::steady_clock::now() < deadline;) {
        if (::poll(&readable, 1, 1000) <= 0)
            continue;
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        console.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = console.find('\n', scanned)) != std::string::npos; scanned = end + 1) {
            const std::string line = console.substr(scanned, end - scanned);
            const bool pauseHere = (pauses == 0 && line.find("Calculating spot dose") != std::string::npos) ||
                                   (pauses == 1 && line.find(", within control point") != std::string::npos);
            if (pauseHere) {
                ++pauses;
                std::this_thread::sleep_for(std::chrono::milliseconds(5500));
            }
        }
    }
    ::close(ends[0]);
    const ProgramRun result = finish(started, std::chrono::seconds(10));
    ASSERT_EQ(result.exitCode, 0) << console;
    EXPECT_EQ(pauses, 2) << console;
    const auto within = progressOf(console, spots, true);
    const auto whole = progressOf(console, spots);
    ASSERT_GE(within.size(), 2u) << console;
    ASSERT_EQ(whole.size(), 1u) << console;
    EXPECT_EQ(whole[0].first, spots);
    for (std::size_t i = 0; i < within.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(within[i].first, spots);
        EXPECT_LE(within[i].second, whole[0].second);
        if (i > 0) {
            EXPECT_GT(within[i].first, within[i - 1].first);
            // The program's own bound, as it printed its clock to the millisecond.
            EXPECT_GE(within[i].second - within[i - 1].second, 4.999);
        }
    }
    // Each names the run's one control point, and all come before its own line, which comes
    // before the end line.
    std::size_t named = 0;
    for (std::size_t at = 0; (at = console.find(", within control point 1 of 1.\n", at)) != std::string::npos; ++at)
        ++named;
    EXPECT_EQ(named, within.size());
    EXPECT_LT(console.rfind(", within control point"), console.find("Progress: 150 of 150 spots done after"));
    EXPECT_LT(console.find("Progress: 150 of 150 spots done after"), console.find("Exit code 0 after"));
}

// The names without a spot loop, and runs that fail, say who they are and how they ended; outside
// text in the identity line is escaped.
TEST_F(RunLogTest, EveryRunThatStartsIsOpenedAndClosedAtInfo)
{
    const RequestFiles files = sampleDataFiles();
    writeRequest(validBraggPeakRequest(files));
    const ProgramRun bragg = run({"BraggPeakPositionForEnergyAlgorithm", work, "request.bin", "result.pb"}, {0, 1});
    EXPECT_EQ(bragg.exitCode, 0) << bragg.log;
    expectOpenedAndClosed(bragg, identityLine("BraggPeakPositionForEnergyAlgorithm", "request.bin", 1));
    EXPECT_TRUE(progressOf(bragg.log, 0).empty());

    const ProgramRun missing = run({"AirScatteringAlgorithm", work, "no\nsuch\x1b.req", "result.pb"}, {0, 2});
    EXPECT_EQ(missing.exitCode, 8) << missing.log;
    expectOpenedAndClosed(missing, identityLine("AirScatteringAlgorithm", "no\nsuch\x1b.req", 2));
    EXPECT_NE(missing.log.find("REQUEST 'no\\nsuch\\x1b.req'"), std::string::npos) << missing.log;
}

// A run still busy when its stop signal's grace runs out (here waiting for the spot-dose pipe's
// reader) is ended from outside, and closes as a run that stopped by itself.
TEST_F(RunLogTest, ARunEndedByItsStopSignalClosesWithCodeTen)
{
    writeRequest(sampleDoseRequest({2}));
    ASSERT_EQ(::mkfifo((work + "/result.pb.bin").c_str(), 0600), 0);
    const auto before = std::chrono::steady_clock::now();
    const StartedRun started = start({"ProtonPencilBeamAlgorithmAsSpotDose", work, "request.bin", "result.pb"}, {0, 1});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(started.pid, SIGTERM);
    const ProgramRun stopped = finish(started, std::chrono::seconds(60));
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(stopped.exitCode, 10) << stopped.log;
    const double seconds = expectOpenedAndClosed(stopped, identityLine("ProtonPencilBeamAlgorithmAsSpotDose", "request.bin", 1));
    // The program's own clock: since its start, which came after the test's, however late a
    // loaded machine started it.
    EXPECT_GT(seconds, 0.0);
    EXPECT_LE(seconds, waited.count());
}

}  // namespace
