// A run ends with a code of its own when a caller stops it, and a write that the system refuses
// fails instead of ending the process. Each case runs in a child process of its own (the death
// tests' fork), which is single-threaded when it calls watchStopSignals, as main is.
#include "platform/Files.h"
#include "platform/PendingFile.h"
#include "platform/Process.h"
#include "platform/StopSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;

namespace {

constexpr int STOPPED = 10;
constexpr std::chrono::milliseconds GRACE{100};
// The grace where a step of the test must come within it, and a busy machine's scheduler may hold
// the step back.
constexpr std::chrono::milliseconds WIDE_GRACE{1000};

// The forced stop's handler: one line on standard error, which the death test reads.
void announceForcedStop(int signalNumber)
{
    std::fprintf(stderr, "forced stop by %s\n", signalName(signalNumber).c_str());
}

// Sent to the process, not to the calling thread: only the watching thread takes it.
void sendToProcess(int signalNumber)
{
    ::kill(::getpid(), signalNumber);
}

void waitForStopSignal()
{
    while (stopSignal() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

[[noreturn]] void sleepForGood()
{
    for (;;)
        ::pause();
}

// Holds the forced stop's unlink as a hung file system would, for far longer than the forced stop
// may take, and says when it is let go.
std::atomic<bool> g_removing{false};
void holdTheUnlink()
{
    g_removing = true;
    std::this_thread::sleep_for(100 * GRACE);
    std::fprintf(stderr, "the file system answered\n");
}

// Limits the calling process, one thread when called, to the threads it runs: RLIMIT_NPROC, which
// counts the processes and threads of the real user and refuses a new one at the limit. The
// kernel does not hold the root user to it, whatever its capabilities: a process of root becomes
// the user nobody first. False where that cannot be done.
bool limitToTheThreadsRunning()
{
    constexpr uid_t NOBODY = 65534;
    if (::getuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
         ::setresuid(NOBODY, NOBODY, NOBODY) != 0))
        return false;
    rlim_t threads = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++threads;
    const rlimit limit{threads, threads};
    return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

// Why the test cannot hold a process to its threads here, or empty: tried in a child.
std::string whyThreadsCannotBeLimited()
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (!limitToTheThreadsRunning())
            std::_Exit(2);
        try {
            std::thread([] {}).join();
        } catch (const std::system_error&) {
            std::_Exit(0);
        }
        std::_Exit(3);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return "no child process to try the limit in";
    switch (WEXITSTATUS(status)) {
    case 0:
        return "";
    case 2:
        return "RLIMIT_NPROC cannot be set, or root cannot become the user nobody";
    default:
        return "a thread still starts under RLIMIT_NPROC (a user with CAP_SYS_RESOURCE or CAP_SYS_ADMIN)";
    }
}

}  // namespace

// A pipe whose reader has gone, and a write beyond the file-size limit, raise SIGPIPE and SIGXFSZ,
// whose default action ends the process; ignored, the writes fail with their errors.
TEST(StopSignals, AWriteIntoAPipeWithoutReaderOrPastTheFileSizeLimitFailsWithoutASignal)
{
    const auto writeWhereTheSystemRefuses = [] {
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGXFSZ, SIG_DFL);
        watchStopSignals(&announceForcedStop, STOPPED, GRACE);
        int ends[2];
        if (::pipe(ends) != 0)
            std::_Exit(2);
        closeFile(ends[0]);
        const char byte = 'x';
        if (writeFile(ends[1], &byte, 1) || lastError() != static_cast<std::uint32_t>(EPIPE))
            std::_Exit(3);
        char name[] = "/tmp/ppb-stop-signals-XXXXXX";
        const int file = ::mkstemp(name);
        ::unlink(name);
        const rlimit limit{16, 16};
        if (file < 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            std::_Exit(4);
        const std::string bytes(64, 'x');
        if (writeFileAt(file, 0, bytes.data(), bytes.size()) || lastError() != static_cast<std::uint32_t>(EFBIG))
            std::_Exit(5);
        std::_Exit(0);
    };
    EXPECT_EXIT(writeWhereTheSystemRefuses(), ::testing::ExitedWithCode(0), "^$");
}

// Every stop signal reaches the run as stopSignal(), which its loops read; a run that does not end
// within the grace is ended by the watching thread, after removing the files registered with it.
class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, ARunStillGoingAfterTheGraceIsEndedWithItsFilesRemoved)
{
    const int signalNumber = GetParam();
    char folder[] = "/tmp/ppb-stop-signals-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/.result.pb.temporary";
    EXPECT_EXIT(
        {
            // As a calling service starts the program, whatever this test's own process ignores.
            std::signal(signalNumber, SIG_DFL);
            watchStopSignals(&announceForcedStop, STOPPED, GRACE);
            FileRemovedOnForcedStop removal;
            removal.make(file, [&] { return closeFile(createFile(file)); });
            if (stopSignal() != 0)
                std::_Exit(2);
            sendToProcess(signalNumber);
            waitForStopSignal();
            if (stopSignal() != signalNumber)
                std::_Exit(3);
            sleepForGood();  // a long read, a wait for a pipe's reader
        },
        ::testing::ExitedWithCode(STOPPED), "^forced stop by " + signalName(signalNumber) + "\n$");
    EXPECT_EQ(::rmdir(folder), 0) << "the folder is not empty";
}

