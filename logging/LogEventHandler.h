#pragma once
// The output side of the logging library: the handlers that the registry hands every finished
// line to, in the order "logger.config" created them.
#include "logging/LogLevel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Tracelet {

class LogEventHandler {
public:
    virtual ~LogEventHandler() = default;
    // Called under the registry's lock, so calls to one handler never overlap.
    virtual void write(int level, const std::string& line) = 0;
    virtual void close() = 0;
    // The process is being ended from outside while another thread may hold the registry's lock,
    // stuck in write(): the line, with its newline, goes out without a lock, straight to the
    // output's descriptor, as far as the output takes it at once; the rest is dropped. Called
    // without the lock, beside a write() that may be under way. Lines so written are the output's
    // last: from the first on, write() writes nothing into the output (see LastLinesGate). The
    // default drops the line.
    virtual void writeWithoutWaiting(const char* line, std::size_t size) noexcept;
};

// Keeps the lines of the process's forced end the last ones of an output. Once it is closed, the
// output's writers write nothing more: a line of theirs would follow the forced end's lines, or,
// in a file that a shell opened without O_APPEND (">"), land at an older offset over them. No
// lock: a writer's pass costs three atomic operations, and closing waits only a bounded time.
class LastLinesGate {
public:
    // A writer's way into the output, held while it writes: false once the gate is closed, and
    // the writer then writes nothing.
    class Pass {
    public:
        explicit Pass(LastLinesGate& gate) noexcept;
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const noexcept { return m_open; }

    private:
        LastLinesGate& m_gate;
        bool m_open;
    };

    // Closes the gate. The first close waits for the writers that passed to be done, at most
    // WRITERS_TIME: a writer stuck in an output that nobody reads is not waited for longer.
    void close() noexcept;
    static constexpr std::chrono::milliseconds WRITERS_TIME{100};

private:
    std::atomic<int> m_writers{0};
    std::atomic<bool> m_closed{false};
};

// A fault of one of the log's own outputs that the output cannot tell of itself (the system log
// dropped a line, a log file takes no more): told on the standard error stream the first time it
// happens, and not again, so that a fault on every line neither floods the console nor passes in
// silence. Standard error is where the logging library reports its own troubles.
class FirstFaultNotice {
public:
    // The first call writes the text that makeText gives, and a line end; later calls do nothing.
    void tell(const std::function<std::string()>& makeText) noexcept;

private:
    std::atomic<bool> m_told{false};
};

// An exception that carries one constant text; Tag keeps the handlers' exceptions apart.
template <typename Tag>
class ConstantTextException : public std::exception {
public:
    explicit ConstantTextException(const char* text) : m_text(text) {}
    const char* what() const noexcept override { return m_text; }

private:
    const char* m_text;
};

using FileLoggerException = ConstantTextException<struct FileLoggerTag>;
using SharedLoggerException = ConstantTextException<struct SharedLoggerTag>;

template <typename Item>
class SyncronizedQueue {
public:
    bool push(Item item)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_items.push_back(std::move(item));
        return true;
    }
    bool tryPop(Item& item)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_items.empty())
            return false;
        item = std::move(m_items.front());
        m_items.pop_front();
        return true;
    }
    bool empty() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_items.empty();
    }

private:
    mutable std::mutex m_lock;
    std::deque<Item> m_items;
};

// What a queued handler shares with its writer thread. Shared, so that a writer left running
// after a time-limited close never refers to a handler that is gone.
template <typename Item>
struct WriterChannel {
    SyncronizedQueue<Item> queue;
    std::atomic<bool> stopped{false};

    // Set by the writer thread as its last act.
    void finish()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_finished = true;
        m_changed.notify_all();
    }
    // True when the writer finished within the time.
    bool waitUntilFinished(std::chrono::milliseconds time)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, time, [this] { return m_finished; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_finished = false;
};

struct LogMsg {
    int level = WARN;
    std::string text;
};

// One record of the shared queue: the line's first 255 bytes, zero-filled through byte 255, then
// the level as a 32-bit little-endian integer.
struct SharedLogRecord {
    static constexpr std::size_t SIZE = 260;
    static constexpr std::size_t MAX_TEXT = 255;

    unsigned char bytes[SIZE];

    static SharedLogRecord make(int level, const std::string& line);
    std::string text() const;
    std::int32_t level() const;
};

// The name of the shared queue that another process on the machine reads.
inline constexpr const char* SHARED_QUEUE_NAME = "TraceletSharedMemoryName";
inline constexpr std::size_t SHARED_QUEUE_CAPACITY = 100;

// The default log file: the executable's full path, ".", the process identifier and ".log"; the
// process identifier and ".log" alone when the executable's path cannot be had.
std::string defaultLogFileName();

// The log file appended to through a descriptor of its own, for writeWithoutWaiting: each line
// goes in only as far as the file takes it at once, never waiting behind a writer of the handler.
class DirectFileWrites {
public:
    DirectFileWrites() = default;
    ~DirectFileWrites() { close(); }
    DirectFileWrites(const DirectFileWrites&) = delete;
    DirectFileWrites& operator=(const DirectFileWrites&) = delete;

