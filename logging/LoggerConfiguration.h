#pragma once
// "logger.config": the default level, per-logger levels, the output handlers and the time-stamp
// switch. Read once, before any logger exists.
//
// Every line is read lower-cased, and taken by the first of these keys found anywhere in it:
//   logger=<level>                       the default level
//   logger.<name>=<level>                the level of one logger
//   logeventhandler=<type>[ <file>]      one output handler
//   includetime<c>on                     time stamps on (anything else after the key: off)
// Other lines are ignored. A line may end in CR LF. Keys, levels, logger names and handler types
// are thus case-insensitive, but a handler's file name is kept byte for byte as written: a
// file system tells /srv/Logs from /srv/logs.
#include "logging/LogEventHandler.h"
#include "logging/LogLevel.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Tracelet {

// Trims the text, upper-cases it and matches it against TRACE to FATAL; on a match stores the
// level and returns true, else leaves it untouched.
bool parseLogLevel(const std::string& text, LogLevel& level);

class LoggerConfiguration {
public:
    // The file beside the executable, or "logger.config" in the current directory when the
    // executable's folder cannot be had.
    LoggerConfiguration();
    explicit LoggerConfiguration(std::string fileName);

    // Reads the file if it opens and appends the handlers it creates. Problems of single lines
    // are reported on the standard error stream; nothing is thrown.
    void load(std::vector<std::shared_ptr<LogEventHandler>>& handlers);

    LogLevel levelFor(const std::string& loggerName) const;
    bool includeTime() const { return m_includeTime; }
    LogLevel defaultLevel() const { return m_defaultLevel; }
    const std::string& fileName() const { return m_fileName; }

    // The configuration file's full name beside the running executable.
    static std::string locate();

private:
    void interpret(const std::string& written, std::vector<std::shared_ptr<LogEventHandler>>& handlers);
    // arguments lower-cased, and as written.
    void addHandler(const std::string& arguments, const std::string& writtenArguments,
                    std::vector<std::shared_ptr<LogEventHandler>>& handlers);

    LogLevel m_defaultLevel = WARN;
    bool m_includeTime = true;
    std::string m_fileName;
    std::map<std::string, LogLevel> m_loggerLevels;
};

}  // namespace Tracelet
