// The program run as a subprocess, as the calling service runs it: stop signals in every phase of
// a run, whatever its threads wait on.
#include "ProtonPencilBeam/ContractMessages.h"
#include "PhantomRequests.h"
#include "ProgramFixture.h"
#include "SampleDoseRequests.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

class ProgramSignalsTest : public ProgramFixture {
protected:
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

    // The run's console lines, each with its newline, as a reader that takes them all gets them;
    // the run must end with the exit code.
    std::vector<std::string> consoleLines(const std::vector<std::string>& arguments, RunOptions options,
                                          int exitCode) const;
    // Runs again with a console that takes the lines before lines[stuck] and half of it, sends
    // SIGTERM once the run is held in that line, and returns the exit code.
    int exitCodeStoppedInLine(const std::vector<std::string>& arguments, RunOptions options,
                              const std::vector<std::string>& lines, std::size_t stuck) const;
};

// The signal mask (SigBlk) or the ignored signals (SigIgn) of a thread or a process, from the text
// of its status file in /proc.
std::uint64_t signalSet(const std::string& status, const std::string& field)
{
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    ADD_FAILURE() << "no " << field << " in the status:\n" << status;
    return 0;
}

bool holds(std::uint64_t set, int signalNumber)
{
    return (set >> (signalNumber - 1) & 1u) != 0;
}

