#include "logging/LoggerRegistry.h"
#include "logging/tests/FailingAllocations.h"
#include "logging/tests/TestFiles.h"
#include "platform/CrashSignals.h"
#include "platform/StopSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace Tracelet;
using testfiles::TempDir;
using testfiles::readFile;
using Step = platform::MemoryEventLog::Step;

namespace {

const std::string EXECUTABLE = "/opt/engine/engine.bin";

// A registry on a "logger.config" of the given text whose one file handler writes "out.log".
class RegistryTest : public ::testing::Test {
protected:
    std::unique_ptr<LoggerRegistry> makeRegistry(const std::string& configuration,
                                                 std::optional<std::string> executable = EXECUTABLE)
    {
        // A log file of its own: this process deletes a named log file only once.
        m_output = m_dir.path("out" + std::to_string(++m_registries) + ".log");
        testfiles::writeFile(m_dir.path("logger.config"),
                             configuration + "\nlogeventhandler=filelogeventhandler " + m_output + "\n");
        return std::make_unique<LoggerRegistry>(
            LoggerRegistry::Setup{m_dir.path("logger.config"), m_eventLog, std::move(executable)});
    }
    std::string output() const { return m_output; }
    std::vector<std::string> written() const { return testfiles::lines(readFile(output())); }

    TempDir m_dir;
    int m_registries = 0;
    std::string m_output;
    std::shared_ptr<platform::MemoryEventLog> m_eventLog = std::make_shared<platform::MemoryEventLog>();
};

}  // namespace

TEST(LoggerRegistryTimeStamp, FixedWidthFieldsAndATrailingBlank)
{
    const struct {
        platform::LocalTime time;
        const char* text;
    } cases[] = {
        {{2017, 11, 16, 16, 52, 36}, "20171116:165236 "},
        {{2018, 1, 2, 3, 4, 5}, "20180102:030405 "},
        {{999, 12, 31, 23, 59, 59}, " 9991231:235959 "},
        {{2000, 10, 10, 0, 0, 0}, "20001010:000000 "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoggerRegistry::timeStamp(c.time), c.text);
}

TEST_F(RegistryTest, LoggerPassesLevelsAtOrAboveItsOwn)
{
    auto registry = makeRegistry("logger=warn\nlogger.chatty=trace\nlogger.quiet=fatal");
    const struct {
        const char* logger;
        LogLevel lowestPassed;
    } cases[] = {{"default", WARN}, {"chatty", TRACE}, {"quiet", FATAL}};
    for (const auto& c : cases) {
        auto logger = registry->getLogger(c.logger);
        for (int level = TRACE; level <= ASSERT; ++level)
            EXPECT_EQ(logger->isEnabled(static_cast<LogLevel>(level)), level >= c.lowestPassed)
                << c.logger << " " << level;
        EXPECT_EQ(logger->isTraceEnabled(), TRACE >= c.lowestPassed);
        EXPECT_EQ(logger->isDebugEnabled(), DEBUG >= c.lowestPassed);
        EXPECT_EQ(logger->isInfoEnabled(), INFO >= c.lowestPassed);
        EXPECT_EQ(logger->isWarnEnabled(), WARN >= c.lowestPassed);
        EXPECT_EQ(logger->isErrorEnabled(), ERROR >= c.lowestPassed);
        EXPECT_TRUE(logger->isFatalEnabled());
    }
    auto logger = registry->getLogger("default");
    logger->trace("t");
    logger->debug("d");
    logger->info("i");
    logger->warn("w");
    logger->error("e");
    logger->fatal("f");
    std::vector<std::string> levels;
    for (const auto& line : written())
        levels.push_back(line.substr(line.find(' ') + 1, 1));
    EXPECT_EQ(levels, (std::vector<std::string>{"W", "E", "F"}));
}

TEST_F(RegistryTest, LoggersByExactNameWithTheLevelOfTheLowerCasedName)
{
    auto registry = makeRegistry("logger.calc=info");
    auto upper = registry->getLogger("Calc");
    auto lower = registry->getLogger("calc");
    EXPECT_NE(upper, lower);
    EXPECT_EQ(upper->level(), INFO);
    EXPECT_EQ(lower->level(), INFO);
    EXPECT_EQ(registry->getLogger("Calc"), upper);
    EXPECT_EQ(upper->name(), "Calc");
}

TEST_F(RegistryTest, LineIsTimeLevelNameAndMessage)
{
    {
        auto registry = makeRegistry("includetime=off");
        registry->getLogger("ExecutableLibrary")->error("Request failed.\nsecond line");
        EXPECT_EQ(readFile(output()), "ERROR ExecutableLibrary - Request failed.\nsecond line\n");
    }
    {
        auto registry = makeRegistry("logger=trace");
        registry->log(INFO, "Calc", "message");
        registry->log(9, "Calc", "odd level");
        const auto lines = written();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{8}:\d{6} INFO Calc - message)"))) << lines[0];
        EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d{8}:\d{6} 9 Calc - odd level)"))) << lines[1];
    }
}

