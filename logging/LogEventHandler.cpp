#include "logging/LogEventHandler.h"

#include "platform/CrashSignals.h"
#include "platform/EscapedText.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Tracelet {

std::string levelName(int level)
{
    if (level >= TRACE && level <= ASSERT)
        return LEVEL_NAMES[level];
    return std::to_string(level);
}

void LogEventHandler::writeWithoutWaiting(const char*, std::size_t) noexcept {}

void FirstFaultNotice::tell(const std::function<std::string()>& makeText) noexcept
{
    if (m_told.exchange(true))
        return;
    try {
        const std::string line = makeText() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
        std::fputs("A log output failed.\n", stderr);
    }
}

LastLinesGate::Pass::Pass(LastLinesGate& gate) noexcept : m_gate(gate), m_open(true)
{
    // Counted first, then the look: a close either sees this writer or is seen by it.
    m_gate.m_writers.fetch_add(1);
    if (m_gate.m_closed.load()) {
        m_gate.m_writers.fetch_sub(1);
        m_open = false;
    }
}

LastLinesGate::Pass::~Pass()
{
    if (m_open)
        m_gate.m_writers.fetch_sub(1);
}

void LastLinesGate::close() noexcept
{
    if (m_closed.exchange(true))
        return;
    const auto deadline = std::chrono::steady_clock::now() + WRITERS_TIME;
    while (m_writers.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// --- shared record ------------------------------------------------------------------------------

SharedLogRecord SharedLogRecord::make(int level, const std::string& line)
{
    SharedLogRecord record{};
    std::memcpy(record.bytes, line.data(), std::min(line.size(), MAX_TEXT));
    const auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(level));
    for (std::size_t i = 0; i < 4; ++i)
        record.bytes[MAX_TEXT + 1 + i] = static_cast<unsigned char>(value >> (8 * i));
    return record;
}

std::string SharedLogRecord::text() const { return std::string(reinterpret_cast<const char*>(bytes)); }

std::int32_t SharedLogRecord::level() const
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(bytes[MAX_TEXT + 1 + i]) << (8 * i);
    return static_cast<std::int32_t>(value);
}

// --- log files ----------------------------------------------------------------------------------

