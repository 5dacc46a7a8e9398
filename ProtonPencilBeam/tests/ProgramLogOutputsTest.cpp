// The log's own outputs failing, seen as the calling service sees the run: a system logger that has
// stalled with its queue full, and log files on a full disk. Neither may hold a run up or keep its
// FATAL line from the console; each is told of once on standard error. The program is shown these
// on mounts of its own (PrivateMounts.h); where the machine gives it none, the tests are skipped.
#include "ProgramFixture.h"
#include "PrivateMounts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

namespace {

// Standard error's whole text when the system log has dropped the run's FATAL line.
const std::string DROPPED = "Failed to write message: 11 (the system log dropped the line, which the log's handlers "
                            "still get; later lines it drops are not reported)\n";

class ProgramLogOutputsTest : public ProgramFixture {
protected:
    void SetUp() override
    {
        const std::string refusal = privateMountsRefusal(folder.makeFolder("probe"));
        if (!refusal.empty())
            GTEST_SKIP() << refusal;
    }
    ~ProgramLogOutputsTest() override
    {
        for (const int socket : m_sockets)
            ::close(socket);
    }

    static sockaddr_un addressOf(const std::string& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    }

    // A system logger's socket at the path, which the test reads only when it chooses to: a datagram
    // socket, or a stream socket that listens with a backlog of 0 (one connection waits at most).
    int systemLogAt(const std::string& path, int type = SOCK_DGRAM)
    {
        const int socket = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(path);
        EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        if (type == SOCK_STREAM) {
            EXPECT_EQ(::listen(socket, 0), 0);
        }
        m_sockets.push_back(socket);
        return socket;
    }

    // The program's /dev: a folder of the test's own, for the system log's socket, with an empty shm
    // folder, where LLVM's OpenMP runtime (of a clang build) registers itself and aborts without one.
    std::string privateDev()
    {
        folder.makeFolder("dev/shm");
        return folder / "dev";
    }

    // What the started program runs first, so that its /dev is the folder.
    static std::function<bool()> mountedAsDev(const std::string& dev)
    {
        return [dev] { return enterPrivateMounts() && ::mount(dev.c_str(), "/dev", nullptr, MS_BIND, nullptr) == 0; };
    }

    // Sends to the socket until its queue is full, as a stalled logger's is: a sender's first
    // datagram is refused.
    void fillQueue(const std::string& path)
    {
        const sockaddr_un address = addressOf(path);
        for (int senders = 0; senders < 256; ++senders) {
            const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            m_sockets.push_back(sender);
            int sent = 0;
            while (::sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 1)
                ++sent;
            if (sent == 0 && errno == EAGAIN)
                return;
        }
        ADD_FAILURE() << "the socket's queue did not fill up";
    }

    // Connects to the listening socket until its backlog is full, as a stalled logger's is: the
    // next connection is refused.
    void fillBacklog(const std::string& path)
    {
        const sockaddr_un address = addressOf(path);
        for (int clients = 0; clients < 256; ++clients) {
            const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            m_sockets.push_back(client);
            if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                EXPECT_EQ(errno, EAGAIN);
                return;
            }
        }
        ADD_FAILURE() << "the socket's backlog did not fill up";
    }

    // The system log's entry of the FATAL line (the whole log line, its newline left off) as
    // syslog() sends it.
    static void expectSystemLogEntry(const std::string& entry, const std::string& fatalLine)
    {
        const std::size_t tagEnd = entry.find("]: ") + 3;
        EXPECT_TRUE(std::regex_match(entry.substr(0, tagEnd),
                                     std::regex("<11>[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d "
                                                "ProtonPencilBeam\\[\\d+\\]: ")))
            << entry;
        EXPECT_EQ(entry.substr(tagEnd) + "\n", fatalLine);
    }

    // Runs the program, its console taken by consoleAndLogFile(), and checks what the caller sees
    // whatever the system log does: the exit code within 10 s, the FATAL line and the last line on
    // the console, and on standard error nothing, or the notice of a line the system log dropped.
    // The FATAL line, with its newline.
    std::string runToItsFatalLine(const std::string& what, const std::vector<std::string>& arguments,
                                  const RunOptions& options, int exitCode, bool dropped)
    {
        const auto started = std::chrono::steady_clock::now();
        const ProgramRun result = finish(start(arguments, options), std::chrono::seconds(10));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << what << ": exit " << result.exitCode << " after " << seconds << " s\n";
        EXPECT_EQ(result.exitCode, exitCode) << result.log;
        std::smatch fatal;
        std::regex_search(result.log, fatal, std::regex("FATAL ExecutableLibrary - [^\n]*\n"));
        EXPECT_FALSE(fatal.empty()) << result.log;
        const std::string console = readFile(folder / "console.txt");
        EXPECT_NE(console.find(fatal.str()), std::string::npos) << console;
        EXPECT_NE(console.find("Done with dose calculation.\n"), std::string::npos) << console;
        EXPECT_EQ(result.standardError, dropped ? DROPPED : "");
        return fatal.str();
    }