// A caller's timeout sends SIGTERM (Ctrl-C SIGINT, a closed session SIGHUP, Ctrl-\ SIGQUIT, a
// batch system's warning SIGUSR1 or SIGUSR2, a CPU-time limit SIGXCPU): the run died of it, with
// its temporary result file left in the caller's folder and RESULT.bin cut inside a record. Now
// it stops in any phase: the spot loop after the spots under way, a phase without spots (here the
// wait for the spot-dose pipe's reader) within about a second; a FATAL line names the signal, the
// exit code is 10, an earlier RESULT stays as it was, RESULT.bin holds whole records, and nothing
// else is left.
TEST_F(ProgramSignalsTest, AStopSignalEndsTheRunInAnyPhaseWithCodeTenAndLeavesNoFile)
{
    const std::vector<std::string> arguments = writeStopRequest();
    const std::string spotDoses = work + "/result.pb.bin";
    for (const auto& [signalNumber, signalName] :
         {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"},
          std::pair{SIGQUIT, "SIGQUIT"}, std::pair{SIGUSR1, "SIGUSR1"}, std::pair{SIGUSR2, "SIGUSR2"},
          std::pair{SIGXCPU, "SIGXCPU"}}) {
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
            const std::uint64_t ignored = signalSet(readFile(process + "/status"), "SigIgn");
            int threads = 0;
            int taking = 0;
            for (const auto& thread : std::filesystem::directory_iterator(process + "/task")) {
                // A thread that has ended since the listing leaves no status to read.
                const std::string threadStatus = readFile(thread.path() / "status");
                if (threadStatus.empty())
                    continue;
                const std::uint64_t blocked = signalSet(threadStatus, "SigBlk");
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
TEST_F(ProgramSignalsTest, AStopSignalEndsARunWhoseSpotDoseReaderStalls)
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
TEST_F(ProgramSignalsTest, AStopSignalEndsARunWhoseConsoleLogStalls)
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
TEST_F(ProgramSignalsTest, AStopSignalRightAfterTheStartEndsTheRunWithCodeTen)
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
        const std::string status = readFile(process + "/task/" + std::to_string(started.pid) + "/status");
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

// Why a line that sticks in a write cannot be told here, or empty: /proc tells the system call
// that a thread waits in, by its number on x86-64 and AArch64 only, and refuses it where the
// system restricts the reading of another process's state (Yama's ptrace scope 2 or 3).
std::string whyAStuckLineCannotBeSeen()
{
#if !defined(__x86_64__) && !defined(__aarch64__)
    return "the number of write() is known here only on x86-64 and AArch64";
#else
    const pid_t child = ::fork();
    if (child == 0) {
        for (;;)
            ::pause();
    }
    if (child < 0)
        return "no process to look at";
    const std::string syscall = readFile("/proc/" + std::to_string(child) + "/syscall");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return syscall.empty() ? "/proc/PID/syscall of another process cannot be read here" : "";
#endif
}

// Waits until a thread of the process waits in a write() (system call 1 on x86-64, 64 on AArch64,
// as /proc tells) with the pipe behind readEnd holding `queued` bytes: everything before the line
// it writes has gone in, and that line sticks. False when that does not come within 20 s.
bool waitUntilStuck(pid_t pid, int readEnd, int queued)
{
#if defined(__aarch64__)
    const std::string write = "64 ";
#else
    const std::string write = "1 ";
#endif
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const auto writing = [&] {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error))
            if (readFile(task.path() / "syscall").rfind(write, 0) == 0)
                return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        int inPipe = -1;
        if (::ioctl(readEnd, FIONREAD, &inPipe) == 0 && inPipe == queued && writing())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A pipe of one page, for the program's standard output or error, that takes its lines up to the
// first `room` bytes and holds the writer of the next one: filled with the rest but `room` bytes.
// Both ends, or -1 where a pipe cannot be made so.
std::pair<int, int> pipeWithRoomFor(std::size_t room)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return {-1, -1};
    const int capacity = ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    if (capacity != 4096 || room > 4096) {
        ::close(ends[0]);
        ::close(ends[1]);
        return {-1, -1};
    }
    const std::string filling(4096 - room, '#');
    if (!filling.empty() && ::write(ends[1], filling.data(), filling.size()) != static_cast<ssize_t>(filling.size()))
        return {-1, -1};
    return {ends[0], ends[1]};
}

std::vector<std::string> ProgramSignalsTest::consoleLines(const std::vector<std::string>& arguments,
                                                         RunOptions options, int exitCode) const
{
    const std::string consoleFile = folder / "console.txt";
    options.standardOutput = ::open(consoleFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_EQ(run(arguments, options).exitCode, exitCode) << readFile(consoleFile);
    ::close(options.standardOutput);
    std::vector<std::string> lines;
    std::istringstream console(readFile(consoleFile));
    for (std::string line; std::getline(console, line);)
        lines.push_back(line + "\n");
    return lines;
}

int ProgramSignalsTest::exitCodeStoppedInLine(const std::vector<std::string>& arguments, RunOptions options,
                                              const std::vector<std::string>& lines, std::size_t stuck) const
{
    SCOPED_TRACE("stuck in " + lines[stuck]);
    std::size_t before = 0;
    for (std::size_t line = 0; line < stuck; ++line)
        before += lines[line].size();
    const auto [readEnd, writeEnd] = pipeWithRoomFor(before + lines[stuck].size() / 2);
    EXPECT_GE(readEnd, 0);
    options.standardOutput = writeEnd;
    const StartedRun started = start(arguments, options);
    ::close(writeEnd);
    EXPECT_TRUE(waitUntilStuck(started.pid, readEnd, static_cast<int>(4096 - lines[stuck].size() / 2)))
        << "not stuck in this line";
    ::kill(started.pid, SIGTERM);
    const int exitCode = finish(started, std::chrono::seconds(10)).exitCode;
    ::close(readEnd);
    return exitCode;
}

// Once a run has decided its exit code it still writes lines: at DEBUG "Result from calculation",
// then "Exit code C after S s." and "Done with dose calculation."; an early refusal its FATAL line
// and the usage line. A console that nobody reads held the process in that write for good, and
// every stop signal was taken and dropped. Now a stop signal ends the process within the grace at
// each of those lines, with the decided code (a computed result stays whole), at INFO and at DEBUG.
TEST_F(ProgramSignalsTest, AStopSignalEndsARunStuckInALineAfterItsCodeIsDecided)
{
    if (const std::string reason = whyAStuckLineCannotBeSeen(); !reason.empty())
        GTEST_SKIP() << reason;
    writeRequest(validAirScatteringRequest(sampleDataFiles()));
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        int exitCode;
    } runs[] = {
        {"a computed result", {"AirScatteringAlgorithm", work, "request.bin", "result.pb"}, 0},
        {"the wrong number of arguments", {"AirScatteringAlgorithm", work}, 1},
        {"a missing request", {"AirScatteringAlgorithm", work, "missing.bin", "result.pb"}, 8},
    };
    // The first line written once the code is decided.
    const std::vector<std::string> decided = {"Result from calculation", "Exit code ", " FATAL "};
    for (const std::string level : {"INFO", "DEBUG"}) {
        folder.writeFile("bin/logger.config", "logger=" + level + "\nlogeventhandler=consolelogeventhandler\n");
        for (const auto& run : runs) {
            SCOPED_TRACE(level + ", " + run.what);
            const std::vector<std::string> lines = consoleLines(run.arguments, {}, run.exitCode);
            const std::string result = run.exitCode == 0 ? readFile(work + "/result.pb") : "";
            const auto first = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return std::any_of(decided.begin(), decided.end(),
                                   [&](const std::string& text) { return line.find(text) != std::string::npos; });
            });
            ASSERT_NE(first, lines.end());
            // Each line from there on sticks in turn.
            for (auto line = first; line != lines.end(); ++line) {
                EXPECT_EQ(exitCodeStoppedInLine(run.arguments, {}, lines, line - lines.begin()), run.exitCode);
                if (run.exitCode == 0) {
                    EXPECT_EQ(readFile(work + "/result.pb"), result);
                }
            }
        }
    }
    // The usage line, on standard error, after the FATAL line.
    folder.writeFile("bin/logger.config", "logger=INFO\n");
    const auto [readEnd, writeEnd] = pipeWithRoomFor(0);
    ASSERT_GE(readEnd, 0);
    RunOptions stuck;
    stuck.standardError = writeEnd;
    const StartedRun started = start({}, stuck);
    ::close(writeEnd);
    EXPECT_TRUE(waitUntilStuck(started.pid, readEnd, 4096));
    ::kill(started.pid, SIGTERM);
    EXPECT_EQ(finish(started, std::chrono::seconds(10)).exitCode, 1);
    ::close(readEnd);
}