INSTANTIATE_TEST_SUITE_P(Each, StopSignal,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGXCPU),
                         [](const ::testing::TestParamInfo<int>& param) { return signalName(param.param).substr(3); });

TEST(StopSignals, ARunThatEndsWithinTheGraceReportsTheStopItself)
{
    EXPECT_EXIT(
        {
            std::signal(SIGTERM, SIG_DFL);
            watchStopSignals(&announceForcedStop, STOPPED, GRACE);
            sendToProcess(SIGTERM);
            waitForStopSignal();
            try {
                throwIfStopRequested();
                std::_Exit(2);
            } catch (const StopRequested& stop) {
                if (std::string(stop.what()) != "stopped by signal SIGTERM" || stop.signalNumber() != SIGTERM)
                    std::_Exit(3);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
}

// Once the run has decided its code, its last lines may still stick in an output that nobody
// reads. A stop signal, whether it came just before the decision or any time after, then ends the
// process within the grace all the same: with the decided code, since the run's outcome is known
// and its result, if any, whole, and without the forced stop's lines, which would tell of a stop
// that did not happen. The decision that follows the signal must come within its grace: a wide one.
TEST(StopSignals, AfterTheRunDecidedItsCodeAStopSignalEndsTheProcessWithThatCode)
{
    for (const bool signalFirst : {false, true}) {
        SCOPED_TRACE(signalFirst ? "the signal before the decision" : "the signal after the decision");
        EXPECT_EXIT(
            {
                std::signal(SIGTERM, SIG_DFL);
                watchStopSignals(&announceForcedStop, STOPPED, signalFirst ? WIDE_GRACE : GRACE);
                if (signalFirst) {
                    sendToProcess(SIGTERM);
                    waitForStopSignal();
                }
                decideExitCode(7);
                if (!signalFirst)
                    sendToProcess(SIGTERM);
                sleepForGood();  // a log line written into a full pipe
            },
            ::testing::ExitedWithCode(7), "^$");
    }
}

// A slow or hung file system may hold the call that makes a temporary file's name (a link, or a
// create where the file system has no unnamed files) for as long as it likes. A forced stop does
// not wait for it: the process ends with its code within the grace.
TEST(StopSignals, AForcedStopDoesNotWaitForAFileBeingMade)
{
    char folder[] = "/tmp/ppb-stop-signals-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/result.pb";
    for (const bool namedOnly : {false, true}) {
        SCOPED_TRACE(namedOnly ? "created under its temporary name" : "linked under its temporary name");
        EXPECT_EXIT(
            {
                std::signal(SIGTERM, SIG_DFL);
                watchStopSignals(&announceForcedStop, STOPPED, GRACE);
                PendingFile::makeNamedFilesOnly(namedOnly);
                PendingFile::beforeMakingANamedFile([] {
                    sendToProcess(SIGTERM);
                    std::this_thread::sleep_for(100 * GRACE);
                    std::fprintf(stderr, "the file system answered\n");
                });
                PendingFile pending;
                if (pending.create(file))
                    pending.close();
                std::_Exit(2);
            },
            ::testing::ExitedWithCode(STOPPED), "^forced stop by SIGTERM\n$");
    }
    EXPECT_EQ(::rmdir(folder), 0) << "the folder is not empty";
}

// A forced stop behind an unlink that a hung file system holds, in a process that can start no
// thread (a process limit, which a batch system may reach just as it ends its jobs), ran the unlink
// on the watching thread, which then waited for it: the process outlived its grace by as long as
// the file system held the call. Now the forced stop's work has its threads from the start, and the
// process ends within the grace all the same, its handler called.
TEST(StopSignals, AForcedStopIsBoundedWhenNoThreadCanBeStarted)
{
    if (const std::string reason = whyThreadsCannotBeLimited(); !reason.empty())
        GTEST_SKIP() << reason;
    char folder[] = "/tmp/ppb-stop-signals-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/.result.pb.temporary";
    EXPECT_EXIT(
        {
            std::signal(SIGTERM, SIG_DFL);
            watchStopSignals(&announceForcedStop, STOPPED, GRACE);
            FileRemovedOnForcedStop removal;
            removal.make(file, [&] { return closeFile(createFile(file)); });
            FileRemovedOnForcedStop::beforeRemoving(&holdTheUnlink);
            if (!limitToTheThreadsRunning())
                std::_Exit(2);
            sendToProcess(SIGTERM);
            sleepForGood();
        },
        ::testing::ExitedWithCode(STOPPED), "^forced stop by SIGTERM\n$");
    std::filesystem::remove_all(folder);
}

// Waits until the forced stop's unlink is held (holdTheUnlink).
void waitForTheUnlink()
{
    while (!g_removing)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The forced stop looks at each registered file once: a file registered after it had passed would
// stay. Once the forced stop has begun, no file is made any more: neither by a maker that comes
// later, nor by one that had looked for a forced stop just before it began and lost the processor
// before it took its place in the registry (its thread is held there until the forced stop has
// passed that place, the first of two, and waits at the unlink of the second). That one made its
// file, which stayed.
TEST(StopSignals, NoFileIsMadeOnceTheForcedStopHasBegun)
{
    char folder[] = "/tmp/ppb-stop-signals-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string first = std::string(folder) + "/.first.temporary";
    const std::string second = std::string(folder) + "/.second.temporary";
    const std::string late = std::string(folder) + "/result.pb";
    for (const bool heldBeforeItsPlace : {false, true}) {
        SCOPED_TRACE(heldBeforeItsPlace ? "a maker held before its place" : "a maker that comes later");
        EXPECT_EXIT(
            {
                std::signal(SIGTERM, SIG_DFL);
                watchStopSignals(nullptr, STOPPED, GRACE);
                FileRemovedOnForcedStop firstRemoval;
                FileRemovedOnForcedStop secondRemoval;
                firstRemoval.make(first, [&] { return closeFile(createFile(first)); });
                secondRemoval.make(second, [&] { return closeFile(createFile(second)); });
                firstRemoval.forget();
                ::unlink(first.c_str());
                FileRemovedOnForcedStop::beforeRemoving(&holdTheUnlink);
                if (heldBeforeItsPlace) {
                    FileRemovedOnForcedStop::beforeClaiming([] {
                        sendToProcess(SIGTERM);
                        waitForTheUnlink();
                    });
                } else {
                    sendToProcess(SIGTERM);
                    waitForTheUnlink();
                }
                PendingFile::makeNamedFilesOnly(true);
                PendingFile pending;
                if (pending.create(late))
                    std::fprintf(stderr, "made\n");
                else
                    std::fprintf(stderr, "refused: %s\n", errorText(static_cast<int>(lastError())).c_str());
                sleepForGood();
            },
            ::testing::ExitedWithCode(STOPPED), "^refused: Operation canceled\n$");
        // The second file's unlink was held past the process's end.
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{".second.temporary"});
        std::filesystem::remove(second);
    }
    std::filesystem::remove_all(folder);
}

// The spot loop looks at the signal before every spot: while it finishes the spots under way, the
// forced stop waits, and the grace starts again when the loop has ended; but only once, so that
// work blocked for good (a write into a pipe whose reader stalls) is ended two graces after the
// signal. Work that ends within those two graces must end there on a busy machine too: a wide one.
TEST(StopSignals, StopAwareWorkHoldsTheForcedStopOffForOneMoreGrace)
{
    const struct {
        std::chrono::milliseconds grace;
        std::chrono::milliseconds work;
        const char* standardError;
    } cases[] = {{WIDE_GRACE, WIDE_GRACE * 6 / 5, "^work ended\nforced stop by SIGTERM\n$"},
                 {GRACE, 20 * GRACE, "^forced stop by SIGTERM\n$"}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                std::signal(SIGTERM, SIG_DFL);
                watchStopSignals(&announceForcedStop, STOPPED, c.grace);
                {
                    const StopAwareWork work;
                    sendToProcess(SIGTERM);
                    waitForStopSignal();
                    std::this_thread::sleep_for(c.work);
                    std::fprintf(stderr, "work ended\n");
                }
                sleepForGood();
            },
            ::testing::ExitedWithCode(STOPPED), c.standardError);
    }
}

// The handler of the forced stop may find its output blocked after all: the process ends all the
// same, FORCED_STOP_HANDLER_TIME after it was called.
TEST(StopSignals, AForcedStopHandlerThatBlocksDoesNotKeepTheProcessGoing)
{
    EXPECT_EXIT(
        {
            std::signal(SIGTERM, SIG_DFL);
            watchStopSignals(
                [](int) {
                    std::this_thread::sleep_for(20 * FORCED_STOP_HANDLER_TIME);
                    std::fprintf(stderr, "handler returned\n");
                },
                STOPPED, GRACE);
            sendToProcess(SIGTERM);
            sleepForGood();
        },
        ::testing::ExitedWithCode(STOPPED), "^$");
}

// A stop signal that arrives while the program still starts (before main) waits, held, for the
// watch; one that the process ignores from its start is not held.
TEST(StopSignals, ASignalHeldFromTheStartReachesTheWatch)
{
    EXPECT_EXIT(
        {
            std::signal(SIGTERM, SIG_DFL);
            std::signal(SIGINT, SIG_IGN);
            holdStopSignals();
            sendToProcess(SIGTERM);
            std::this_thread::sleep_for(GRACE);
            watchStopSignals(&announceForcedStop, STOPPED, GRACE);
            sigset_t mask;
            ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            if (sigismember(&mask, SIGINT) || !sigismember(&mask, SIGTERM))
                std::_Exit(2);
            waitForStopSignal();
            std::_Exit(stopSignal() == SIGTERM ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "^$");
}

// A process started with SIGINT ignored (a shell's background job) keeps it ignored.
TEST(StopSignals, ASignalIgnoredAtTheStartStaysIgnored)
{
    EXPECT_EXIT(
        {
            std::signal(SIGINT, SIG_IGN);
            watchStopSignals(&announceForcedStop, STOPPED, GRACE);
            sendToProcess(SIGINT);
            std::this_thread::sleep_for(4 * GRACE);
            std::_Exit(stopSignal() == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "^$");
}