TEST_F(RegistryTest, FatalLinesAreCopiedToTheEventLog)
{
    auto registry = makeRegistry("includetime=off");
    EXPECT_EQ(m_eventLog->keys(),
              std::vector<std::string>{"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\engine"});
    EXPECT_EQ(m_eventLog->values().at("TypesSupported"), "7");
    EXPECT_FALSE(m_eventLog->keyOpen());
    EXPECT_EQ(m_eventLog->source(), "engine");

    auto logger = registry->getLogger("ExecutableLibrary");
    logger->error("not copied");
    logger->fatal("Calculation failed.");
    EXPECT_EQ(m_eventLog->entries(), std::vector<std::string>{"FATAL ExecutableLibrary - Calculation failed."});
    EXPECT_EQ(written(), (std::vector<std::string>{"ERROR ExecutableLibrary - not copied",
                                                   "FATAL ExecutableLibrary - Calculation failed."}));

    registry->shutdown();
    logger->fatal("after shutdown");
    EXPECT_EQ(m_eventLog->entries().size(), 2u);
    EXPECT_EQ(written().size(), 2u);
    registry->shutdown();

    registry.reset();
    EXPECT_FALSE(m_eventLog->sourceOpen());
}

// The event source is the program file's name, which is outside text like any other: the system
// log's readers end a tag at a blank, ':' or '[', and a newline would start an entry of its own.
TEST_F(RegistryTest, TheEventSourceKeepsOnlyWhatATagMayHold)
{
    const struct {
        std::string file;
        std::string tag;
    } cases[] = {
        {"/opt/engine/Proton_Pencil-Beam.2.bin", "Proton_Pencil-Beam.2"},
        {"/opt/engine/en\ngine\xe2\x80\xae.bin", "en_gine___"},
        {"/opt/engine/my engine: [1].bin", "my_engine___1_"},
        {"/opt/engine/\xc3\x9c" "ber\\x.bin", "__ber_x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto registry = makeRegistry("includetime=off", c.file);
        EXPECT_EQ(m_eventLog->source(), c.tag);
    }
}

// A thread stuck writing a line to an output that nobody reads holds the registry's lock for
// ever. The process's forced end still gets its line, as log() makes it, to the other handlers and
// the event log; the stuck output drops it rather than hold up the caller; a level below the
// logger's is dropped as log() drops it.
TEST_F(RegistryTest, ALineWithoutWaitingPassesAThreadStuckInAHandler)
{
    auto registry = makeRegistry("logger=info\nlogeventhandler=consolelogeventhandler");
    const auto logger = registry->getLogger("ExecutableLibrary");
    const std::regex fatalLine(R"(\d{8}:\d{6} FATAL ExecutableLibrary - Calculation stopped by signal SIGTERM\.)");
    EXPECT_EXIT(
        {
            int ends[2];
            if (::pipe(ends) != 0 || ::fcntl(ends[1], F_SETPIPE_SZ, 4096) < 0 || ::dup2(ends[1], STDOUT_FILENO) < 0)
                std::_Exit(2);
            std::thread([&] {
                for (;;)
                    logger->info(std::string(100, 'x'));
            }).detach();
            // Until the pipe takes no more: the writing thread waits in write(), holding the lock.
            for (int queued = -1, before = -2; queued != before;) {
                before = queued;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (::ioctl(ends[0], FIONREAD, &queued) != 0)
                    std::_Exit(4);
            }
            logger->logWithoutWaiting(DEBUG, "below the level");
            logger->logWithoutWaiting(FATAL, "Calculation stopped by signal SIGTERM.");
            const auto& entries = m_eventLog->entries();
            const std::string marked = "(without waiting) ";
            if (entries.size() != 1 || entries[0].rfind(marked, 0) != 0 ||
                !std::regex_match(entries[0].substr(marked.size()), fatalLine))
                std::_Exit(3);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const auto lines = written();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), fatalLine)) << lines.back();
    EXPECT_TRUE(std::regex_match(lines.front(), std::regex(R"(\d{8}:\d{6} INFO ExecutableLibrary - x+)")))
        << lines.front();
    EXPECT_EQ(readFile(output()).find("below the level"), std::string::npos);
}