    // Opens the file for appending; a file that cannot be opened takes no line.
    void open(const std::string& fileName);
    void write(const char* line, std::size_t size) noexcept;
    void close() noexcept;

private:
    int m_descriptor = -1;
};

class FileLogEventHandler : public LogEventHandler {
public:
    // On the default log file, which is kept.
    static std::shared_ptr<LogEventHandler> create();
    // On the named file, which is deleted first unless a handler of this process already wrote it.
    static std::shared_ptr<LogEventHandler> create(const std::string& fileName);
    static std::string typeName() { return "filelogeventhandler"; }

    ~FileLogEventHandler() override;
    void write(int level, const std::string& line) override;
    void close() override;
    void writeWithoutWaiting(const char* line, std::size_t size) noexcept override;

private:
    FileLogEventHandler(std::string fileName, bool deleteFirst);
    static std::shared_ptr<LogEventHandler> create(const std::string& fileName, bool deleteFirst);

    std::string m_fileName;
    std::ofstream m_stream;
    // The same file, appended to by writeWithoutWaiting alone.
    DirectFileWrites m_direct;
    FirstFaultNotice m_writeFault;
    LastLinesGate m_gate;
};

class ConsoleLogEventHandler : public LogEventHandler {
public:
    static std::shared_ptr<LogEventHandler> create();
    static std::string typeName() { return "consolelogeventhandler"; }

    void write(int level, const std::string& line) override;
    void close() override {}
    void writeWithoutWaiting(const char* line, std::size_t size) noexcept override;

private:
    LastLinesGate m_gate;
};

// Queues lines for a writer thread that appends them to the file and sleeps 200 ms whenever it
// found the queue empty. Closing drains the queue and joins the thread; later lines are dropped.
// Once lines have been written without waiting, the writer drops what is still queued.
class ASyncFileLogEventHandler : public LogEventHandler {
public:
    static std::shared_ptr<LogEventHandler> create();
    static std::shared_ptr<LogEventHandler> create(const std::string& fileName);
    static std::string typeName() { return "asyncfilelogeventhandler"; }

    ~ASyncFileLogEventHandler() override;
    void write(int level, const std::string& line) override;
    void close() override;
    // Straight into the file, ahead of the lines still queued.
    void writeWithoutWaiting(const char* line, std::size_t size) noexcept override;

private:
    ASyncFileLogEventHandler(std::string fileName, bool deleteFirst);
    static std::shared_ptr<LogEventHandler> create(const std::string& fileName, bool deleteFirst);

    std::string m_fileName;
    DirectFileWrites m_direct;
    std::shared_ptr<WriterChannel<std::string>> m_channel = std::make_shared<WriterChannel<std::string>>();
    // Shared with the writer, which may outlive the handler.
    std::shared_ptr<LastLinesGate> m_gate = std::make_shared<LastLinesGate>();
    std::thread m_writer;
};

// Queues lines for a writer thread that sends them as SharedLogRecord through the named
// interprocess queue. A full queue holds up the writer, never the logging threads, and only
// until the handler is closed: from then on a record that does not fit is dropped. The queue's
// lock may be held by a reader process for ever, so writeWithoutWaiting drops its line. A writer
// blocked on the queue's own lock (held by a reader process that died) cannot be woken: close
// waits for it at most CLOSE_TIME, then leaves it behind so that the program can still end.
class SharedLogEventHandler : public LogEventHandler {
public:
    static std::shared_ptr<LogEventHandler> create();
    // On another queue name (tests).
    static std::shared_ptr<LogEventHandler> createOnQueue(const std::string& queueName);
    static std::string typeName() { return "sharedlogeventhandler"; }
    static constexpr std::chrono::milliseconds CLOSE_TIME{3000};

    ~SharedLogEventHandler() override;
    void write(int level, const std::string& line) override;
    void close() override;

private:
    SharedLogEventHandler() = default;

    std::shared_ptr<WriterChannel<LogMsg>> m_channel = std::make_shared<WriterChannel<LogMsg>>();
    std::thread m_writer;
};

// The writer side of the shared queue, owned by one writer thread.
class SharedLogWriter {
public:
    explicit SharedLogWriter(std::string queueName = SHARED_QUEUE_NAME);
    ~SharedLogWriter();
    SharedLogWriter(const SharedLogWriter&) = delete;
    SharedLogWriter& operator=(const SharedLogWriter&) = delete;

    // Creates or opens the queue; false on an interprocess error.
    bool open();
    // Sends one record. Waits while the queue is full, until the record fits or closing is set;
    // false when the record was not sent.
    bool send(int level, const std::string& text, const std::atomic<bool>& closing);

private:
    struct Queue;
    std::string m_queueName;
    std::unique_ptr<Queue> m_queue;
};

}  // namespace Tracelet
