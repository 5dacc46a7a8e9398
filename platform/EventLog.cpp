#include "platform/EventLog.h"

#include "platform/Process.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace platform {
namespace {

constexpr EventLog::Handle OPEN = 1;

// The longest entry sent; a longer one is cut. The system loggers take 8 KiB by default.
constexpr std::size_t ENTRY_BYTES = 8192;

// Sends the bytes on a stream connection of its own to the unix socket at the address, the way
// syslog() falls back to one where the logger listens on a stream socket. Nothing waits: a logger
// whose backlog is full refuses the connection (EAGAIN), and a send that would block leaves the
// rest unsent (EAGAIN). 0 when sent, else the error number.
int sendOnStream(const sockaddr_un& address, const char* bytes, std::size_t size) noexcept
{
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0)
        return errno;
    // A unix socket connects at once or not at all; it is never in progress.
    int error = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    while (error == 0 && size > 0) {
        const ssize_t sent = ::send(socket, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            bytes += sent;
            size -= static_cast<std::size_t>(sent);
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    ::close(socket);
    return error;
}

// Sends one entry to the unix socket at socketPath as syslog() sends it (RFC 3164: the priority,
// the time stamp, the tag with the process id, then the text): as a datagram, on a socket of its
// own that never waits, or where the logger listens on a stream socket instead (EPROTOTYPE), on a
// stream connection, the entry ended by a NUL byte as syslog() ends it there. A logger that takes
// nothing at once (stalled, its queue or its backlog full) does not get the entry. 0 when sent,
// else the error number. Allocates nothing and waits for nothing.
int sendEntry(const std::string& socketPath, const std::string& tag, const char* text) noexcept
{
    const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0)
        return errno;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    char stamp[32] = "";
    if (::localtime_r(&now, &parts))
        std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &parts);
    char entry[ENTRY_BYTES];
    const int length = std::snprintf(entry, sizeof entry, "<%d>%s %s[%d]: %s", LOG_USER | LOG_ERR, stamp,
                                     tag.c_str(), static_cast<int>(::getpid()), text);
    // snprintf ends the entry, cut or not, with a NUL right after these bytes.
    const std::size_t size = length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof entry - 1);
    int error = length < 0 ? EINVAL : 0;
    while (error == 0 && ::sendto(socket, entry, size, MSG_NOSIGNAL | MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        if (errno != EINTR)
            error = errno;
    }
    ::close(socket);
    if (error == EPROTOTYPE)
        error = sendOnStream(address, entry, size + 1);
    return error;
}

// No system logger to take the entry: no socket there, or nobody listening on it.
bool noLogger(int error) { return error == ENOENT || error == ECONNREFUSED; }

class SystemEventLog : public EventLog {
public:
    explicit SystemEventLog(std::string socketPath) : m_socketPath(std::move(socketPath)) {}

    long createKey(const std::string&, Handle& key) override
    {
        key = OPEN;
        return 0;
    }
    long setExpandStringValue(Handle, const std::string&, const std::string&) override { return 0; }
    long setDwordValue(Handle, const std::string&, std::uint32_t) override { return 0; }
    void closeKey(Handle) override {}

    Handle registerEventSource(const std::string& source) override
    {
        m_source = source;
        return OPEN;
    }
    bool reportError(Handle source, const std::string& text) override
    {
        if (source != OPEN) {
            setLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        const int error = sendEntry(m_socketPath, m_source, text.c_str());
        if (error == 0 || noLogger(error))
            return true;
        setLastError(static_cast<std::uint32_t>(error));
        return false;
    }
    bool reportErrorWithoutWaiting(Handle source, const char* text) noexcept override
    {
        return source == OPEN && sendEntry(m_socketPath, m_source, text) == 0;
    }
    bool deregisterEventSource(Handle source) override
    {
        if (source != OPEN) {
            setLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        return true;
    }

private:
    std::string m_socketPath;
    std::string m_source;
};

}  // namespace

std::string systemLogTag(const std::string& fileStem)
{
    std::string tag = fileStem.empty() ? "_" : fileStem;
    for (char& c : tag) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        if (!kept)
            c = '_';
    }
    return tag;
}

std::shared_ptr<EventLog> systemEventLog(std::string socketPath)
{
    return std::make_shared<SystemEventLog>(std::move(socketPath));
}

void MemoryEventLog::failAt(Step step, std::uint32_t code)
{
    m_failing = step;
    m_code = code;
}

bool MemoryEventLog::fails(Step step) const
{
    if (m_failing != step)
        return false;
    setLastError(m_code);
    return true;
}

long MemoryEventLog::createKey(const std::string& subKey, Handle& key)
{
    if (fails(Step::CreateKey))
        return static_cast<long>(m_code);
    m_keys.push_back(subKey);
    m_keyOpen = true;
    key = OPEN;
    return 0;
}

long MemoryEventLog::setExpandStringValue(Handle, const std::string& name, const std::string& value)
{
    if (fails(Step::SetExpandStringValue))
        return static_cast<long>(m_code);
    m_values[name] = value;
    return 0;
}

long MemoryEventLog::setDwordValue(Handle, const std::string& name, std::uint32_t value)
{
    if (fails(Step::SetDwordValue))
        return static_cast<long>(m_code);
    m_values[name] = std::to_string(value);
    return 0;
}

void MemoryEventLog::closeKey(Handle) { m_keyOpen = false; }

EventLog::Handle MemoryEventLog::registerEventSource(const std::string& source)
{
    if (fails(Step::RegisterEventSource))
        return 0;
    m_source = source;
    m_sourceOpen = true;
    return OPEN;
}

bool MemoryEventLog::reportError(Handle source, const std::string& text)
{
    if (fails(Step::ReportError))
        return false;
    if (source != OPEN || !m_sourceOpen) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    m_entries.push_back(text);
    return true;
}

bool MemoryEventLog::reportErrorWithoutWaiting(Handle source, const char* text) noexcept
{
    try {
        return reportError(source, std::string("(without waiting) ") + text);
    } catch (...) {
        return false;
    }
}

bool MemoryEventLog::deregisterEventSource(Handle source)
{
    if (source != OPEN || !m_sourceOpen) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    m_sourceOpen = false;
    return true;
}

}  // namespace platform
