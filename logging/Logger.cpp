/*
 * Forwards each logger's messages to the registry that made it once a lock-free level check
 * passes, and finds named loggers through the process-wide registry.
 */
#include "logging/Logger.h"

#include "logging/LoggerRegistry.h"

namespace Tracelet {

Logger::Logger(std::string name, LogLevel level, LoggerRegistry& registry)
    : m_name(std::move(name)), m_level(level), m_registry(&registry)
{
}

std::shared_ptr<Logger> Logger::getLogger(const std::string& name)
{
    return LoggerRegistry::instance().getLogger(name);
}

void Logger::debug(const std::string& message) { log(DEBUG, message); }
void Logger::error(const std::string& message) { log(ERROR, message); }
bool Logger::isDebugEnabled() const { return isEnabled(DEBUG); }
bool Logger::isErrorEnabled() const { return isEnabled(ERROR); }

// The level check comes first, so a disabled level never reaches the registry, not even during a
// forced end.
void Logger::logWithoutWaiting(LogLevel level, const char* message) noexcept
{
    if (isEnabled(level))
        m_registry->logWithoutWaiting(level, m_name, message);
}

void Logger::log(LogLevel level, const std::string& message)
{
    if (isEnabled(level))
        m_registry->log(level, m_name, message);
}

}  // namespace Tracelet
