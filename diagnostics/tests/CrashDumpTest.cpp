#include "diagnostics/CrashDump.h"
#include "diagnostics/tests/ChildProcess.h"
#include "logging/Logger.h"
#include "platform/DebugHelp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <sys/wait.h>
#include <thread>

using testfiles::TempDir;

TEST(DumpFileName, ApplicationBuildStampAndLocalTime)
{
    const struct {
        const char* stamp;
        platform::LocalTime time;
        const char* name;
    } cases[] = {
        {"Thu Nov 16 16:52:36 2017", {2018, 1, 2, 3, 4, 5},
         "ProtonPencilBeam-Thu-Nov-16-165236-2017-20180102-030405.dmp"},
        {"Thu Nov 16 16:52:36 2017", {2026, 12, 31, 23, 59, 59},
         "ProtonPencilBeam-Thu-Nov-16-165236-2017-20261231-235959.dmp"},
        {"Fri Nov  2 01:02:03 2018", {999, 1, 1, 0, 0, 0}, "ProtonPencilBeam-Fri-Nov--2-010203-2018-09990101-000000.dmp"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dumpFileName(c.stamp, c.time), std::optional<std::string>(c.name)) << c.stamp;
    EXPECT_FALSE(dumpFileName(std::string(300, 'x'), {2018, 1, 2, 3, 4, 5}));
    EXPECT_EQ(dumpFileName(std::string(222, 'x'), {2018, 1, 2, 3, 4, 5})->size(), 259u);
    EXPECT_FALSE(dumpFileName(std::string(223, 'x'), {2018, 1, 2, 3, 4, 5}));
}

TEST(BuildStamp, DayNameFromTheCompilersDate)
{
    const struct {
        const char* date;
        const char* time;
        const char* stamp;
    } cases[] = {
        {"Nov 16 2017", "16:52:36", "Thu Nov 16 16:52:36 2017"},
        {"Jan  2 2018", "03:04:05", "Tue Jan  2 03:04:05 2018"},
        {"Feb 29 2024", "00:00:00", "Thu Feb 29 00:00:00 2024"},
        {"Dec 31 2000", "23:59:59", "Sun Dec 31 23:59:59 2000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(buildStampOf(c.date, c.time), c.stamp);
    EXPECT_TRUE(std::regex_match(buildStamp(), std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4})")))
        << buildStamp();
}

namespace {

class NoLibraries : public platform::LibraryLoader {
public:
    std::unique_ptr<platform::Library> load(const std::string&) const override { return nullptr; }
};

class LibraryWithout : public platform::LibraryLoader {
public:
    explicit LibraryWithout(std::string entry) : m_entry(std::move(entry)) {}
    std::unique_ptr<platform::Library> load(const std::string& name) const override
    {
        if (name != platform::DEBUG_HELP_LIBRARY)
            return nullptr;
        auto entries = platform::debugHelpEntryPoints();
        entries.erase(m_entry);
        return std::make_unique<platform::EntryPointLibrary>(entries);
    }

private:
    std::string m_entry;
};

const std::string GENERATE = "INFO ExecutableLibrary - Generate dump file.";

class CrashDump : public ::testing::Test {
protected:
    // Runs the body in a child process whose current directory is the test's folder.
    template <typename Body>
    void runInChild(Body body)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        m_dir.shareWithDeathTests();
        EXPECT_EXIT(
            {
                childprocess::enter(m_dir);
                body();
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }

    TempDir m_dir;
};

}  // namespace

TEST_F(CrashDump, WritesTheReportIntoTheCurrentDirectoryAndLogsItsName)
{
    runInChild([] { EXPECT_EQ(generateDumpFile(nullptr), platform::EXCEPTION_EXECUTE_HANDLER); });
    const auto dumps = childprocess::dumpFiles(m_dir);
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_TRUE(std::regex_match(dumps[0], std::regex(R"(ProtonPencilBeam-\w{3}-\w{3}--?\d{1,2}-\d{6}-\d{4}-\d{8}-\d{6}\.dmp)")))
        << dumps[0];
    EXPECT_EQ(childprocess::logLines(m_dir),
              (std::vector<std::string>{GENERATE, "INFO ExecutableLibrary - The file has been successfully created [" +
                                                      dumps[0] + "]."}));
    EXPECT_NE(testfiles::readFile(m_dir.path(dumps[0])).find("Call stack:\n"), std::string::npos);
}

TEST_F(CrashDump, FailuresAreLoggedAndLeaveNoFile)
{
    const struct {
        void (*body)();
        const char* error;
    } cases[] = {
        {[] {
             NoLibraries none;
             platform::ScopedLibraryLoader scope(none);
             generateDumpFile(nullptr);
         },
         "ERROR ExecutableLibrary - dbghelp.dll not found."},
        {[] {
             LibraryWithout old("MiniDumpWriteDump");
             platform::ScopedLibraryLoader scope(old);
             generateDumpFile(nullptr);
         },
         "ERROR ExecutableLibrary - dbghelp.dll too old."},
        {[] {
             // The registry's log file opens here; the dump's folder is gone by the time it is written.
             Tracelet::Logger::getLogger("ExecutableLibrary");
             std::filesystem::create_directory("gone");
             if (::chdir("gone") != 0 || ::rmdir("../gone") != 0)
                 std::abort();
             generateDumpFile(nullptr);
         },
         "ERROR ExecutableLibrary - Failed to generated dump file."},
    };
    for (const auto& c : cases) {
        std::remove(m_dir.path(childprocess::LOG_FILE).c_str());
        runInChild(c.body);
        EXPECT_EQ(childprocess::logLines(m_dir), (std::vector<std::string>{GENERATE, c.error}));
        EXPECT_TRUE(childprocess::dumpFiles(m_dir).empty());
    }
}

TEST_F(CrashDump, AnAccessViolationLeavesAReportAndEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    m_dir.shareWithDeathTests();
    EXPECT_EXIT(
        {
            childprocess::enter(m_dir);
            installUnhandledExceptionFilter();
            volatile int* volatile nowhere = nullptr;
            *nowhere = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const auto dumps = childprocess::dumpFiles(m_dir);
    ASSERT_EQ(dumps.size(), 1u);
    const std::string report = testfiles::readFile(m_dir.path(dumps[0]));
    EXPECT_NE(report.find("Signal: 11 (SIGSEGV)"), std::string::npos);
    EXPECT_NE(report.find("Faulting address: 0x0000000000000000"), std::string::npos);
    EXPECT_NE(report.find("  rip 0x"), std::string::npos);
    EXPECT_EQ(childprocess::logLines(m_dir).at(0), GENERATE);
}

namespace {

volatile int g_neverReached = -1;

// Recurses until the thread's stack is gone.
int overflowStack(int depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == g_neverReached)
        return 0;
    return overflowStack(depth + 1) + frame[0];
}

}  // namespace

TEST_F(CrashDump, AStackOverflowOnAnotherThreadLeavesAReportAndItsLogLines)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    m_dir.shareWithDeathTests();
    EXPECT_EXIT(
        {
            childprocess::enter(m_dir);
            installUnhandledExceptionFilter();
            Tracelet::Logger::getLogger("ExecutableLibrary");
            std::thread worker([] {
                platform::prepareThreadForFaults();
                overflowStack(0);
            });
            worker.join();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const auto dumps = childprocess::dumpFiles(m_dir);
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_NE(testfiles::readFile(m_dir.path(dumps[0])).find("Signal: 11 (SIGSEGV)"), std::string::npos);
    EXPECT_EQ(childprocess::logLines(m_dir),
              (std::vector<std::string>{GENERATE, "INFO ExecutableLibrary - The file has been successfully created [" +
                                                      dumps[0] + "]."}));
}

TEST_F(CrashDump, ADoubleFreeWithASecondThreadEndsTheProcessWithinTheBound)
{
    // glibc ends the process from inside free while it holds the heap lock; the report allocates
    // and would wait on that lock for ever. The reporter's deadline ends the process instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    m_dir.shareWithDeathTests();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            childprocess::enter(m_dir);
            installUnhandledExceptionFilter();
            Tracelet::Logger::getLogger("ExecutableLibrary");
            std::thread([] {}).join();  // from now on the heap takes its locks
            void (*volatile release)(void*) = &std::free;
            void* const block = std::malloc(4000);  // beyond the per-thread caches
            void* const neighbour = std::malloc(100);
            release(block);
            release(block);
            release(neighbour);
        },
        [](int status) { return WIFSIGNALED(status) && (WTERMSIG(status) == SIGALRM || WTERMSIG(status) == SIGABRT); },
        "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}