// A failure's code was decided only once the run had returned, after its FATAL line: a stop signal
// that came while that line stuck in a console that nobody reads turned every failure into a stop
// (exit 10). Now the code is decided before the FATAL line, wherever the failure comes from (the
// request read, its validation, the result's file made before the calculation or written after
// it, a write of the spot threads), and kept; a stop signal at the line before, while the run
// still works towards its outcome, still gives 10. The failed writes go into /dev/full.
TEST_F(ProgramSignalsTest, AFailureKeepsItsCodeWhenAStopSignalComesAtItsFatalLine)
{
    if (const std::string reason = whyAStuckLineCannotBeSeen(); !reason.empty())
        GTEST_SKIP() << reason;
    writeRequest(validAirScatteringRequest(sampleDataFiles()));
    folder.writeFile("work/dose.bin", phantom::doseRequest(phantom::Kind::Water, {{0, 115.7, false}, {1, 94.7, false}},
                                                           {-6.0, 0.0, 6.0, 40.0}, 0)
                                          .SerializeAsString());
    folder.writeFile("work/garbage.bin", "not a request\n");
    folder.writeFile("work/empty.bin", "");
    folder.writeFile("bin/logger.config", "logger=INFO\nlogeventhandler=consolelogeventhandler\n");
    const bool full = std::filesystem::exists("/dev/full");
    if (full) {
        std::filesystem::create_symlink("/dev/full", work + "/full.pb");
        std::filesystem::create_symlink("/dev/full", work + "/spots.pb.bin");
    }
    RunOptions twoThreads;
    twoThreads.threads = 2;
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        RunOptions options;
        int exitCode;
        bool intoDevFull;
    } runs[] = {
        {"a request that does not parse", {"AirScatteringAlgorithm", work, "garbage.bin", "result.pb"}, {}, 4, false},
        {"a spot-dose file whose write fails",
         {"ProtonPencilBeamAlgorithmAsSpotDose", work, "dose.bin", "spots.pb"},
         twoThreads,
         6,
         true},
        {"a result in a missing folder",
         {"AirScatteringAlgorithm", work, "request.bin", "nofolder/result.pb"},
         {},
         7,
         false},
        {"a result whose write fails", {"AirScatteringAlgorithm", work, "request.bin", "full.pb"}, {}, 7, true},
        {"a missing request", {"AirScatteringAlgorithm", work, "missing.bin", "result.pb"}, {}, 8, false},
        {"an empty request", {"AirScatteringAlgorithm", work, "empty.bin", "result.pb"}, {}, 9, false},
    };
    for (const auto& run : runs) {
        if (run.intoDevFull && !full)
            continue;
        SCOPED_TRACE(run.what);
        const std::vector<std::string> lines = consoleLines(run.arguments, run.options, run.exitCode);
        const auto fatal = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& line) { return line.find(" FATAL ") != std::string::npos; });
        ASSERT_NE(fatal, lines.end());
        ASSERT_NE(fatal, lines.begin());
        const std::size_t fatalLine = static_cast<std::size_t>(fatal - lines.begin());
        EXPECT_EQ(exitCodeStoppedInLine(run.arguments, run.options, lines, fatalLine - 1), 10);
        EXPECT_EQ(exitCodeStoppedInLine(run.arguments, run.options, lines, fatalLine), run.exitCode);
    }
    if (!full)
        GTEST_SKIP() << "no /dev/full here: the failed writes were not tried";
}

}  // namespace