namespace {
std::atomic<Logger*> g_stoppedLogger{nullptr};
std::atomic<bool> g_stopWritten{false};

// The forced stop of a run: its last lines written without waiting, then held, as an output that
// takes its time would hold it, until the process is ended.
void writeTheStopsLines(int)
{
    Logger* const logger = g_stoppedLogger.load();
    logger->logWithoutWaiting(FATAL, "Calculation stopped by signal SIGTERM.");
    logger->logWithoutWaiting(INFO, "Exit code 10 after 0.2 s.");
    logger->logWithoutWaiting(INFO, "Done with dose calculation.");
    g_stopWritten = true;
    std::this_thread::sleep_for(20 * platform::FORCED_STOP_HANDLER_TIME);
}
}  // namespace

// A forced stop wrote the run's last lines while the main thread went on. The main thread's lines
// that came after them followed them in a log file and, on a console that a shell opened without
// O_APPEND (">"), landed at standard output's older offset, over them: the log ended without the
// stop's FATAL line. Now the stop's lines are the last of every output, the console, a log file and
// a queued log file, whatever the main thread writes once they are written.
TEST_F(RegistryTest, TheForcedStopsLinesAreTheLastOfEveryOutput)
{
    const std::string console = m_dir.path("console.txt");
    const std::string queued = m_dir.path("queued.log");
    m_output = m_dir.path("out1.log");  // what the child's first registry writes
    EXPECT_EXIT(
        {
            const int file = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (file < 0 || ::dup2(file, STDOUT_FILENO) < 0)
                std::_Exit(2);
            std::signal(SIGTERM, SIG_DFL);
            platform::watchStopSignals(&writeTheStopsLines, 10, std::chrono::milliseconds(50));
            auto registry = makeRegistry("logger=info\nlogeventhandler=consolelogeventhandler\n"
                                         "logeventhandler=asyncfilelogeventhandler " +
                                         queued);
            const auto logger = registry->getLogger("ExecutableLibrary");
            g_stoppedLogger = logger.get();
            logger->info("Starting dose calculation.");
            ::kill(::getpid(), SIGTERM);
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!g_stopWritten) {
                if (std::chrono::steady_clock::now() > giveUp)
                    std::_Exit(3);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            for (int line = 0; line < 3; ++line)
                logger->info("A line of the main thread, after the forced stop's.");
            for (;;)
                ::pause();
        },
        ::testing::ExitedWithCode(10), "");
    const std::regex stopsLines[] = {
        std::regex(R"(\d{8}:\d{6} FATAL ExecutableLibrary - Calculation stopped by signal SIGTERM\.)"),
        std::regex(R"(\d{8}:\d{6} INFO ExecutableLibrary - Exit code 10 after 0\.2 s\.)"),
        std::regex(R"(\d{8}:\d{6} INFO ExecutableLibrary - Done with dose calculation\.)"),
    };
    for (const std::string& file : {console, output(), queued}) {
        SCOPED_TRACE(file);
        const std::string text = readFile(file);
        const auto lines = testfiles::lines(text);
        ASSERT_GE(lines.size(), 3u) << text;
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_TRUE(std::regex_match(lines[lines.size() - 3 + i], stopsLines[i])) << text;
        EXPECT_EQ(text.back(), '\n');
    }
}

