#pragma once
// The process-wide registry of loggers and output handlers.
//
// One re-entrant lock serialises logger requests, formatting, the event-log copy and every handler
// write, so lines never interleave and all handlers see them in one order. After an ASSERT line
// the registry raises a breakpoint while it still holds the lock: the crash filter then logs on
// the same thread, and every other thread stays out until the process ends. If the breakpoint
// returns (a debugger continued), the process ends with exit code 3.
//
// The process-wide registry is built on the first request and never freed: at exit its handlers
// are closed and its event source is released, and lines logged later reach nothing.
//
// Logging never throws into its callers: a line that cannot be formatted (memory exhausted) is
// dropped, a handler that fails is reported on the standard error stream and the others still get
// the line, and an ASSERT line always reaches its breakpoint. The event log never holds a line up
// (the system's drops what its logger does not take at once): the first copy it does not take is
// reported on the standard error stream, later ones are not, and the handlers get every line. A logger that
// cannot be made is replaced by the registry's own logger FALLBACK_LOGGER_NAME, at the default
// level.
//
// logWithoutWaiting is the one way around the lock, for a process that is being ended.
#include "logging/LogEventHandler.h"
#include "logging/Logger.h"
#include "logging/LoggerConfiguration.h"
#include "platform/EventLog.h"
#include "platform/Process.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Tracelet {

class LoggerRegistry {
public:
    // Where a registry takes its configuration and event log from.
    struct Setup {
        std::string configurationFile;
        std::shared_ptr<platform::EventLog> eventLog;
        std::optional<std::string> executablePath;  // names the event source
    };

    // The process's own: "logger.config" beside the executable and the system's event log.
    static Setup processSetup();

    static constexpr const char* FALLBACK_LOGGER_NAME = "Tracelet";

    static LoggerRegistry& instance();

    explicit LoggerRegistry(Setup setup);
    ~LoggerRegistry();
    LoggerRegistry(const LoggerRegistry&) = delete;
    LoggerRegistry& operator=(const LoggerRegistry&) = delete;

    std::shared_ptr<Logger> getLogger(const std::string& name);
    void log(int level, const std::string& loggerName, const std::string& message);
    // The line as log() makes it (cut to LINE_WITHOUT_WAITING bytes), for the forced end of the
    // process, when another thread may hold the lock for ever (stuck writing to an output nobody
    // reads): it takes no lock, allocates nothing, and hands the line to every handler's
    // writeWithoutWaiting and, for FATAL and ASSERT, to the event log's
    // reportErrorWithoutWaiting. Call it only while no thread can shut the registry down. Its lines
    // are the last of each handler's output: log() writes nothing there any more (each output
    // waits for a line of log() under way at most LastLinesGate::WRITERS_TIME).
    void logWithoutWaiting(int level, const std::string& loggerName, const char* message) noexcept;
    static constexpr std::size_t LINE_WITHOUT_WAITING = 1024;
    // Closes every handler in order and drops them; later lines reach no handler.
    void shutdown();

    // "%4i%02i%02i:%02i%02i%02i " of the time.
    static std::string timeStamp(const platform::LocalTime& time);

private:
    void installEventSource(const std::optional<std::string>& executablePath);
    // Releases the event source and shuts down; nothing escapes.
    void close() noexcept;
    static void closeProcessRegistry();

    std::recursive_mutex m_lock;
    LoggerConfiguration m_configuration;
    std::map<std::string, std::shared_ptr<Logger>> m_loggers;
    std::shared_ptr<Logger> m_fallbackLogger;
    std::vector<std::shared_ptr<LogEventHandler>> m_handlers;
    bool m_includeTime = true;
    std::shared_ptr<platform::EventLog> m_eventLog;
    platform::EventLog::Handle m_eventSource = 0;
    // The first line the event log does not take is told of on the standard error stream.
    FirstFaultNotice m_eventLogDrops;
};

}  // namespace Tracelet
