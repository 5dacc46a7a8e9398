/*
 * Reports facts about the running process: the executable's path (read from the /proc/self/exe
 * link) and its folder, the process and kernel thread ids, the local time, and a per-thread last
 * error code that failing platform calls set and their callers read afterwards.
 */
#include "platform/Process.h"

#include <climits>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

std::optional<std::string> executablePath()
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminating null, and a length that fills the whole buffer may be cut
    // short, so it is refused; a zero length sets no errno, hence ERROR_INVALID_HANDLE.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        setLastError(length < 0 ? static_cast<std::uint32_t>(errno) : ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::optional<std::string> executableFolder()
{
    auto path = executablePath();
    if (!path)
        return std::nullopt;
    const auto slash = path->find_last_of('/');
    if (slash == std::string::npos)
        return std::nullopt;
    return path->substr(0, slash);
}

std::uint32_t processId() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t threadId() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

LocalTime localTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    // tm_year counts years from 1900 and tm_mon months from 0.
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

namespace {
// One per thread, so one thread's failure never overwrites another thread's code.
thread_local std::uint32_t t_lastError = 0;
}

std::uint32_t lastError() { return t_lastError; }
void setLastError(std::uint32_t code) { t_lastError = code; }

}  // namespace platform