TEST_F(RegistryTest, EventLogFailuresAreReportedAndLoggingGoesOn)
{
    const struct {
        Step step;
        std::uint32_t code;
        bool hasExecutable;
        std::string errors;
    } cases[] = {
        {Step::None, 0, false, "GetModuleFileName Failed\n"},
        {Step::CreateKey, 5, true, "Failed to install source: 5\n"},
        {Step::SetExpandStringValue, 5, true, "Failed to install source values: 5\n"},
        {Step::SetDwordValue, 87, true, "Failed to install source values: 87\n"},
        {Step::RegisterEventSource, 1722, true, "Failed open source 'engine': 1722\n"},
    };
    for (const auto& c : cases) {
        m_eventLog = std::make_shared<platform::MemoryEventLog>();
        m_eventLog->failAt(c.step, c.code);
        ::testing::internal::CaptureStderr();
        auto registry =
            makeRegistry("includetime=off", c.hasExecutable ? std::optional<std::string>(EXECUTABLE) : std::nullopt);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.errors);
        EXPECT_FALSE(m_eventLog->keyOpen());
        registry->log(FATAL, "x", "still written");
        EXPECT_TRUE(m_eventLog->entries().empty());
        EXPECT_EQ(written(), std::vector<std::string>{"FATAL x - still written"});
    }

    m_eventLog = std::make_shared<platform::MemoryEventLog>();
    auto registry = makeRegistry("includetime=off");
    m_eventLog->failAt(Step::ReportError, 11);
    ::testing::internal::CaptureStderr();
    registry->log(FATAL, "x", "reported");
    registry->log(FATAL, "x", "reported again");
    // Once: an event log that drops every line does not flood standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to write message: 11 (the system log dropped the line, which the log's handlers still get; "
              "later lines it drops are not reported)\n");
    EXPECT_EQ(written(), (std::vector<std::string>{"FATAL x - reported", "FATAL x - reported again"}));
}

TEST_F(RegistryTest, DestructionDrainsQueuedHandlers)
{
    const std::string queued = m_dir.path("queued.log");
    auto registry = makeRegistry("includetime=off\nlogeventhandler=asyncfilelogeventhandler " + queued);
    for (int i = 0; i < 3; ++i)
        registry->log(WARN, "x", std::to_string(i));
    registry.reset();
    EXPECT_EQ(readFile(queued), "WARN x - 0\nWARN x - 1\nWARN x - 2\n");
}

TEST_F(RegistryTest, LoggingNeverThrowsIntoItsCallers)
{
    auto registry = makeRegistry("includetime=off\nlogeventhandler=consolelogeventhandler");
    auto logger = registry->getLogger("calc");

    // A handler that throws (the console's stream reports its errors by exception) keeps the line
    // from neither the caller nor the handlers after it, nor the event log.
    struct RefusingBuffer : std::streambuf {
        int overflow(int) override { return traits_type::eof(); }
    } refusing;
    std::cout.exceptions(std::ios::badbit);
    std::streambuf* const console = std::cout.rdbuf(&refusing);
    ::testing::internal::CaptureStderr();
    bool threw = false;
    try {
        logger->fatal("handler fails");
    } catch (...) {
        threw = true;
    }
    std::cout.exceptions(std::ios::goodbit);
    std::cout.rdbuf(console);
    EXPECT_FALSE(threw);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write log line to a handler.\n");
    EXPECT_EQ(written(), std::vector<std::string>{"FATAL calc - handler fails"});
    EXPECT_EQ(m_eventLog->entries(), std::vector<std::string>{"FATAL calc - handler fails"});

    // Memory running out: the line is lost, the logger request answered with the fallback logger.
    const std::string message = "lost for want of memory";
    const std::string newName = "a logger requested while memory runs out";
    std::shared_ptr<Logger> made;
    ::testing::internal::CaptureStderr();
    try {
        FailingAllocations scope;
        logger->error(message);
        made = registry->getLogger(newName);
    } catch (...) {
        threw = true;
    }
    EXPECT_FALSE(threw);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to format log line.\n");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name(), LoggerRegistry::FALLBACK_LOGGER_NAME);
    EXPECT_EQ(registry->getLogger(newName)->name(), newName);
    logger->error("after");
    EXPECT_EQ(written(), (std::vector<std::string>{"FATAL calc - handler fails", "ERROR calc - after"}));
}

