/*
 * Runs failing contract checks in death-test children, then reads what they left in the shared
 * folder. Each child enters the folder, installs the crash filter and fails a Require. The parent
 * checks the logged report and its call stack, the dump file and its log lines, and that another
 * thread's logging stops at the report. It also checks that the breakpoint still ends the process
 * when allocations fail.
 */
#include "diagnostics/CallStack.h"
#include "diagnostics/Contract.h"
#include "diagnostics/CrashDump.h"
#include "diagnostics/tests/ChildProcess.h"
#include "logging/Logger.h"
#include "logging/tests/FailingAllocations.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using testfiles::TempDir;

namespace {
// The Require in failingFunctionForReport sits seven lines below. Adding or removing lines between
// them breaks the expected location in the log.
const int REQUIRE_LINE = __LINE__ + 7;
}

// Exported, so the report's call stack names it.
PPB_NOINLINE void failingFunctionForReport(int x)
{
    // The empty asm statements around the check keep the function a frame of its own in the
    // report's call stack.
    asm volatile("" ::: "memory");
    Require(x > 0) << Note(x) << Note("explained");
    asm volatile("" ::: "memory");
}

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ContractDeath : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The threadsafe style runs each child as a fresh run of the test program.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        m_dir.shareWithDeathTests();
    }
    TempDir m_dir;
};

}  // namespace

TEST_F(ContractDeath, FailedRequireReportsWithItsCallStackAndLeavesACrashReport)
{
    EXPECT_EXIT(
        {
            childprocess::enter(m_dir);
            installUnhandledExceptionFilter();
            failingFunctionForReport(0);
            std::exit(0);  // never reached
        },
        ::testing::KilledBySignal(SIGTRAP), "");

    const auto lines = childprocess::logLines(m_dir);
    ASSERT_GE(lines.size(), 10u);
    // The report comes first: the expression, then the location, then one line per Note, then the
    // call stack from the reporting routine outward.
    EXPECT_EQ(lines[0], "ASSERT ASSERT LOGGER - Require:  x > 0");
    EXPECT_EQ(lines[1], "  " __FILE__ ":" + std::to_string(REQUIRE_LINE) + "   failingFunctionForReport");
    EXPECT_EQ(lines[2], "   x = 0");
    EXPECT_EQ(lines[3], "   Note: explained");
    EXPECT_TRUE(contains(lines[4], ": diagnostics_ContractDeathTest! ContractKind::report(")) << lines[4];
    EXPECT_TRUE(contains(lines[5], "! ContractViolation::~ContractViolation() + ")) << lines[5];
    EXPECT_TRUE(contains(lines[6], "! failingFunctionForReport(int) + ")) << lines[6];

    const auto dumps = childprocess::dumpFiles(m_dir);
    ASSERT_EQ(dumps.size(), 1u);
    const std::size_t n = lines.size();
    // The dump's two lines come last, after a blank line that closes the report.
    EXPECT_EQ(lines[n - 3], "");
    EXPECT_EQ(lines[n - 2], "INFO ExecutableLibrary - Generate dump file.");
    EXPECT_EQ(lines[n - 1], "INFO ExecutableLibrary - The file has been successfully created [" + dumps[0] + "].");
    // The dump file's contents name the signal that ended the child.
    EXPECT_TRUE(contains(testfiles::readFile(m_dir.path(dumps[0])), "Signal: 5 (SIGTRAP)"));
}

TEST_F(ContractDeath, OtherThreadsLinesStopAtTheAssertLine)
{
    EXPECT_EXIT(
        {
            childprocess::enter(m_dir);
            installUnhandledExceptionFilter();
            std::thread worker([] {
                const auto logger = Tracelet::Logger::getLogger("Worker");
                // The worker logs without end, so it is still writing when the check fails.
                for (int i = 0;; ++i)
                    logger->warn("line " + std::to_string(i));
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            failingFunctionForReport(-1);
        },
        ::testing::KilledBySignal(SIGTRAP), "");

    const auto lines = childprocess::logLines(m_dir);
    std::size_t assertLine = lines.size();
    for (std::size_t i = 0; i < lines.size() && assertLine == lines.size(); ++i)
        if (lines[i].rfind("ASSERT ", 0) == 0)
            assertLine = i;
    ASSERT_LT(assertLine, lines.size());
    ASSERT_GT(assertLine, 0u);
    // The line just before the report is the worker's, which shows the worker was logging until
    // the report began. The loop below then checks that no worker line follows.
    EXPECT_EQ(lines[assertLine - 1].rfind("WARN Worker - line ", 0), 0u);
    for (std::size_t i = assertLine; i < lines.size(); ++i)
        EXPECT_FALSE(contains(lines[i], "Worker - ")) << i << ": " << lines[i];
    EXPECT_EQ(lines.back().rfind("INFO ExecutableLibrary - The file has been successfully created [", 0), 0u);
}

TEST_F(ContractDeath, AFailedCheckEndsThroughTheBreakpointWhenMemoryRunsOut)
{
    // The report cannot be built, but the check still ends the process through the breakpoint,
    // not through an exception escaping the violation's destructor.
    EXPECT_EXIT(
        {
            childprocess::enter(m_dir);
            Tracelet::Logger::getLogger("ASSERT LOGGER");
            FailingAllocations scope;
            failingFunctionForReport(0);
        },
        ::testing::KilledBySignal(SIGTRAP), "");
}
