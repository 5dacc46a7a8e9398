/*
 * Owns the process's loggers, handlers and system-log source, and delivers every formatted line
 * under one recursive lock. instance builds the registry once and registers close for exit. log
 * formats a line, reports FATAL and ASSERT lines to the system log, then hands the line to each
 * handler, ending the process after ASSERT. logWithoutWaiting does the same on a stack buffer
 * without the lock. close deregisters the source, then closes and drops the handlers.
 */
#include "logging/LoggerRegistry.h"

#include "platform/CrashSignals.h"
#include "platform/EscapedText.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace Tracelet {
namespace {

const std::string EVENT_SOURCE_KEY = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
const std::string EVENT_MESSAGE_FILE = "C:\\Windows\\Microsoft.NET\\Framework64\\v2.0.50727\\EventLogMessages.dll";
constexpr std::uint32_t TYPES_SUPPORTED = 7;
// Exit code for a process that runs on past the breakpoint raised after an ASSERT line.
constexpr int CONTINUED_BREAKPOINT_EXIT_CODE = 3;

// Writes the year padded to four, two-digit month and day, ':', two-digit hour, minute and second,
// and a blank: sixteen characters, well within the 64-byte buffers.
void writeTimeStamp(const platform::LocalTime& time, char* text, std::size_t size)
{
    std::snprintf(text, size, "%4i%02i%02i:%02i%02i%02i ", time.year, time.month, time.day, time.hour, time.minute,
                  time.second);
}

}  // namespace

LoggerRegistry::Setup LoggerRegistry::processSetup()
{
    return {LoggerConfiguration::locate(), platform::systemEventLog(), platform::executablePath()};
}

LoggerRegistry& LoggerRegistry::instance()
{
    // Built once, thread-safely as any function-local static, and never deleted here; close is
    // registered with atexit only after construction succeeded.
    static LoggerRegistry* const registry = [] {
        auto* built = new LoggerRegistry(processSetup());
        std::atexit(&LoggerRegistry::closeProcessRegistry);
        return built;
    }();
    return *registry;
}

void LoggerRegistry::closeProcessRegistry() { instance().close(); }

LoggerRegistry::LoggerRegistry(Setup setup)
    : m_configuration(std::move(setup.configurationFile)), m_eventLog(std::move(setup.eventLog))
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_configuration.load(m_handlers);
    m_includeTime = m_configuration.includeTime();
    // Made after loading, so it carries the configured default level; getLogger returns it when
    // memory runs out.
    m_fallbackLogger = std::make_shared<Logger>(FALLBACK_LOGGER_NAME, m_configuration.defaultLevel(), *this);
    installEventSource(setup.executablePath);
}

LoggerRegistry::~LoggerRegistry() { close(); }

// Two separate try blocks let the handlers close even when deregistration fails. Resetting the
// source to 0 makes later FATAL lines skip the system log and a second close deregister nothing.
void LoggerRegistry::close() noexcept
{
    try {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        if (m_eventSource != 0 && m_eventLog)
            m_eventLog->deregisterEventSource(m_eventSource);
        m_eventSource = 0;
    } catch (...) {
    }
    try {
        shutdown();
    } catch (...) {
    }
}

void LoggerRegistry::installEventSource(const std::optional<std::string>& executablePath)
{
    if (!m_eventLog)
        return;
    if (!executablePath) {
        std::cerr << "GetModuleFileName Failed\n";
        return;
    }
    // The file's name is outside text like any other: a newline in it would start a line of its own
    // in the system log, and a blank, ':' or '[' would end the tag of every line the program sends
    // there where a reader looks for the process or the text.
    const std::string source = platform::systemLogTag(std::filesystem::path(*executablePath).stem().string());
    // Each failure below is reported on standard error and returns before registerEventSource, so
    // no source is set and lines go to the handlers alone.
    platform::EventLog::Handle key = 0;
    long status = m_eventLog->createKey(EVENT_SOURCE_KEY + source, key);
    if (status != 0) {
        std::cerr << "Failed to install source: " << status << "\n";
        return;
    }
    status = m_eventLog->setExpandStringValue(key, "EventMessageFile", EVENT_MESSAGE_FILE);
    if (status == 0)
        status = m_eventLog->setDwordValue(key, "TypesSupported", TYPES_SUPPORTED);
    if (status != 0)
        std::cerr << "Failed to install source values: " << status << "\n";
    m_eventLog->closeKey(key);
    if (status != 0)
        return;
    m_eventSource = m_eventLog->registerEventSource(source);
    if (m_eventSource == 0)
        std::cerr << "Failed open source " << platform::quotedText(source) << ": " << platform::lastError() << "\n";
}

