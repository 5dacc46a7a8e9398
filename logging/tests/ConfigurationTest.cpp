/*
 * Checks how the configuration reader turns a "logger.config" file into a default level,
 * per-logger levels, a time switch and handler objects, and what it reports on standard error.
 * Each case writes its text into a fresh temporary folder, loads it through the load() helper and
 * compares the result with what is expected. The helper also collects the handlers that were
 * created and the captured error text. A missing file is checked separately, and so is a file
 * whose handler lines cannot be honoured.
 */
#include "logging/LoggerConfiguration.h"
#include "logging/tests/TestFiles.h"
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Tracelet;
using testfiles::TempDir;

// Names are accepted in any case and with blanks around them, but "assert", an empty text and a
// name with a blank inside are not. The rejected cases expect WARN, which shows that a rejected
// text leaves the output level as it was.
TEST(ParseLogLevel, AcceptsTheSixLevelsOnly)
{
    const struct {
        const char* text;
        bool accepted;
        LogLevel level;
    } cases[] = {
        {"TRACE", true, TRACE}, {"debug", true, DEBUG},  {" Info\t", true, INFO}, {"warn", true, WARN},
        {"ERROR ", true, ERROR}, {"fatal", true, FATAL}, {"assert", false, WARN}, {"verbose", false, WARN},
        {"", false, WARN},       {"in fo", false, WARN},
    };
    for (const auto& c : cases) {
        // Preset to WARN so that a rejected text can be recognised: the level must come back still
        // WARN.
        LogLevel level = WARN;
        EXPECT_EQ(parseLogLevel(c.text, level), c.accepted) << c.text;
        EXPECT_EQ(level, c.level) << c.text;
    }
}

namespace {
struct Loaded {
    LoggerConfiguration configuration;
    std::vector<std::shared_ptr<LogEventHandler>> handlers;
    std::string errors;
};

// Writes the text as "logger.config" in the given folder and loads it into a new configuration.
// Standard error is captured only around load(), so the errors hold just what reading the file
// reported.
Loaded load(const TempDir& dir, const std::string& text)
{
    const std::string name = dir.path("logger.config");
    testfiles::writeFile(name, text);
    Loaded loaded{LoggerConfiguration(name), {}, {}};
    ::testing::internal::CaptureStderr();
    loaded.configuration.load(loaded.handlers);
    loaded.errors = ::testing::internal::GetCapturedStderr();
    return loaded;
}
}  // namespace

