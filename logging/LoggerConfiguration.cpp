/*
 * Turns the configuration file's lines into a default level, per-logger levels, output handlers
 * and the time-stamp switch, and answers level lookups by logger name. load passes each line to
 * interpret and catches what it throws, so one bad line leaves the rest in force. interpret
 * dispatches on the first key it finds and hands handler lines to addHandler and the factory.
 */
#include "logging/LoggerConfiguration.h"

#include "platform/Process.h"

#include <cctype>
#include <fstream>
#include <iostream>

namespace Tracelet {
namespace {

// Kept lower-case because they are sought in the lower-cased line.
const std::string DEFAULT_LEVEL_KEY = "logger=";
const std::string LOGGER_LEVEL_KEY = "logger.";
const std::string HANDLER_KEY = "logeventhandler=";
const std::string INCLUDE_TIME_KEY = "includetime";

// Casting to unsigned char keeps bytes above 127 from reaching std::tolower as negative values.
std::string lowerCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// An empty file name picks the default log file. An unknown type returns nullptr, which addHandler
// skips without a message.
std::shared_ptr<LogEventHandler> createHandler(const std::string& type, const std::string& fileName)
{
    if (type == FileLogEventHandler::typeName())
        return fileName.empty() ? FileLogEventHandler::create() : FileLogEventHandler::create(fileName);
    if (type == ConsoleLogEventHandler::typeName())
        return ConsoleLogEventHandler::create();
    if (type == ASyncFileLogEventHandler::typeName())
        return fileName.empty() ? ASyncFileLogEventHandler::create() : ASyncFileLogEventHandler::create(fileName);
    if (type == SharedLogEventHandler::typeName())
        return SharedLogEventHandler::create();
    return nullptr;
}

}  // namespace

// Trims blanks, CR included, then matches TRACE to FATAL only, so ASSERT cannot be configured: "
// debug\r" yields DEBUG.
bool parseLogLevel(const std::string& text, LogLevel& level)
{
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos)
        return false;
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    std::string name = text.substr(first, last - first + 1);
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (int candidate = TRACE; candidate <= FATAL; ++candidate)
        if (name == LEVEL_NAMES[candidate]) {
            level = static_cast<LogLevel>(candidate);
            return true;
        }
    return false;
}

LoggerConfiguration::LoggerConfiguration() : LoggerConfiguration(locate()) {}

LoggerConfiguration::LoggerConfiguration(std::string fileName) : m_fileName(std::move(fileName)) {}

std::string LoggerConfiguration::locate()
{
    const auto folder = platform::executableFolder();
    return folder ? *folder + "/logger.config" : "logger.config";
}

void LoggerConfiguration::load(std::vector<std::shared_ptr<LogEventHandler>>& handlers)
{
    // Without the file no handler is created and the defaults stay: WARN, with time stamps on.
    std::ifstream file(m_fileName);
    if (!file.is_open())
        return;
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        try {
            interpret(line, handlers);
        } catch (const std::exception& error) {
            std::cerr << "Error while parsing file=" << m_fileName << ": " << error.what() << std::endl;
        } catch (...) {
            std::cerr << "Error while parsing file=" << m_fileName << ": unknown error" << std::endl;
        }
    }
}

void LoggerConfiguration::interpret(const std::string& written, std::vector<std::shared_ptr<LogEventHandler>>& handlers)
{
    // Keys, levels, logger names and handler types are read lower-cased; a handler's file name is
    // taken from the line as written, at the same place (lower-casing keeps every byte's place).
    const std::string line = lowerCase(written);
    // Example: "Logger.Net=Info" becomes "logger.net=info". It holds no "logger=", and the logger
    // key sits at 0. The name runs from 7 up to the "=" at 10, so "net" gets INFO.
    if (const auto key = line.find(DEFAULT_LEVEL_KEY); key != std::string::npos) {
        parseLogLevel(line.substr(key + DEFAULT_LEVEL_KEY.size()), m_defaultLevel);
    } else if (const auto logger = line.find(LOGGER_LEVEL_KEY); logger != std::string::npos) {
        const auto nameStart = logger + LOGGER_LEVEL_KEY.size();
        const auto equals = line.find('=');
        // An "=" before the key leaves a level text that holds the key, which is no level.
        if (equals == std::string::npos || equals < nameStart)
            return;
        LogLevel level = m_defaultLevel;
        if (parseLogLevel(line.substr(equals + 1), level))
            m_loggerLevels[line.substr(nameStart, equals - nameStart)] = level;
    } else if (const auto handler = line.find(HANDLER_KEY); handler != std::string::npos) {
        const auto arguments = handler + HANDLER_KEY.size();
        addHandler(line.substr(arguments), written.substr(arguments), handlers);
    } else if (const auto time = line.find(INCLUDE_TIME_KEY); time != std::string::npos) {
        // The separator must be there: a line that ends with the key is an error.
        m_includeTime = line.substr(time + INCLUDE_TIME_KEY.size() + 1) == "on";
    }
}

void LoggerConfiguration::addHandler(const std::string& arguments, const std::string& writtenArguments,
                                     std::vector<std::shared_ptr<LogEventHandler>>& handlers)
{
    // Everything after the first blank, later blanks included, is the file name. In
    // "filelogeventhandler /srv/Logs/a.log" the type is "filelogeventhandler" and the file is
    // "/srv/Logs/a.log".
    const auto blank = arguments.find(' ');
    const std::string type = arguments.substr(0, blank);
    const std::string fileName = blank == std::string::npos ? std::string() : writtenArguments.substr(blank + 1);
    // A handler that throws while being created is reported and left out; the remaining lines
    // still load.
    try {
        if (auto created = createHandler(type, fileName))
            handlers.push_back(std::move(created));
    } catch (const std::exception& error) {
        std::cerr << "Failed to create LogEventHandler with file=" << fileName << ": " << error.what() << std::endl;
    } catch (...) {
        std::cerr << "Failed to create LogEventHandler with file=" << fileName << ": unknown error" << std::endl;
    }
}

LogLevel LoggerConfiguration::levelFor(const std::string& loggerName) const
{
    // Names are stored lower-cased, so the lookup lower-cases too. An unlisted name gets the
    // default level as the file last set it.
    const auto found = m_loggerLevels.find(lowerCase(loggerName));
    return found == m_loggerLevels.end() ? m_defaultLevel : found->second;
}

}  // namespace Tracelet
