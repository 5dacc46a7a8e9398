#pragma once
// Named loggers. A logger passes a message whose level is at least its own to the registry that
// made it, which formats and delivers the line.
//
//   auto logger = Tracelet::Logger::getLogger("ExecutableLibrary");
//   if (logger->isDebugEnabled()) logger->debug(expensiveText());
#include "logging/LogLevel.h"

#include <atomic>
#include <memory>
#include <string>

// The members for DEBUG and ERROR are out of line: those names may be macros where this is included.
namespace Tracelet {

class LoggerRegistry;

class Logger {
public:
    // Made only by a registry, which outlives it.
    Logger(std::string name, LogLevel level, LoggerRegistry& registry);

    // The process-wide registry's logger of that name.
    static std::shared_ptr<Logger> getLogger(const std::string& name);

    const std::string& name() const { return m_name; }
    LogLevel level() const { return static_cast<LogLevel>(m_level.load()); }

    // Costs one atomic load and takes no lock.
    bool isEnabled(LogLevel level) const { return level >= m_level.load(); }
    void log(LogLevel level, const std::string& message);
    // For the process's forced end, while another thread may hold the registry's lock for ever:
    // see LoggerRegistry::logWithoutWaiting.
    void logWithoutWaiting(LogLevel level, const char* message) noexcept;

    void trace(const std::string& message) { log(TRACE, message); }
    void debug(const std::string& message);
    void info(const std::string& message) { log(INFO, message); }
    void warn(const std::string& message) { log(WARN, message); }
    void error(const std::string& message);
    void fatal(const std::string& message) { log(FATAL, message); }
    // Only the contract-violation report uses it; the registry ends the process after the line.
    void assertion(const std::string& message) { log(ASSERT, message); }

    bool isTraceEnabled() const { return isEnabled(TRACE); }
    bool isDebugEnabled() const;
    bool isInfoEnabled() const { return isEnabled(INFO); }
    bool isWarnEnabled() const { return isEnabled(WARN); }
    bool isErrorEnabled() const;
    bool isFatalEnabled() const { return isEnabled(FATAL); }

private:
    std::string m_name;
    std::atomic<int> m_level;
    LoggerRegistry* m_registry;
};

}  // namespace Tracelet