// Keys match in any case, even inside a longer line ("my logger.calc"). Logger names in the file
// are lower-cased, while a blank before '=' stays part of the name ("calc "). A later line for the
// same logger wins, and a line without '=' or with a rejected level changes nothing. "includetime"
// also takes ':' as its separator, and a value with blanks does not count as "on". A bare
// "includetime" is reported, yet the lines after it are still read (logger=info applies).
TEST(LoggerConfiguration, LevelsAndTimeSwitchFromTheFile)
{
    const struct {
        const char* text;
        LogLevel defaultLevel;
        std::vector<std::pair<const char*, LogLevel>> levels;
        bool includeTime;
        const char* errors;
    } cases[] = {
        {"LOGGER=Debug\n", DEBUG, {{"anything", DEBUG}}, true, ""},
        {"Logger.Calc=INFO\n", WARN, {{"calc", INFO}, {"Calc", INFO}, {"CALC", INFO}, {"other", WARN}}, true, ""},
        {"logger.calc = info\n", WARN, {{"calc", WARN}, {"calc ", INFO}}, true, ""},
        {"my logger.calc=info\n", WARN, {{"calc", INFO}}, true, ""},
        {"logger=assert\nlogger=verbose\n", WARN, {}, true, ""},
        {"logger.a=info\nlogger.a=fatal\nlogger.b info\nlogger.c=assert\n", WARN,
         {{"a", FATAL}, {"b", WARN}, {"c", WARN}}, true, ""},
        {"logger=error\r\nlogger.a=debug\r\nincludetime=off\r\n", ERROR, {{"a", DEBUG}}, false, ""},
        {"includetime=off\nincludetime=on\n", WARN, {}, true, ""},
        {"includetime=off\nIncludeTime:ON\n", WARN, {}, true, ""},
        {"includetime = on\n", WARN, {}, false, ""},
        {"includetime=off\n", WARN, {}, false, ""},
        {"includetime=on \n", WARN, {}, false, ""},
        {"includetime=off\nincludetime\nlogger=info\n", INFO, {}, false, "Error while parsing file="},
        {"no key here\n= on\n", WARN, {}, true, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const Loaded loaded = load(dir, c.text);
        EXPECT_EQ(loaded.configuration.defaultLevel(), c.defaultLevel) << c.text;
        // levelFor lower-cases the asked name, so "Calc" and "CALC" both find the "calc" entry,
        // and an unknown name gets the default level.
        for (const auto& [name, level] : c.levels)
            EXPECT_EQ(loaded.configuration.levelFor(name), level) << c.text << " / " << name;
        EXPECT_EQ(loaded.configuration.includeTime(), c.includeTime) << c.text;
        // Level and time lines never create a handler.
        EXPECT_TRUE(loaded.handlers.empty());
        // An expected error must open the captured text, followed by the file's name and ": ". The
        // check rfind(..., 0) == 0 tests for that prefix; where no error is expected, nothing at
        // all may be written.
        if (*c.errors)
            EXPECT_EQ(loaded.errors.rfind(c.errors + std::string(dir.path("logger.config")) + ": ", 0), 0u)
                << loaded.errors;
        else
            EXPECT_EQ(loaded.errors, "") << c.text;
    }
}

// Without a file there is nothing to read: no handlers, level WARN and the time kept in the lines.
TEST(LoggerConfiguration, MissingFileKeepsTheDefaults)
{
    TempDir dir;
    LoggerConfiguration configuration(dir.path("absent.config"));
    std::vector<std::shared_ptr<LogEventHandler>> handlers;
    configuration.load(handlers);
    EXPECT_TRUE(handlers.empty());
    EXPECT_EQ(configuration.defaultLevel(), WARN);
    EXPECT_TRUE(configuration.includeTime());
}

TEST(LoggerConfiguration, LocatedBesideTheExecutable)
{
    // The default configuration file is "logger.config" in the executable's folder.
    EXPECT_EQ(LoggerConfiguration().fileName(), *platform::executableFolder() + "/logger.config");
}

// Six handler lines yield four handlers, in the file's order. Unknown and empty types are skipped
// without a message, and a repeated console line makes two handlers.
TEST(LoggerConfiguration, HandlerLinesCreateHandlersInFileOrder)
{
    TempDir dir;
    const Loaded loaded = load(dir, "logeventhandler=FileLogEventHandler " + dir.path("Sub/LOG.TXT") +
                                        "\nlogeventhandler=consolelogeventhandler\n"
                                        "logeventhandler=consolelogeventhandler\n"
                                        "LogEventHandler=ASyncFileLogEventHandler " +
                                        dir.path("Async.Log") +
                                        "\nlogeventhandler=unknownhandler\nlogeventhandler=\n");
    ASSERT_EQ(loaded.handlers.size(), 4u);
    EXPECT_EQ(loaded.errors, "");
    EXPECT_TRUE(dynamic_cast<FileLogEventHandler*>(loaded.handlers[0].get()));
    EXPECT_TRUE(dynamic_cast<ConsoleLogEventHandler*>(loaded.handlers[1].get()));
    EXPECT_TRUE(dynamic_cast<ConsoleLogEventHandler*>(loaded.handlers[2].get()));
    EXPECT_TRUE(dynamic_cast<ASyncFileLogEventHandler*>(loaded.handlers[3].get()));

    ::testing::internal::CaptureStdout();
    for (const auto& handler : loaded.handlers)
        handler->write(WARN, "one line");
    // Only the two console handlers write to standard output, once each.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "one line\none line\n");
    // Closing drains the queued handler, so its file is complete when it is read.
    for (const auto& handler : loaded.handlers)
        handler->close();
    // The key and the type are read in any case, but the file name reaches the handler as written:
    // a service's log folder of mixed case is where its lines go.
    EXPECT_EQ(testfiles::readFile(dir.path("Sub/LOG.TXT")), "one line\n");
    EXPECT_EQ(testfiles::readFile(dir.path("Async.Log")), "one line\n");
    // No lower-cased folder or file appears, so the path was used exactly as written.
    EXPECT_FALSE(std::filesystem::exists(dir.path("sub")));
    EXPECT_FALSE(std::filesystem::exists(dir.path("async.log")));
}

TEST(LoggerConfiguration, BadHandlerLinesCreateNothing)
{
    TempDir dir;
    // A plain file, so no folder can be created below it and a log file there cannot be opened.
    testfiles::writeFile(dir.path("plainfile"), "");
    {
        // The key "logger." in the file name makes it a level line.
        const Loaded loaded = load(dir, "logeventhandler=filelogeventhandler " + dir.path("logger.txt") + "\n");
        EXPECT_TRUE(loaded.handlers.empty());
        EXPECT_EQ(loaded.errors, "");
    }
    {
        const std::string file = dir.path("plainfile/x.log");
        const Loaded loaded = load(dir, "logeventhandler=filelogeventhandler " + file + "\n");
        EXPECT_TRUE(loaded.handlers.empty());
        // The failure names the file and carries the handler's own message, and no handler is
        // added.
        EXPECT_EQ(loaded.errors, "Failed to create LogEventHandler with file=" + file +
                                     ": Failed to create file log event handler.\n");
    }
    {
        // A handler that cannot be made does not stop reading: the following level line still
        // takes effect.
        const Loaded loaded = load(dir, "logeventhandler=asyncfilelogeventhandler " + dir.path("plainfile/x.log") +
                                            "\nlogger=info\n");
        EXPECT_TRUE(loaded.handlers.empty());
        EXPECT_NE(loaded.errors.find(": Failed to create Asyncfile log event handler.\n"), std::string::npos);
        EXPECT_EQ(loaded.configuration.defaultLevel(), INFO);
    }
}
