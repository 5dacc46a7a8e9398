#pragma once
// The system event log and the registration of an event source with it.
//
// The system's log takes error entries under the executable's file stem (facility user, priority
// err); it has no registration key, so the key steps succeed without effect there. Its entries go
// to the log's socket (/dev/log) as syslog() sends them (a datagram, or on a stream connection
// where the logger listens on a stream socket), but on a socket of their own that never waits:
// syslog() waits, for ever, for a system logger that has stalled with its queue full, and holds
// the C library's lock meanwhile. An entry the logger does not take at once is dropped.
// MemoryEventLog keeps everything in memory and can be told to fail at one step.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// A program file's stem as the tag of the system log's entries: letters, digits, '.', '_' and '-'
// kept, every other byte '_' ("_" for an empty stem). A reader of the system log ends the tag at a
// blank, a ':' or a '[', and a file's name may hold any of them.
std::string systemLogTag(const std::string& fileStem);

class EventLog {
public:
    using Handle = std::uintptr_t;  // 0 is no handle

    virtual ~EventLog() = default;

    // Creates or opens the registration key of a source; 0 or an error code.
    virtual long createKey(const std::string& subKey, Handle& key) = 0;
    virtual long setExpandStringValue(Handle key, const std::string& name, const std::string& value) = 0;
    virtual long setDwordValue(Handle key, const std::string& name, std::uint32_t value) = 0;
    virtual void closeKey(Handle key) = 0;

    // The source's handle, or 0 with lastError() set.
    virtual Handle registerEventSource(const std::string& source) = 0;
    // Reports one error entry; false with lastError() set when it was not taken.
    virtual bool reportError(Handle source, const std::string& text) = 0;
    // As reportError, for a process that is being ended while another thread may be stuck in
    // reportError: takes no lock that reportError takes and waits for nothing; an entry the log
    // does not take at once is dropped (false).
    virtual bool reportErrorWithoutWaiting(Handle source, const char* text) noexcept = 0;
    virtual bool deregisterEventSource(Handle source) = 0;
};

// The system's log at the socket named (tests listen on one of their own). reportError is true when
// the entry was sent, and also where no system logger is there to take it (no socket at the path,
// or nobody listening on it: a bare container), where syslog() too loses it without a word; false,
// with the error number as lastError(), when a logger is there but did not take the entry at once
// (EAGAIN: its queue is full, or on a stream socket its backlog), or the send failed otherwise. An
// entry is cut at 8 KiB.
std::shared_ptr<EventLog> systemEventLog(std::string socketPath = "/dev/log");

class MemoryEventLog : public EventLog {
public:
    enum class Step { None, CreateKey, SetExpandStringValue, SetDwordValue, RegisterEventSource, ReportError };

    // Every call of the given step fails with the code.
    void failAt(Step step, std::uint32_t code);

    long createKey(const std::string& subKey, Handle& key) override;
    long setExpandStringValue(Handle key, const std::string& name, const std::string& value) override;
    long setDwordValue(Handle key, const std::string& name, std::uint32_t value) override;
    void closeKey(Handle key) override;
    Handle registerEventSource(const std::string& source) override;
    bool reportError(Handle source, const std::string& text) override;
    // Kept as reportError keeps it, marked "(without waiting) ".
    bool reportErrorWithoutWaiting(Handle source, const char* text) noexcept override;
    bool deregisterEventSource(Handle source) override;

    const std::vector<std::string>& keys() const { return m_keys; }
    const std::map<std::string, std::string>& values() const { return m_values; }
    const std::string& source() const { return m_source; }
    const std::vector<std::string>& entries() const { return m_entries; }
    bool keyOpen() const { return m_keyOpen; }
    bool sourceOpen() const { return m_sourceOpen; }

private:
    bool fails(Step step) const;

    Step m_failing = Step::None;
    std::uint32_t m_code = 0;
    std::vector<std::string> m_keys;
    std::map<std::string, std::string> m_values;
    std::string m_source;
    std::vector<std::string> m_entries;
    bool m_keyOpen = false;
    bool m_sourceOpen = false;
};

}  // namespace platform