// The child ends at the breakpoint, before a folder of its own could be removed: it writes into the
// test's (a folder of the child's own was left in the temporary folder at every run).
TEST_F(RegistryTest, AnAssertLineReachesTheBreakpointWhenMemoryRunsOut)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    m_dir.shareWithDeathTests();
    EXPECT_EXIT(
        {
            auto registry = makeRegistry("includetime=off");
            auto logger = registry->getLogger("ASSERT LOGGER");
            const std::string report = "Require:  a report text longer than a short string";
            FailingAllocations scope;
            logger->assertion(report);
        },
        ::testing::KilledBySignal(SIGTRAP), "Failed to format log line.");
}

TEST_F(RegistryTest, LinesOfManyThreadsNeverInterleaveAndEveryHandlerSeesOneOrder)
{
    const std::string second = m_dir.path("second.log");
    auto registry = makeRegistry("includetime=off\nlogeventhandler=filelogeventhandler " + second);
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    const std::string padding(300, '.');
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            auto logger = registry->getLogger("t" + std::to_string(t));
            for (int i = 0; i < LINES; ++i)
                logger->warn(std::to_string(i) + padding + std::to_string(t));
        });
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(readFile(output()), readFile(second));
    const auto lines = written();
    ASSERT_EQ(lines.size(), std::size_t(THREADS * LINES));
    const std::regex whole(R"(WARN t(\d) - (\d+)\.{300}(\d))");
    std::vector<int> next(THREADS, 0);
    for (const auto& line : lines) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, whole)) << line;
        const int t = std::stoi(parts[1]);
        EXPECT_EQ(std::stoi(parts[3]), t) << line;
        EXPECT_EQ(std::stoi(parts[2]), next[t]++) << line;
    }
}

namespace {
LoggerRegistry* g_registry = nullptr;
platform::MemoryEventLog* g_eventLog = nullptr;
}

TEST_F(RegistryTest, AssertLineIsWrittenBeforeTheBreakpointWhichKeepsTheLockForItsThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    m_dir.shareWithDeathTests();
    m_output = m_dir.path("out1.log");  // what the child's first registry writes
    EXPECT_EXIT(
        {
            auto registry = makeRegistry("includetime=off\nlogger=info");
            g_registry = registry.get();
            g_eventLog = m_eventLog.get();
            platform::setUnhandledExceptionFilter(+[](platform::ExceptionPointers*) -> long {
                g_registry->getLogger("ExecutableLibrary")->info("Generate dump file.");
                for (const auto& entry : g_eventLog->entries())
                    std::fprintf(stderr, "event log entry: %s\n", entry.c_str());
                return platform::EXCEPTION_EXECUTE_HANDLER;
            });
            registry->getLogger("ASSERT LOGGER")->assertion("Require:  x > 0");
        },
        ::testing::KilledBySignal(SIGTRAP), "^event log entry: ASSERT ASSERT LOGGER - Require:  x > 0\n$");
    EXPECT_EQ(written(), (std::vector<std::string>{"ASSERT ASSERT LOGGER - Require:  x > 0",
                                                   "INFO ExecutableLibrary - Generate dump file."}));
    EXPECT_EQ(m_eventLog->entries().size(), 0u);  // the child's copy went to the child's log
}

TEST_F(RegistryTest, ABreakpointThatReturnsEndsTheProcessWithCodeThree)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    m_dir.shareWithDeathTests();
    m_output = m_dir.path("out1.log");  // what the child's first registry writes
    EXPECT_EXIT(
        {
            auto registry = makeRegistry("includetime=off");
            std::signal(SIGTRAP, SIG_IGN);
            registry->log(ASSERT, "ASSERT LOGGER", "report");
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(written(), std::vector<std::string>{"ASSERT ASSERT LOGGER - report"});
}

TEST(ProcessRegistry, LoggingAfterTheExitHandlersIsHarmless)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static std::shared_ptr<Logger> late;
    EXPECT_EXIT(
        {
            // Registered first, so it runs after the registry has closed.
            std::atexit([] {
                late->error("after the registry closed");
                Logger::getLogger("another")->warn("also after");
                std::fputs("late logging done\n", stderr);
            });
            late = Logger::getLogger("late");
            EXPECT_EQ(&LoggerRegistry::instance(), &LoggerRegistry::instance());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "late logging done");
}