std::shared_ptr<Logger> LoggerRegistry::getLogger(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    try {
        // operator[] inserts an empty entry for a new name, filled on the next line.
        auto& logger = m_loggers[name];
        if (!logger)
            logger = std::make_shared<Logger>(name, m_configuration.levelFor(name), *this);
        return logger;
    } catch (...) {
        // Memory ran out: the caller still gets a logger, one that was made beforehand. A map
        // entry left without its logger is filled by the next request of the name.
        return m_fallbackLogger;
    }
}

void LoggerRegistry::log(int level, const std::string& loggerName, const std::string& message)
{
    // Released only for levels below ASSERT: after an ASSERT line the process ends holding it.
    std::unique_lock<std::recursive_mutex> hold(m_lock);
    std::string line;
    bool formatted = false;
    try {
        // If formatting throws, no handler gets a line, yet an ASSERT still ends the process
        // below.
        line = m_includeTime ? timeStamp(platform::localTime()) : std::string();
        line += levelName(level);
        line += ' ';
        line += loggerName;
        line += " - ";
        line += message;
        formatted = true;
    } catch (...) {
        std::fputs("Failed to format log line.\n", stderr);
    }

    if (formatted) {
        if ((level == FATAL || level == ASSERT) && m_eventSource != 0) {
            bool reported = false;
            try {
                reported = m_eventLog->reportError(m_eventSource, line);
            } catch (...) {
                // An exception counts as a failed report; the error code set here is the one the
                // notice then shows.
                platform::setLastError(platform::ERROR_INVALID_HANDLE);
            }
            if (!reported) {
                // Read before tell, which builds its text only on the first failure.
                const auto code = static_cast<unsigned>(platform::lastError());
                m_eventLogDrops.tell([code] {
                    return "Failed to write message: " + std::to_string(code) +
                           " (the system log dropped the line, which the log's handlers still get; later lines it "
                           "drops are not reported)";
                });
            }
        }
        // One handler that fails must not keep the line from the others, nor reach the caller.
        for (const auto& handler : m_handlers) {
            try {
                handler->write(level, line);
            } catch (...) {
                std::fputs("Failed to write log line to a handler.\n", stderr);
            }
        }
    }

    if (level == ASSERT) {
        platform::raiseBreakpoint();
        platform::terminateImmediately(CONTINUED_BREAKPOINT_EXIT_CODE);
    }
}

void LoggerRegistry::logWithoutWaiting(int level, const std::string& loggerName, const char* message) noexcept
{
    char line[LINE_WITHOUT_WAITING];
    char stamp[64] = "";
    if (m_includeTime)
        writeTimeStamp(platform::localTime(), stamp, sizeof stamp);
    const char* const name = level >= TRACE && level <= ASSERT ? LEVEL_NAMES[level] : "?";
    // The newline is the handlers': the event log takes the line without it.
    const int length = std::snprintf(line, sizeof line - 1, "%s%s %s - %s", stamp, name, loggerName.c_str(), message);
    if (length < 0)
        return;
    const std::size_t size = std::min(static_cast<std::size_t>(length), sizeof line - 2);
    // The system log gets the line while it is still terminated, before the newline overwrites the
    // terminator.
    if ((level == FATAL || level == ASSERT) && m_eventSource != 0 && m_eventLog)
        m_eventLog->reportErrorWithoutWaiting(m_eventSource, line);
    line[size] = '\n';
    for (const auto& handler : m_handlers)
        handler->writeWithoutWaiting(line, size + 1);
}

// Holding the lock waits for a log call under way; clearing leaves later lines with no handler.
void LoggerRegistry::shutdown()
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    for (const auto& handler : m_handlers)
        handler->close();
    m_handlers.clear();
}

std::string LoggerRegistry::timeStamp(const platform::LocalTime& time)
{
    char text[64];
    writeTimeStamp(time, text, sizeof text);
    return text;
}

}  // namespace Tracelet