    // The lines of a run, INFO and above without time stamps, on the console (standard output, which
    // the returned file takes) and in the default log file unless other file handlers are given.
    int consoleAndLogFile(const std::string& fileHandlers = "logeventhandler=filelogeventhandler\n")
    {
        folder.writeFile("bin/logger.config",
                         "logger=INFO\nincludetime=off\nlogeventhandler=consolelogeventhandler\n" + fileHandlers);
        const int console = ::open((folder / "console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(console, 0);
        return console;
    }

    std::vector<int> m_sockets;
};

// syslog() waited for ever for a system logger whose queue was full, before the FATAL line reached
// the console or the log file: every failing run hung, and a stop then ended it with 10.
TEST_F(ProgramLogOutputsTest, AStalledSystemLogNeitherHoldsAFailingRunNorHidesItsFatalLine)
{
    const std::string dev = privateDev();
    const int systemLog = systemLogAt(dev + "/log");
    RunOptions options;
    options.standardOutput = consoleAndLogFile();
    options.beforeProgram = mountedAsDev(dev);
    writeRequest(contract::AirScatteringRequest());  // no field set: refused by validation
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        int exitCode;
    } runs[] = {
        {"a request file that is missing", {"AirScatteringAlgorithm", work, "missing.bin", "result.pb"}, 8},
        {"a request that is refused", {"AirScatteringAlgorithm", work, "request.bin", "result.pb"}, 9},
    };
    for (const bool stalled : {false, true}) {
        if (stalled)
            fillQueue(dev + "/log");
        for (const auto& r : runs) {
            const std::string what = std::string(r.what) + (stalled ? ", stalled system log" : ", reading system log");
            SCOPED_TRACE(what);
            const std::string fatal = runToItsFatalLine(what, r.arguments, options, r.exitCode, stalled);
            if (stalled || fatal.empty())
                continue;
            // A reading logger gets the FATAL line as syslog() sends it.
            char entry[2048];
            pollfd arrived{systemLog, POLLIN, 0};
            ASSERT_EQ(::poll(&arrived, 1, 10000), 1);
            const ssize_t size = ::recv(systemLog, entry, sizeof entry, 0);
            ASSERT_GT(size, 0);
            expectSystemLogEntry(std::string(entry, static_cast<std::size_t>(size)), fatal);
        }
    }
}

// A system logger that listens on a stream socket (some loggers' setting, some containers' log
// relays) got nothing: the datagram was refused, and standard error said "Failed to write message:
// 91". The FATAL line goes on a stream connection, ended by a NUL byte, as syslog() sends it there;
// a logger that takes no connection (its backlog full) drops it at once, told of once, and the run
// ends as it would.
TEST_F(ProgramLogOutputsTest, AStreamSystemLogGetsTheFatalLineOrDropsItWithoutHoldingTheRun)
{
    const std::string dev = privateDev();
    const int systemLog = systemLogAt(dev + "/log", SOCK_STREAM);
    RunOptions options;
    options.standardOutput = consoleAndLogFile();
    options.beforeProgram = mountedAsDev(dev);
    for (const bool full : {false, true}) {
        const std::string what = full ? "stream system log, backlog full" : "stream system log, taking connections";
        SCOPED_TRACE(what);
        if (full)
            fillBacklog(dev + "/log");
        const std::string fatal = runToItsFatalLine(
            what, {"AirScatteringAlgorithm", work, "missing.bin", "result.pb"}, options, 8, full);
        EXPECT_EQ(fatal, "FATAL ExecutableLibrary - Could not open request file.\n");
        if (full)
            continue;
        pollfd waiting{systemLog, POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, 10000), 1) << "no connection reached the socket";
        const int connection = ::accept4(systemLog, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(connection, 0);
        m_sockets.push_back(connection);
        std::string entry;
        char bytes[2048];
        for (ssize_t size; (size = ::recv(connection, bytes, sizeof bytes, 0)) > 0;)
            entry.append(bytes, static_cast<std::size_t>(size));
        ASSERT_FALSE(entry.empty());
        EXPECT_EQ(entry.back(), '\0');
        entry.pop_back();
        expectSystemLogEntry(entry, fatal);
    }
}

// A log file that cannot be written stayed at 0 bytes, and nothing said so. The first line that
// does not go in is told of on standard error, once per file; the console still gets every line.
TEST_F(ProgramLogOutputsTest, ALogFileOnAFullDiskIsToldOfOnceOnStandardError)
{
    const std::string full = folder.makeFolder("Full");
    RunOptions options;
    options.standardOutput = consoleAndLogFile("logeventhandler=filelogeventhandler " + full +
                                               "/Engine.log\nlogeventhandler=asyncfilelogeventhandler " + full +
                                               "/Queued.log\n");
    options.beforeProgram = [&full] {
        if (!enterPrivateMounts() || ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=4k") != 0)
            return false;
        // Every block taken.
        const int filler = ::open((full + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, 'x');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        ::close(filler);
        return true;
    };
    const ProgramRun result =
        finish(start({"AirScatteringAlgorithm", work, "missing.bin", "result.pb"}, options), std::chrono::seconds(60));
    EXPECT_EQ(result.exitCode, 8);
    const std::string console = readFile(folder / "console.txt");
    EXPECT_NE(console.find("FATAL ExecutableLibrary - Could not open request file.\n"), std::string::npos) << console;
    EXPECT_NE(console.find("Done with dose calculation.\n"), std::string::npos) << console;
    const std::string noSpace = "': No space left on device; it takes no more lines of this run.\n";
    EXPECT_EQ(result.standardError, "Could not write the log file '" + full + "/Engine.log" + noSpace +
                                         "Could not write the log file '" + full + "/Queued.log" + noSpace);
}

}  // namespace