namespace {

// Writes the bytes while the descriptor takes them at once; false when some were not written.
bool writeAtOnce(int descriptor, const char* bytes, std::size_t size) noexcept
{
    while (size > 0) {
        pollfd ready{descriptor, POLLOUT, 0};
        if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0)
            return false;
        const ssize_t written = ::write(descriptor, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Writes the line and a line end into the stream and flushes it. A stream that fails (a full disk)
// keeps failing, and takes no more lines: the first failure is told on the standard error stream.
void appendLine(std::ofstream& stream, const std::string& line, const std::string& fileName, FirstFaultNotice& fault)
{
    if (!stream)
        return;
    errno = 0;
    stream << line << std::endl;
    const int error = errno;
    if (!stream) {
        fault.tell([&fileName, error] {
            return "Could not write the log file " + platform::quotedText(fileName) + ": " +
                   (error != 0 ? platform::errorText(error) : std::string("the write failed")) +
                   "; it takes no more lines of this run.";
        });
    }
}

// Closes the descriptor unless it is -1, and leaves -1 in its place.
void closeDescriptor(int& descriptor) noexcept
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

constexpr auto WRITER_PAUSE = std::chrono::milliseconds(200);

// Notes that a handler of this process writes the file, and deletes a named one only when no
// handler wrote it before: a later handler on the same file, the default one included, must not
// unlink the file an earlier one writes into.
void claimLogFile(const std::string& fileName, bool deleteFirst)
{
    static std::mutex lock;
    static std::set<std::string> claimed;
    std::error_code error;
    fs::path key = fs::weakly_canonical(fs::absolute(fileName, error), error);
    if (error)
        key = fileName;
    std::lock_guard<std::mutex> hold(lock);
    if (claimed.insert(key.string()).second && deleteFirst)
        fs::remove(fileName, error);
}

// Creates the file's folder when it is missing. Errors of the file system are thrown.
bool prepareLogFile(const std::string& fileName)
{
    const fs::path folder = fs::path(fileName).parent_path();
    if (folder.empty() || fs::exists(folder))
        return true;
    return fs::create_directories(folder);
}

// Drains the queue into the sink until stopped is set and the queue is empty.
template <typename Item, typename Sink>
void drainUntilStopped(SyncronizedQueue<Item>& queue, const std::atomic<bool>& stopped, Sink sink)
{
    for (;;) {
        if (stopped.load() && queue.empty())
            return;
        Item item;
        while (queue.tryPop(item))
            sink(item);
        if (!stopped.load())
            std::this_thread::sleep_for(WRITER_PAUSE);
    }
}

// Starts a writer thread on the channel. The body runs with an alternate signal stack of its
// own, and the channel learns when it has ended, however it ends.
template <typename Item, typename Body>
std::thread startWriter(const std::shared_ptr<WriterChannel<Item>>& channel, Body body)
{
    return std::thread([channel, body]() mutable {
        platform::prepareThreadForFaults();
        try {
            body(*channel);
        } catch (...) {
            // A writer that fails takes no more lines; nobody would ever write them.
            channel->stopped.store(true);
        }
        channel->finish();
    });
}

void stopAndJoin(std::atomic<bool>& stopped, std::thread& writer)
{
    stopped.store(true);
    if (writer.joinable() && writer.get_id() != std::this_thread::get_id())
        writer.join();
}

// As stopAndJoin, but waits for the writer at most the time; a writer still running then is
// left behind with the channel it shares.
template <typename Item>
void stopAndJoinWithin(WriterChannel<Item>& channel, std::thread& writer, std::chrono::milliseconds time)
{
    channel.stopped.store(true);
    if (!writer.joinable() || writer.get_id() == std::this_thread::get_id())
        return;
    if (channel.waitUntilFinished(time)) {
        writer.join();
        return;
    }
    writer.detach();
    std::fputs("Shared log writer did not finish in time; its queued lines are lost.\n", stderr);
}

}  // namespace

void DirectFileWrites::open(const std::string& fileName)
{
    close();
    m_descriptor = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

void DirectFileWrites::write(const char* line, std::size_t size) noexcept
{
    if (m_descriptor >= 0)
        writeAtOnce(m_descriptor, line, size);
}

void DirectFileWrites::close() noexcept
{
    closeDescriptor(m_descriptor);
}

std::string defaultLogFileName()
{
    const std::string suffix = std::to_string(platform::processId()) + ".log";
    const auto executable = platform::executablePath();
    return executable ? *executable + "." + suffix : suffix;
}

// --- file handler -------------------------------------------------------------------------------

FileLogEventHandler::FileLogEventHandler(std::string fileName, bool deleteFirst) : m_fileName(std::move(fileName))
{
    claimLogFile(m_fileName, deleteFirst);
}

std::shared_ptr<LogEventHandler> FileLogEventHandler::create() { return create(defaultLogFileName(), false); }

std::shared_ptr<LogEventHandler> FileLogEventHandler::create(const std::string& fileName)
{
    return create(fileName, true);
}

std::shared_ptr<LogEventHandler> FileLogEventHandler::create(const std::string& fileName, bool deleteFirst)
{
    std::shared_ptr<FileLogEventHandler> handler(new FileLogEventHandler(fileName, deleteFirst));
    if (prepareLogFile(handler->m_fileName))
        handler->m_stream.open(handler->m_fileName, std::ios::out | std::ios::app);
    if (!handler->m_stream.is_open())
        throw FileLoggerException("Failed to create file log event handler.");
    handler->m_direct.open(handler->m_fileName);
    return handler;
}

FileLogEventHandler::~FileLogEventHandler()
{
    try {
        close();
    } catch (...) {
    }
}

void FileLogEventHandler::write(int, const std::string& line)
{
    if (const LastLinesGate::Pass pass{m_gate})
        appendLine(m_stream, line, m_fileName, m_writeFault);
}

void FileLogEventHandler::close()
{
    if (m_stream.is_open())
        m_stream.close();
    m_direct.close();
}

void FileLogEventHandler::writeWithoutWaiting(const char* line, std::size_t size) noexcept
{
    m_gate.close();
    m_direct.write(line, size);
}

// --- console handler ----------------------------------------------------------------------------

std::shared_ptr<LogEventHandler> ConsoleLogEventHandler::create() { return std::make_shared<ConsoleLogEventHandler>(); }

void ConsoleLogEventHandler::write(int, const std::string& line)
{
    if (const LastLinesGate::Pass pass{m_gate})
        std::cout << line << std::endl;
}

// A regular file takes the line through descriptor 1 itself, at the offset that the program's own
// lines move on: a write of theirs that the gate did not wait out then lands after this line, never
// over it, even in a file that a shell opened without O_APPEND. A regular file never makes a write
// wait for room, so its flags matter not. Anything else gets standard output opened anew, a
// description of its own rather than a duplicate of descriptor 1: its non-blocking flag leaves the
// program's own standard output as it is, and a write into a pipe that a stuck writer has filled
// fails at once instead of waiting, even where that writer takes the room that poll saw first.
// Where it cannot be opened so (a socket), through descriptor 1 while poll finds room.
void ConsoleLogEventHandler::writeWithoutWaiting(const char* line, std::size_t size) noexcept
{
    m_gate.close();
    struct stat status {};
    const bool regularFile = ::fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode);
    int output = regularFile ? -1 : ::open("/proc/self/fd/1", O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    writeAtOnce(output >= 0 ? output : STDOUT_FILENO, line, size);
    closeDescriptor(output);
}

// --- queued file handler ------------------------------------------------------------------------

ASyncFileLogEventHandler::ASyncFileLogEventHandler(std::string fileName, bool deleteFirst)
    : m_fileName(std::move(fileName))
{
    claimLogFile(m_fileName, deleteFirst);
}

std::shared_ptr<LogEventHandler> ASyncFileLogEventHandler::create() { return create(defaultLogFileName(), false); }

std::shared_ptr<LogEventHandler> ASyncFileLogEventHandler::create(const std::string& fileName)
{
    return create(fileName, true);
}

std::shared_ptr<LogEventHandler> ASyncFileLogEventHandler::create(const std::string& fileName, bool deleteFirst)
{
    std::shared_ptr<ASyncFileLogEventHandler> handler(new ASyncFileLogEventHandler(fileName, deleteFirst));
    bool opened = false;
    if (prepareLogFile(handler->m_fileName)) {
        std::ofstream test(handler->m_fileName, std::ios::out | std::ios::app);
        opened = test.is_open();
    }
    if (!opened)
        throw FileLoggerException("Failed to create Asyncfile log event handler.");
    handler->m_direct.open(handler->m_fileName);
    handler->m_writer = startWriter(
        handler->m_channel, [name = handler->m_fileName, gate = handler->m_gate](WriterChannel<std::string>& channel) {
            std::ofstream out(name, std::ios::out | std::ios::app);
            if (!out.is_open()) {
                // Nobody would ever take the lines: refuse them from now on.
                channel.stopped.store(true);
                return;
            }
            FirstFaultNotice writeFault;
            drainUntilStopped(channel.queue, channel.stopped, [&](const std::string& line) {
                if (const LastLinesGate::Pass pass{*gate})
                    appendLine(out, line, name, writeFault);
            });
        });
    return handler;
}

ASyncFileLogEventHandler::~ASyncFileLogEventHandler()
{
    try {
        close();
    } catch (...) {
    }
}

void ASyncFileLogEventHandler::write(int, const std::string& line)
{
    if (!m_channel->stopped.load())
        m_channel->queue.push(line);
}

void ASyncFileLogEventHandler::close()
{
    stopAndJoin(m_channel->stopped, m_writer);
    m_direct.close();
}

void ASyncFileLogEventHandler::writeWithoutWaiting(const char* line, std::size_t size) noexcept
{
    m_gate->close();
    m_direct.write(line, size);
}

// --- shared handler -----------------------------------------------------------------------------

std::shared_ptr<LogEventHandler> SharedLogEventHandler::create() { return createOnQueue(SHARED_QUEUE_NAME); }

std::shared_ptr<LogEventHandler> SharedLogEventHandler::createOnQueue(const std::string& queueName)
{
    std::shared_ptr<SharedLogEventHandler> handler(new SharedLogEventHandler());
    handler->m_writer = startWriter(handler->m_channel, [queueName](WriterChannel<LogMsg>& channel) {
        SharedLogWriter writer(queueName);
        if (!writer.open()) {
            channel.stopped.store(true);
            return;
        }
        drainUntilStopped(channel.queue, channel.stopped, [&](const LogMsg& message) {
            writer.send(message.level, message.text, channel.stopped);
        });
    });
    return handler;
}

SharedLogEventHandler::~SharedLogEventHandler()
{
    // A running writer would refer to this handler's queue after it is gone.
    try {
        close();
    } catch (...) {
    }
}

void SharedLogEventHandler::write(int level, const std::string& line)
{
    if (!m_channel->stopped.load())
        m_channel->queue.push(LogMsg{level, line});
}

void SharedLogEventHandler::close() { stopAndJoinWithin(*m_channel, m_writer, CLOSE_TIME); }

struct SharedLogWriter::Queue {
    explicit Queue(const char* name)
        : queue(boost::interprocess::open_or_create, name, SHARED_QUEUE_CAPACITY, SharedLogRecord::SIZE)
    {
    }
    boost::interprocess::message_queue queue;
};

SharedLogWriter::SharedLogWriter(std::string queueName) : m_queueName(std::move(queueName)) {}

SharedLogWriter::~SharedLogWriter() = default;

bool SharedLogWriter::open()
{
    try {
        m_queue = std::make_unique<Queue>(m_queueName.c_str());
        return true;
    } catch (const boost::interprocess::interprocess_exception&) {
        return false;
    }
}

bool SharedLogWriter::send(int level, const std::string& text, const std::atomic<bool>& closing)
{
    if (!m_queue)
        return false;
    const SharedLogRecord record = SharedLogRecord::make(level, text);
    try {
        for (;;) {
            // Once closing, nothing waits: a record that does not fit is dropped at once.
            if (closing.load())
                return m_queue->queue.try_send(record.bytes, sizeof record.bytes, 0);
            const auto deadline =
                boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(100);
            if (m_queue->queue.timed_send(record.bytes, sizeof record.bytes, 0, deadline))
                return true;
        }
    } catch (const boost::interprocess::interprocess_exception&) {
        return false;
    }
}

}  // namespace Tracelet
