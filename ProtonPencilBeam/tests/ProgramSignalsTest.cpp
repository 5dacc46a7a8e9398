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
// batch system's warning SIGUSR1): the run died of it, with its temporary result
// file left in the caller's folder and RESULT.bin cut inside a record. Now it stops in any phase:
// the spot loop after the spots under way, a phase without spots (here the wait for the spot-dose
// pipe's reader) within about a second; a FATAL line names the signal, the exit code is 10, an
// earlier RESULT stays as it was, RESULT.bin holds whole records, and nothing else is left.
TEST_F(ProgramSignalsTest, AStopSignalEndsTheRunInAnyPhaseWithCodeTenAndLeavesNoFile)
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
            const std::uint64_t ignored = signalSet(readFile(process + "/status"), "SigIgn");
            int threads = 0;
            int taking = 0;
            for (const auto& thread : std::filesystem::directory_iterator(process + "/task")) {
                // A thread that has ended since the listing leaves no status to read.
                const std::string status = readFile(thread.path() / "status");
                if (status.empty())
                    continue;
                const std::uint64_t blocked = signalSet(status, "SigBlk");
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

// Waits until the process's first thread waits in a write() (system call 1 on x86-64, 64 on
// AArch64, as /proc tells) with the pipe behind readEnd holding `queued` bytes: everything before
// the line it writes has gone in, and that line sticks. False when that does not come within 20 s.
bool waitUntilStuck(pid_t pid, int readEnd, int queued)
{
#if defined(__x86_64__)
    const std::string write = "1 ";
#elif defined(__aarch64__)
    const std::string write = "64 ";
#else
    const std::string write = "";
#endif
    const std::string syscall = "/proc/" + std::to_string(pid) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        int inPipe = -1;
        if (!write.empty() && ::ioctl(readEnd, FIONREAD, &inPipe) == 0 && inPipe == queued &&
            readFile(syscall).rfind(write, 0) == 0)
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

// Once a run has decided its exit code it still writes lines: at DEBUG "Result from calculation",
// then "Exit code C after S s." and "Done with dose calculation."; an early refusal its FATAL line
// and the usage line. A console that nobody reads held the process in that write for good, and
// every stop signal was taken and dropped. Now a stop signal ends the process within the grace at
// each of those lines, with the decided code (a computed result stays whole), at INFO and at DEBUG.
TEST_F(ProgramSignalsTest, AStopSignalEndsARunStuckInALineAfterItsCodeIsDecided)
{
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
    const std::vector<std::string> decided = {"Result from calculation", "Exit code ",
                                              "Wrong number of command line arguments"};
    for (const std::string level : {"INFO", "DEBUG"}) {
        folder.writeFile("bin/logger.config", "logger=" + level + "\nlogeventhandler=consolelogeventhandler\n");
        for (const auto& run : runs) {
            SCOPED_TRACE(level + ", " + run.what);
            // The run's console as it is when read, line by line.
            const std::string consoleFile = folder / "console.txt";
            RunOptions whole;
            whole.standardOutput = ::open(consoleFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_EQ(this->run(run.arguments, whole).exitCode, run.exitCode);
            ::close(whole.standardOutput);
            const std::string result = run.exitCode == 0 ? readFile(work + "/result.pb") : "";
            std::vector<std::string> lines;
            std::istringstream console(readFile(consoleFile));
            for (std::string line; std::getline(console, line);)
                lines.push_back(line + "\n");
            const auto first = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return std::any_of(decided.begin(), decided.end(),
                                   [&](const std::string& text) { return line.find(text) != std::string::npos; });
            });
            ASSERT_NE(first, lines.end()) << readFile(consoleFile);
            // Each line from there on sticks in turn: the pipe takes the lines before it and half of it.
            std::size_t before = 0;
            for (auto line = lines.begin(); line != lines.end(); before += line->size(), ++line) {
                if (line < first)
                    continue;
                SCOPED_TRACE(*line);
                const auto [readEnd, writeEnd] = pipeWithRoomFor(before + line->size() / 2);
                ASSERT_GE(readEnd, 0);
                RunOptions stuck;
                stuck.standardOutput = writeEnd;
                const StartedRun started = start(run.arguments, stuck);
                ::close(writeEnd);
                EXPECT_TRUE(waitUntilStuck(started.pid, readEnd, static_cast<int>(4096 - line->size() / 2)))
                    << "not stuck in this line";
                ::kill(started.pid, SIGTERM);
                EXPECT_EQ(finish(started, std::chrono::seconds(10)).exitCode, run.exitCode);
                ::close(readEnd);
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

}  // namespace
