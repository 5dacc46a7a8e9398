#include "platform/CrashSignals.h"
#include "platform/DebugHelp.h"
#include "platform/EventLog.h"
#include "platform/Files.h"
#include "platform/Library.h"
#include "platform/Process.h"
#include "platform/Symbols.h"
#include "platform/tests/FolderSyncs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace platform;

TEST(Process, ExecutableIdentifiersAndTime)
{
    const auto path = executablePath();
    ASSERT_TRUE(path);
    EXPECT_NE(path->find("platform_PlatformTest"), std::string::npos);
    EXPECT_EQ(*executableFolder() + "/platform_PlatformTest", *path);
    EXPECT_EQ(processId(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_NE(threadId(), 0u);
    const LocalTime now = localTime();
    EXPECT_GE(now.year, 2000);
    EXPECT_TRUE(now.month >= 1 && now.month <= 12 && now.day >= 1 && now.day <= 31);
}

TEST(Files, CreateReplacesAndReportsFailure)
{
    const std::string name = "platform_files_test.txt";
    std::ofstream(name) << "old content";
    const int file = createFile(name);
    ASSERT_NE(file, INVALID_FILE);
    closeFile(file);
    std::ifstream in(name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
    std::remove(name.c_str());

    EXPECT_EQ(createFile("/nonexistent-folder/x"), INVALID_FILE);
    EXPECT_EQ(lastError(), static_cast<std::uint32_t>(ENOENT));
}

// The program's files are written where their names stand: a link to a regular file (or to
// nothing), or a second name of a regular file, is replaced by a new file, and the file it stood
// for stays as it was; a link to a device or a pipe is written through, as the device or pipe
// itself would be.
TEST(Files, CreateReplacesALinkOrASecondNameOfARegularFileAndWritesThroughOneToADevice)
{
    char folderName[] = "/tmp/ppb-platform-links-XXXXXX";
    ASSERT_NE(::mkdtemp(folderName), nullptr);
    const std::string folder = folderName;
    const auto contentOf = [](const std::string& name) {
        std::ifstream in(name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::ofstream(folder + "/outside.bin") << "outside";
    struct Case {
        const char* name;
        std::string target;
    };
    for (const Case& c : {Case{"to a regular file", folder + "/outside.bin"}, Case{"to nothing", folder + "/none.bin"},
                          Case{"to a device", "/dev/null"}}) {
        SCOPED_TRACE(c.name);
        const std::string link = folder + "/link.bin";
        ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
        const int file = createFile(link);
        ASSERT_NE(file, INVALID_FILE) << lastError();
        EXPECT_TRUE(writeFile(file, "new", 3));
        const bool regular = isRegularFile(file);
        closeFile(file);
        struct stat status {};
        ASSERT_EQ(::lstat(link.c_str(), &status), 0);
        if (c.target == "/dev/null") {
            EXPECT_FALSE(regular);
            EXPECT_TRUE(S_ISLNK(status.st_mode));
        } else {
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(contentOf(link), "new");
        }
        std::remove(link.c_str());
    }
    EXPECT_EQ(contentOf(folder + "/outside.bin"), "outside");
    EXPECT_NE(::access((folder + "/none.bin").c_str(), F_OK), 0);

    const std::string secondName = folder + "/second.bin";
    ASSERT_EQ(::link((folder + "/outside.bin").c_str(), secondName.c_str()), 0);
    const int file = createFile(secondName);
    ASSERT_NE(file, INVALID_FILE) << lastError();
    EXPECT_TRUE(writeFile(file, "new", 3));
    closeFile(file);
    EXPECT_EQ(contentOf(secondName), "new");
    EXPECT_EQ(contentOf(folder + "/outside.bin"), "outside");
    struct stat status {};
    ASSERT_EQ(::stat(secondName.c_str(), &status), 0);
    EXPECT_EQ(status.st_nlink, 1u);
    std::remove(secondName.c_str());
    std::remove((folder + "/outside.bin").c_str());
    EXPECT_EQ(::rmdir(folder.c_str()), 0);
}

TEST(Files, WriteSyncAndCloseReportTheirFailures)
{
    const std::string name = "platform_files_sync_test.bin";
    const std::string bytes(300000, 'x');
    const int file = createFile(name);
    ASSERT_NE(file, INVALID_FILE);
    EXPECT_TRUE(writeFile(file, bytes.data(), bytes.size()));
    EXPECT_TRUE(syncFile(file));
    EXPECT_TRUE(closeFile(file));
    std::ifstream in(name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    std::remove(name.c_str());
    // A new file gets what the umask leaves, as any newly made file does.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const int created = createFile(name);
    struct stat attributes {};
    ASSERT_EQ(::fstat(created, &attributes), 0);
    EXPECT_EQ(attributes.st_mode & 0777, 0666 & ~mask);
    closeFile(created);
    std::remove(name.c_str());

    const int full = createFile("/dev/full");
    EXPECT_FALSE(writeFile(full, bytes.data(), 1));
    EXPECT_EQ(lastError(), static_cast<std::uint32_t>(ENOSPC));
    closeFile(full);

    const int keepsNothing = createFile("/dev/null");
    EXPECT_TRUE(writeFile(keepsNothing, bytes.data(), bytes.size()));
    EXPECT_FALSE(syncFile(keepsNothing));
    EXPECT_EQ(lastError(), static_cast<std::uint32_t>(EINVAL));
    EXPECT_TRUE(closeFile(keepsNothing));
    EXPECT_FALSE(closeFile(-2));
    EXPECT_EQ(lastError(), static_cast<std::uint32_t>(EBADF));
    EXPECT_TRUE(closeFile(INVALID_FILE));
}

TEST(Files, PartsWrittenAtTheirOffsetsInAnyOrderAndTheFileCut)
{
    const std::string name = "platform_files_offsets_test.bin";
    const int file = createFile(name);
    ASSERT_NE(file, INVALID_FILE);
    EXPECT_TRUE(isRegularFile(file));
    EXPECT_TRUE(writeFileAt(file, 6, "world", 5));
    EXPECT_TRUE(writeFileAt(file, 0, "hello ", 6));
    EXPECT_TRUE(syncFileData(file));
    EXPECT_TRUE(truncateFile(file, 9));
    EXPECT_TRUE(syncFile(file));
    EXPECT_TRUE(closeFile(file));
    std::ifstream in(name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello wor");
    std::remove(name.c_str());

    const int device = createFile("/dev/null");
    EXPECT_FALSE(isRegularFile(device));
    EXPECT_FALSE(syncFileData(device));
    EXPECT_EQ(lastError(), static_cast<std::uint32_t>(EINVAL));
    closeFile(device);
    EXPECT_FALSE(writeFileAt(-2, 0, "x", 1));
    EXPECT_EQ(lastError(), static_cast<std::uint32_t>(EBADF));
    EXPECT_FALSE(truncateFile(-2, 0));
}

TEST(Files, DirectoryTestAndCurrentDirectory)
{
    const std::string file = "platform_directory_test.txt";
    std::ofstream(file) << "x";
    EXPECT_TRUE(directoryExist("."));
    EXPECT_FALSE(directoryExist(file));  // a regular file is not a directory
    EXPECT_FALSE(directoryExist("/nonexistent-folder"));
    EXPECT_FALSE(directoryExist(""));
    std::remove(file.c_str());

    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_TRUE(setCurrentDirectory("/"));
    char now[4096];
    ASSERT_NE(::getcwd(now, sizeof now), nullptr);
    EXPECT_STREQ(now, "/");
    EXPECT_FALSE(setCurrentDirectory("/nonexistent-folder"));
    ASSERT_TRUE(setCurrentDirectory(before));
}

TEST(Files, FailureTextNamesThePathAsGivenAndAsResolvedWithTheReason)
{
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_TRUE(setCurrentDirectory("/tmp"));
    EXPECT_EQ(fileFailureText("Could not open file", "run/../p.cmi", ENOENT),
              "Could not open file 'run/../p.cmi' (/tmp/p.cmi): No such file or directory");
    EXPECT_EQ(fileFailureText("Could not write file", "/dev/full", ENOSPC),
              "Could not write file '/dev/full' (/dev/full): No space left on device");
    EXPECT_EQ(fileFailureText("Could not read file", "a b", "not a message"),
              "Could not read file 'a b' (/tmp/a b): not a message");
    // A path from a request cannot start a log line of its own, in the path, its resolved form or
    // a reason that quotes it.
    EXPECT_EQ(fileFailureText("Could not open file", "x\nFATAL y", "no file \"x\nFATAL y\""),
              "Could not open file 'x\\nFATAL y' (/tmp/x\\nFATAL y): no file \"x\\nFATAL y\"");
    // Nor can a quote in it end the quoted path early, so that the line reads as if another path
    // had been tried; a reason that quotes a value itself comes ready and goes in as it is.
    EXPECT_EQ(fileFailureText("Could not open file", "x' (/etc/passwd): Permission denied", ENOENT),
              "Could not open file 'x\\' (/etc/passwd): Permission denied' (/tmp/x\\' (/etc/passwd): Permission "
              "denied): No such file or directory");
    EXPECT_EQ(fileFailureText("Could not write file", "a'", LogText{"beside which " + quotedText("a'.bin")}),
              "Could not write file 'a\\'' (/tmp/a\\'): beside which 'a\\'.bin'");
    ASSERT_TRUE(setCurrentDirectory(before));
}

// Each reason is the one a person needs to mend the path; the superuser opens any file, so the
// row without the right to read runs only for others.
TEST(Files, OpenRegularFileSaysWhyItCannot)
{
    const std::string folder = "platform_open_test";
    ::mkdir(folder.c_str(), 0755);
    const std::string readable = folder + "/readable.txt";
    const std::string unreadable = folder + "/unreadable.txt";
    std::ofstream(readable) << "text";
    std::ofstream(unreadable) << "text";
    ::chmod(unreadable.c_str(), 0);
    struct Case {
        std::string path;
        std::string reason;  // empty: opens
    };
    std::vector<Case> cases = {
        {readable, ""},
        {folder + "/missing.txt", "No such file or directory"},
        {folder, "Is a directory"},
        {readable + "/below", "Not a directory"},
        {"/dev/null", "not a regular file"},
        {folder + "/loop", "Too many levels of symbolic links"},
    };
    ::symlink("loop", (folder + "/loop").c_str());
    if (::geteuid() != 0)
        cases.push_back({unreadable, "Permission denied"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::ifstream stream;
        std::string reason = "untouched";
        EXPECT_EQ(openRegularFile(c.path, stream, std::ios::binary, reason), c.reason.empty());
        EXPECT_EQ(stream.is_open(), c.reason.empty());
        EXPECT_EQ(reason, c.reason.empty() ? "untouched" : c.reason);
    }
    std::remove(readable.c_str());
    std::remove(unreadable.c_str());
    std::remove((folder + "/loop").c_str());
    ::rmdir(folder.c_str());
}

// A name survives a power loss once the folder that holds it is synced. Tests see each sync, and
// make it fail, through the observer.
TEST(Files, TheFolderOfANameIsSyncedAndItsFailureReported)
{
    char folderName[] = "/tmp/ppb-platform-folder-sync-XXXXXX";
    ASSERT_NE(::mkdtemp(folderName), nullptr);
    const std::string folder = folderName;
    {
        FolderSyncs syncs;
        EXPECT_TRUE(syncFolderOf(folder + "/not-made-yet.bin"));
        EXPECT_TRUE(syncFolderOf("bare-name.bin"));
        syncs.failWith(EIO);
        EXPECT_FALSE(syncFolderOf(folder + "/x.bin"));
        EXPECT_EQ(lastError(), static_cast<std::uint32_t>(EIO));
        EXPECT_EQ(syncs.folders(), (std::vector<std::string>{folder, ".", folder}));
    }
    EXPECT_FALSE(syncFolderOf("/nonexistent-folder/x.bin"));
    EXPECT_EQ(lastError(), static_cast<std::uint32_t>(ENOENT));
    if (::geteuid() != 0) {
        // Written into, but not readable: a folder opened only to be synced must be readable.
        ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
        EXPECT_FALSE(syncFolderOf(folder + "/x.bin"));
        EXPECT_EQ(lastError(), static_cast<std::uint32_t>(EACCES));
        ::chmod(folder.c_str(), 0700);
    }
    EXPECT_EQ(::rmdir(folder.c_str()), 0);
}

// The name is switched between a regular file and a pipe, again and again, while it is opened: a
// pipe that takes the file's place after the check is refused, never waited on (a reader of a pipe
// waits for a writer, which here never comes).
TEST(Files, OpenRegularFileNeverWaitsOnAPipePutInTheFilesPlace)
{
    char folderName[] = "/tmp/ppb-platform-pipe-swap-XXXXXX";
    ASSERT_NE(::mkdtemp(folderName), nullptr);
    const std::string folder = folderName;
    const std::string pipe = folder + "/pipe";
    const std::string name = folder + "/name";
    const std::string next = folder + "/next";
    std::ofstream(folder + "/text.txt") << "text";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("text.txt", name.c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread switcher([&] {
        for (unsigned i = 0; !stop.load(); ++i) {
            ::unlink(next.c_str());
            if (::symlink(i % 2 == 0 ? "text.txt" : "pipe", next.c_str()) != 0 ||
                ::rename(next.c_str(), name.c_str()) != 0)
                break;
        }
    });
    auto opening = std::async(std::launch::async, [&] {
        std::vector<std::string> reasons;
        for (int attempt = 0; attempt < 20000 && !stop.load(); ++attempt) {
            std::ifstream stream;
            std::string reason;
            if (!openRegularFile(name, stream, std::ios::binary, reason))
                reasons.push_back(reason);
        }
        return reasons;
    });
    if (opening.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the open waited on the pipe";
        stop = true;
        // A writer lets the waiting open go on.
        while (opening.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
    }
    stop = true;
    switcher.join();
    const std::vector<std::string> reasons = opening.get();
    EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "not a regular file"),
              static_cast<std::ptrdiff_t>(reasons.size()));
    std::filesystem::remove_all(folder);
}

// --- fault filter ---------------------------------------------------------------------------------

namespace {
std::atomic<int> g_filterCalls{0};

long announcingFilter(ExceptionPointers* exception)
{
    ++g_filterCalls;
    std::fprintf(stderr, "filter %d signal %d\n", g_filterCalls.load(), exception->signalNumber);
    return EXCEPTION_EXECUTE_HANDLER;
}
}  // namespace

class FaultFilter : public ::testing::TestWithParam<int> {};

TEST_P(FaultFilter, RunsOnceThenTheProcessDiesByTheSignal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int signalNumber = GetParam();
    EXPECT_EXIT(
        {
            setUnhandledExceptionFilter(&announcingFilter);
            ::raise(signalNumber);
        },
        ::testing::KilledBySignal(signalNumber), "filter 1 signal " + std::to_string(signalNumber));
}

INSTANTIATE_TEST_SUITE_P(Signals, FaultFilter, ::testing::Values(SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP));

TEST(FaultFilterDeath, SeveralFaultingThreadsReportOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setUnhandledExceptionFilter(+[](ExceptionPointers*) -> long {
                std::fprintf(stderr, "report\n");
                ::usleep(200 * 1000);  // let the others fault meanwhile
                return EXCEPTION_EXECUTE_HANDLER;
            });
            std::vector<std::thread> threads;
            for (int i = 0; i < 4; ++i)
                threads.emplace_back([] { ::raise(SIGSEGV); });
            for (auto& thread : threads)
                thread.join();
        },
        ::testing::KilledBySignal(SIGSEGV), "^report\n$");
}

TEST(FaultFilter, EveryThreadPreparesAnAlternateStackOfItsOwnOnce)
{
    const auto current = [] {
        stack_t stack{};
        ::sigaltstack(nullptr, &stack);
        return stack;
    };
    stack_t first{};
    stack_t again{};
    stack_t other{};
    bool otherHadNone = false;
    std::thread([&] {
        EXPECT_TRUE(prepareThreadForFaults());
        first = current();
        EXPECT_TRUE(prepareThreadForFaults());
        again = current();
    }).join();
    std::thread([&] {
        otherHadNone = (current().ss_flags & SS_DISABLE) != 0;
        prepareThreadForFaults();
        other = current();
    }).join();
    EXPECT_EQ(first.ss_flags & SS_DISABLE, 0);
    EXPECT_GE(first.ss_size, std::size_t(64 * 1024));
    EXPECT_EQ(again.ss_sp, first.ss_sp);  // mapped once per thread
    EXPECT_TRUE(otherHadNone);            // a new thread starts without one
    EXPECT_EQ(other.ss_flags & SS_DISABLE, 0);
}

TEST(FaultFilterDeath, ABreakpointWithoutFilterEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(raiseBreakpoint(), ::testing::KilledBySignal(SIGTRAP), "");
}

TEST(FaultFilterDeath, TerminateImmediatelySkipsExitHandlers)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] { std::fprintf(stderr, "exit handler ran\n"); });
            terminateImmediately(3);
        },
        ::testing::ExitedWithCode(3), "^$");
}

// --- event log ------------------------------------------------------------------------------------

TEST(MemoryEventLog, RecordsRegistrationAndEntries)
{
    MemoryEventLog log;
    EventLog::Handle key = 0;
    EXPECT_EQ(log.createKey("Application\\engine", key), 0);
    EXPECT_EQ(log.setDwordValue(key, "TypesSupported", 7), 0);
    log.closeKey(key);
    const auto source = log.registerEventSource("engine");
    ASSERT_NE(source, 0u);
    EXPECT_TRUE(log.reportError(source, "FATAL line"));
    EXPECT_TRUE(log.deregisterEventSource(source));
    EXPECT_FALSE(log.reportError(source, "late"));
    EXPECT_EQ(log.keys(), std::vector<std::string>{"Application\\engine"});
    EXPECT_EQ(log.values().at("TypesSupported"), "7");
    EXPECT_EQ(log.entries(), std::vector<std::string>{"FATAL line"});
    EXPECT_FALSE(log.keyOpen());
}

TEST(SystemEventLog, TakesErrorEntriesOnlyThroughItsRegisteredSource)
{
    const auto log = systemEventLog();
    EventLog::Handle key = 0;
    EXPECT_EQ(log->createKey("Application\\platform_PlatformTest", key), 0);
    EXPECT_EQ(log->setExpandStringValue(key, "EventMessageFile", "messages"), 0);
    log->closeKey(key);
    EXPECT_FALSE(log->reportError(0, "no source"));
    EXPECT_EQ(lastError(), ERROR_INVALID_HANDLE);
    const auto source = log->registerEventSource("platform_PlatformTest");
    ASSERT_NE(source, 0u);
    EXPECT_TRUE(log->reportError(source, "FATAL platform test entry"));
    EXPECT_TRUE(log->deregisterEventSource(source));
}

namespace {

// A system log at a socket of the test's own, in a folder of its own, with the source "engine"
// registered, and the two ways of reporting to it.
class SocketEventLog {
public:
    struct Send {
        const char* what;
        std::function<bool(const char*)> send;
        bool setsLastError;
    };

    SocketEventLog()
    {
        std::string name = (std::filesystem::temp_directory_path() / "ppb-event-log-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr)
            ADD_FAILURE() << "no folder for the socket: " << std::strerror(errno);
        m_folder = name;
        path = m_folder + "/log";
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        log = systemEventLog(path);
        source = log->registerEventSource("engine");
        sends = {
            {"reportError", [this](const char* text) { return log->reportError(source, text); }, true},
            {"reportErrorWithoutWaiting",
             [this](const char* text) { return log->reportErrorWithoutWaiting(source, text); }, false},
        };
    }
    ~SocketEventLog()
    {
        log->deregisterEventSource(source);
        for (const int socket : m_sockets)
            ::close(socket);
        ::unlink(path.c_str());
        ::rmdir(m_folder.c_str());
    }
    SocketEventLog(const SocketEventLog&) = delete;
    SocketEventLog& operator=(const SocketEventLog&) = delete;

    // A logger's socket of the type bound at the path; closed at the end.
    int bound(int type)
    {
        const int socket = kept(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        return socket;
    }
    // A socket of this process, closed at the end.
    int kept(int socket)
    {
        m_sockets.push_back(socket);
        return socket;
    }

    std::string path;
    sockaddr_un address{};
    std::shared_ptr<EventLog> log;
    EventLog::Handle source = 0;
    std::vector<Send> sends;

private:
    std::string m_folder;
    std::vector<int> m_sockets;
};

// An entry of the source "engine" of this process as syslog() sends it: the priority (facility
// user, priority err), the time stamp, the tag with the process id, then the text (no pattern).
std::regex syslogEntry(const std::string& text)
{
    return std::regex("<11>[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d engine\\[" + std::to_string(::getpid()) +
                      "\\]: " + text);
}

}  // namespace

// Each entry reaches the log's socket as syslog() would send it, and a log that takes no more (its
// logger stalled, the socket's queue full) drops it at once instead of holding up the process:
// syslog() waited for ever. A log where nobody listens loses its entries as syslog() does, without
// a fault to report.
TEST(SystemEventLog, AnEntryIsSentAsSyslogSendsItOrDroppedAtOnce)
{
    SocketEventLog at;
    ASSERT_NE(at.source, 0u);
    EXPECT_TRUE(at.log->reportError(at.source, "nobody listens"));
    EXPECT_FALSE(at.log->reportErrorWithoutWaiting(at.source, "nobody listens"));

    const int listener = at.bound(SOCK_DGRAM);
    EXPECT_FALSE(at.log->reportErrorWithoutWaiting(0, "no source"));
    for (const auto& send : at.sends) {
        SCOPED_TRACE(send.what);
        ASSERT_TRUE(send.send("FATAL ExecutableLibrary - stopped"));
        char entry[512];
        pollfd arrived{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&arrived, 1, 10000), 1) << "no entry reached the socket";
        const ssize_t size = ::recv(listener, entry, sizeof entry, 0);
        ASSERT_GT(size, 0);
        EXPECT_TRUE(std::regex_match(std::string(entry, static_cast<std::size_t>(size)),
                                     syslogEntry("FATAL ExecutableLibrary - stopped")))
            << std::string(entry, static_cast<std::size_t>(size));

        // Unread, the socket's queue fills up: the next entry is dropped, not waited for.
        while (send.send("filling")) {
        }
        setLastError(0);
        EXPECT_FALSE(send.send("dropped"));
        if (send.setsLastError) {
            EXPECT_EQ(lastError(), static_cast<std::uint32_t>(EAGAIN));
        }
        while (::recv(listener, entry, sizeof entry, MSG_DONTWAIT) > 0) {
        }
    }
}

// A logger that listens on a stream socket (some system loggers' setting, some containers' log
// relays) got nothing: the datagram was refused (EPROTOTYPE, error 91). Each entry goes on a
// stream connection of its own, ended by a NUL byte as syslog() ends it there; a logger whose
// backlog is full refuses the connection, and the entry is dropped at once.
TEST(SystemEventLog, AStreamLoggerGetsEachEntryEndedByANulOrItIsDroppedAtOnce)
{
    SocketEventLog at;
    ASSERT_NE(at.source, 0u);
    const int listener = at.bound(SOCK_STREAM);
    // A backlog of one: each connection of a sent entry is taken before the next is made.
    ASSERT_EQ(::listen(listener, 1), 0);
    for (const auto& send : at.sends) {
        SCOPED_TRACE(send.what);
        ASSERT_TRUE(send.send("FATAL ExecutableLibrary - stopped"));
        const int connection = at.kept(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        ASSERT_GE(connection, 0) << "no connection reached the socket";
        // The sender has closed its end: the entry is whole, and the read ends at its end.
        std::string entry;
        char bytes[512];
        for (ssize_t size; (size = ::recv(connection, bytes, sizeof bytes, 0)) > 0;)
            entry.append(bytes, static_cast<std::size_t>(size));
        ASSERT_FALSE(entry.empty());
        EXPECT_EQ(entry.back(), '\0');
        entry.pop_back();
        EXPECT_TRUE(std::regex_match(entry, syslogEntry("FATAL ExecutableLibrary - stopped"))) << entry;
    }

    // Unaccepted, the connections fill the backlog: the next entry is dropped, not waited for.
    for (;;) {
        const int client = at.kept(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(client, reinterpret_cast<const sockaddr*>(&at.address), sizeof at.address) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
    }
    for (const auto& send : at.sends) {
        SCOPED_TRACE(send.what);
        setLastError(0);
        EXPECT_FALSE(send.send("dropped"));
        if (send.setsLastError) {
            EXPECT_EQ(lastError(), static_cast<std::uint32_t>(EAGAIN));
        }
    }
}

TEST(MemoryEventLog, FailsAtTheChosenStepWithItsCode)
{
    using Step = MemoryEventLog::Step;
    struct Outcome {
        Step step;
        bool failed;
        std::uint32_t error;  // lastError right after the step
    };
    const Step steps[] = {Step::CreateKey, Step::SetExpandStringValue, Step::SetDwordValue, Step::RegisterEventSource,
                          Step::ReportError};
    for (const Step chosen : steps) {
        MemoryEventLog log;
        log.failAt(chosen, 5);
        setLastError(0);
        std::vector<Outcome> outcomes;
        const auto record = [&](Step step, bool failed) { outcomes.push_back({step, failed, lastError()}); };
        // Every step is made, in registration order; only the chosen one fails.
        EventLog::Handle key = 0;
        record(Step::CreateKey, log.createKey("k", key) != 0);
        record(Step::SetExpandStringValue, log.setExpandStringValue(key, "a", "b") != 0);
        record(Step::SetDwordValue, log.setDwordValue(key, "c", 1) != 0);
        const auto source = log.registerEventSource("s");
        record(Step::RegisterEventSource, source == 0);
        if (source != 0)  // a report needs a source
            record(Step::ReportError, !log.reportError(source, "x"));
        ASSERT_EQ(outcomes.size(), chosen == Step::RegisterEventSource ? 4u : 5u);
        for (const auto& outcome : outcomes) {
            const bool isChosen = outcome.step == chosen;
            EXPECT_EQ(outcome.failed, isChosen) << static_cast<int>(chosen) << " " << static_cast<int>(outcome.step);
            if (isChosen) {
                EXPECT_EQ(outcome.error, 5u) << static_cast<int>(chosen);
            }
        }
    }
}

// --- libraries and the debugging library -----------------------------------------------------------

TEST(Library, SystemLoaderFindsTheDebuggingLibraryByPlainNameOnly)
{
    auto library = loadLibrary("dbghelp.dll");
    ASSERT_TRUE(library);
    for (const char* name : {"SymGetModuleInfo64", "SymLoadModule64", "SymInitialize", "SymUnloadModule64",
                             "SymEnumerateModules64", "SymCleanup", "SymFunctionTableAccess64", "SymGetModuleBase64",
                             "SymGetSymFromAddr64", "SymSetOptions", "SymGetOptions", "UnDecorateSymbolName",
                             "SymUnDName64", "StackWalk64", "MiniDumpWriteDump"})
        EXPECT_TRUE(library->entryPoint(name)) << name;
    EXPECT_FALSE(library->entryPoint("NoSuchEntry"));
    EXPECT_EQ(lastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_FALSE(loadLibrary(*executableFolder() + "/dbghelp.dll"));
    EXPECT_EQ(lastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Library, ScopedLoaderTakesOverUntilItEnds)
{
    struct NoLibraries : LibraryLoader {
        std::unique_ptr<Library> load(const std::string&) const override { return nullptr; }
    } none;
    {
        ScopedLibraryLoader scope(none);
        EXPECT_FALSE(loadLibrary("dbghelp.dll"));
    }
    EXPECT_TRUE(loadLibrary("dbghelp.dll"));
}

namespace {
template <typename Fn>
Fn entry(const Library& library, const char* name)
{
    return reinterpret_cast<Fn>(library.entryPoint(name));
}

__attribute__((noinline)) void captureHere(dbghelp::Context& context)
{
    dbghelp::captureContext(context);
    asm volatile("" ::: "memory");
}

int internalFunction(int x) { return x * 3; }  // not in the dynamic symbol table
}  // namespace

// Exported, so the symbol handler can name it.
__attribute__((noinline)) int exportedFunctionForSymbols(int x)
{
    asm volatile("" ::: "memory");
    return x + 1;
}

TEST(DebugHelp, WalksCapturedFramesAndNamesThem)
{
    using namespace dbghelp;
    auto library = loadLibrary(DEBUG_HELP_LIBRARY);
    const ProcessHandle process = currentProcess();
    ASSERT_TRUE(entry<SymInitializeFn>(*library, "SymInitialize")(process, nullptr, false));

    Context context{};
    captureHere(context);
    ASSERT_GT(context.frameCount, 2u);

    StackFrame frame{};
    const auto walk = entry<StackWalk64Fn>(*library, "StackWalk64");
    const auto moduleBase = entry<SymGetModuleBase64Fn>(*library, "SymGetModuleBase64");
    ASSERT_TRUE(walk(IMAGE_FILE_MACHINE_AMD64, process, currentThread(), &frame, &context, nullptr, nullptr,
                     +[](ProcessHandle p, std::uint64_t address) -> std::uint64_t {
                         auto lib = loadLibrary(DEBUG_HELP_LIBRARY);
                         const auto module = moduleOfAddress(address);
                         return module ? entry<SymLoadModule64Fn>(*lib, "SymLoadModule64")(
                                             p, -1, module->fileName.c_str(), nullptr, module->base, 0)
                                       : 0;
                     },
                     nullptr));
    EXPECT_EQ(frame.pc, context.frames[0]);
    EXPECT_NE(moduleBase(process, frame.pc), 0u);

    ModuleInfo module{};
    ASSERT_TRUE(entry<SymGetModuleInfo64Fn>(*library, "SymGetModuleInfo64")(process, frame.pc, &module));
    EXPECT_STREQ(module.moduleName, "platform_PlatformTest");

    SymbolRecord symbol{};
    symbol.maxNameLength = NAME_LENGTH;
    std::uint64_t displacement = 99;
    const auto address = reinterpret_cast<std::uint64_t>(&exportedFunctionForSymbols);
    const auto symbolAt = entry<SymGetSymFromAddr64Fn>(*library, "SymGetSymFromAddr64");
    ASSERT_TRUE(symbolAt(process, address, &displacement, &symbol));
    EXPECT_EQ(displacement, 0u);
    char name[NAME_LENGTH];
    ASSERT_NE(entry<UnDecorateSymbolNameFn>(*library, "UnDecorateSymbolName")(symbol.name, name, sizeof name,
                                                                              UNDNAME_COMPLETE),
              0u);
    EXPECT_STREQ(name, "exportedFunctionForSymbols(int)");
    ASSERT_TRUE(symbolAt(process, address + 2, &displacement, &symbol));
    EXPECT_EQ(displacement, 2u);

    EXPECT_FALSE(symbolAt(process, reinterpret_cast<std::uint64_t>(&internalFunction), &displacement, &symbol));
    EXPECT_EQ(lastError(), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(internalFunction(1), 3);

    EXPECT_TRUE(entry<SymCleanupFn>(*library, "SymCleanup")(process));
    EXPECT_FALSE(entry<SymGetModuleInfo64Fn>(*library, "SymGetModuleInfo64")(process, frame.pc, &module));
}

TEST(DebugHelp, CrashReportHasEverySectionAndRefusesAnInvalidFile)
{
    using namespace dbghelp;
    auto library = loadLibrary(DEBUG_HELP_LIBRARY);
    const auto writeDump = entry<MiniDumpWriteDumpFn>(*library, "MiniDumpWriteDump");
    ExceptionPointers fault{SIGSEGV, 1, reinterpret_cast<void*>(0x10), threadId(), nullptr};
    MinidumpExceptionInformation exception{threadId(), &fault, true};

    const std::string name = "platform_crash_report_test.txt";
    const int file = createFile(name);
    ASSERT_TRUE(writeDump(currentProcess(), processId(), file, MINIDUMP_WITH_DATA_SEGS, &exception, nullptr, nullptr));
    closeFile(file);
    std::ifstream in(name);
    const std::string report(std::istreambuf_iterator<char>(in), {});
    std::remove(name.c_str());
    for (const char* part : {"Crash report\n", "Signal: 11 (SIGSEGV), code 1\n", "Faulting address: 0x0000000000000010\n",
                             "Thread: ", "Registers:\n", "Call stack:\n", "Memory map:\n", "platform_PlatformTest"})
        EXPECT_NE(report.find(part), std::string::npos) << part;

    EXPECT_FALSE(writeDump(currentProcess(), processId(), INVALID_FILE, MINIDUMP_WITH_DATA_SEGS, &exception, nullptr,
                           nullptr));
}
