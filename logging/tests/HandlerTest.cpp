/*
 * Checks each output handler on its own, along with the fixed-size record and the queue they rely
 * on. It covers the synchronous file handler, the file handler that hands lines to a writer
 * thread, the console handler, and the shared handler that sends records over a Boost.Interprocess
 * message queue. The tests look at line order, when lines reach the output, and that writes after
 * close() are dropped. They also check that close(), destruction and the forced end's
 * writeWithoutWaiting return even when the output cannot take more.
 */
#include "logging/LogEventHandler.h"
#include "logging/tests/TestFiles.h"
#include "platform/Process.h"

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace Tracelet;
using testfiles::TempDir;
using testfiles::readFile;

// Layout of a record: up to 255 bytes of text, zero bytes up to byte 256, then the level as four
// little-endian bytes. For example, a 300-character line keeps 255 characters with byte 255 zero,
// and level -2 becomes FE FF FF FF.
TEST(SharedLogRecord, TextCutZeroFilledThenLittleEndianLevel)
{
    const struct {
        std::size_t length;
        int level;
    } cases[] = {{10, WARN}, {300, FATAL}, {255, ASSERT}, {254, TRACE}, {0, ERROR}, {256, -2}};
    for (const auto& c : cases) {
        std::string line;
        for (std::size_t i = 0; i < c.length; ++i)
            line += static_cast<char>('a' + i % 26);
        const SharedLogRecord record = SharedLogRecord::make(c.level, line);
        // 256 bytes of text and terminator plus 4 bytes of level.
        static_assert(sizeof record.bytes == 260);
        // A line of 255 characters is kept whole and 256 is cut to 255, so at least one zero byte
        // always ends the text.
        const std::size_t kept = std::min<std::size_t>(c.length, 255);
        EXPECT_EQ(std::memcmp(record.bytes, line.data(), kept), 0);
        for (std::size_t i = kept; i < 256; ++i)
            ASSERT_EQ(record.bytes[i], 0) << c.length << " at " << i;
        const auto level = static_cast<std::uint32_t>(c.level);
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(record.bytes[256 + i], (level >> (8 * i)) & 0xFF);
        EXPECT_EQ(record.text(), line.substr(0, kept));
        EXPECT_EQ(record.level(), c.level);
    }
}

TEST(SyncronizedQueue, FirstInFirstOut)
{
    SyncronizedQueue<LogMsg> queue;
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(queue.push({FATAL, "a"}));
    // A default-built LogMsg pops with level WARN.
    queue.push({});
    LogMsg message;
    ASSERT_TRUE(queue.tryPop(message));
    EXPECT_EQ(message.level, FATAL);
    EXPECT_EQ(message.text, "a");
    ASSERT_TRUE(queue.tryPop(message));
    EXPECT_EQ(message.level, WARN);
    EXPECT_FALSE(queue.tryPop(message));
}

// A named file is emptied when the handler is made, each line is flushed as it is written, and
// lines after close() are dropped.
TEST(FileLogEventHandler, NamedFileStartsEmptyAndTakesFlushedLines)
{
    TempDir dir;
    const std::string name = dir.path("run.log");
    testfiles::writeFile(name, "from an earlier run\n");
    auto handler = FileLogEventHandler::create(name);
    handler->write(INFO, "first");
    EXPECT_EQ(readFile(name), "first\n");  // flushed at once
    handler->write(INFO, "second");
    handler->close();
    handler->write(INFO, "after close");
    EXPECT_EQ(readFile(name), "first\nsecond\n");
}

TEST(FileLogEventHandler, TwoHandlersOnOneFileBothReachIt)
{
    TempDir dir;
    const std::string name = dir.path("shared.log");
    auto first = FileLogEventHandler::create(name);
    first->write(INFO, "from first");
    // The same file under a different spelling of its path: the lines of both handlers appear in
    // the order they were written.
    auto second = FileLogEventHandler::create(dir.path("./shared.log"));
    second->write(INFO, "from second");
    first->write(INFO, "first again");
    EXPECT_EQ(readFile(name), "from first\nfrom second\nfirst again\n");
}

TEST(FileLogEventHandler, DefaultFileLiesBesideTheExecutableAndIsKept)
{
    // The default log file is the executable's path plus "." plus the process id plus ".log".
    const std::string expected =
        *platform::executablePath() + "." + std::to_string(platform::processId()) + ".log";
    EXPECT_EQ(defaultLogFileName(), expected);
    testfiles::writeFile(expected, "kept\n");
    auto handler = FileLogEventHandler::create();
    handler->write(WARN, "appended");
    // Unlike a named file, the default file keeps its earlier content and the handler appends to
    // it.
    EXPECT_EQ(readFile(expected), "kept\nappended\n");
    // A handler that names the same file later must not unlink it under the first one.
    FileLogEventHandler::create(expected)->write(WARN, "named");
    handler->write(WARN, "default again");
    // Naming the default file again in the same process keeps everything already in it.
    EXPECT_EQ(readFile(expected), "kept\nappended\nnamed\ndefault again\n");
    // The file lies beside the executable, outside the temporary folder, so it is removed here.
    std::remove(expected.c_str());
}

TEST(ASyncFileLogEventHandler, CloseDrainsInOrderThenDropsLines)
{
    TempDir dir;
    // Missing folders are created for the queued file.
    const std::string name = dir.path("missing/folder/async.log");
    auto handler = ASyncFileLogEventHandler::create(name);
    std::string expected;
    for (int i = 0; i < 500; ++i) {
        handler->write(INFO, "line " + std::to_string(i));
        expected += "line " + std::to_string(i) + "\n";
    }
    // close() returns only once all 500 lines are in the file, in their order.
    handler->close();
    EXPECT_EQ(readFile(name), expected);
    handler->write(INFO, "dropped");
    // A second close() is harmless and adds nothing.
    handler->close();
    EXPECT_EQ(readFile(name), expected);
}

TEST(ASyncFileLogEventHandler, WritesLinesWhileItRuns)
{
    TempDir dir;
    const std::string name = dir.path("async.log");
    auto handler = ASyncFileLogEventHandler::create(name);
    handler->write(INFO, "before any close");
    // The writer looks at its queue every 200 ms; a second is plenty, and the bound only keeps a
    // broken writer from stalling the test.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms until the writer has put something in the file, or until the bound
    // expires.
    while (readFile(name).empty() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readFile(name), "before any close\n");
    handler->close();
}

TEST(ASyncFileLogEventHandler, DestroyingARunningHandlerDrainsIt)
{
    TempDir dir;
    const std::string name = dir.path("async.log");
    // The temporary handler is destroyed at the end of this statement, and its destructor writes
    // the queued line before the file is read.
    ASyncFileLogEventHandler::create(name)->write(WARN, "only line");
    EXPECT_EQ(readFile(name), "only line\n");
}

TEST(LogEventHandlers, ConsoleWritesLinesToStandardOutput)
{
    auto handler = ConsoleLogEventHandler::create();
    ::testing::internal::CaptureStdout();
    handler->write(FATAL, "to the console");
    handler->close();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "to the console\n");
    // The type names are the lower-case words used after "logeventhandler=" in the configuration.
    EXPECT_EQ(ConsoleLogEventHandler::typeName(), "consolelogeventhandler");
    EXPECT_EQ(FileLogEventHandler::typeName(), "filelogeventhandler");
    EXPECT_EQ(ASyncFileLogEventHandler::typeName(), "asyncfilelogeventhandler");
    EXPECT_EQ(SharedLogEventHandler::typeName(), "sharedlogeventhandler");
}

// The forced end's line goes into a console file at standard output's own offset: a write that
// was already under way when it came (a line the handler's gate had let through) lands after it,
// not over it, in a file that a shell opened without O_APPEND (">"). It landed over it.
TEST(LogEventHandlers, TheConsolesLastLineIsNotWrittenOverInAFileOpenedWithoutAppend)
{
    TempDir dir;
    const std::string console = dir.path("console.txt");
    // Runs in a child process so that redirecting standard output does not touch the test's own.
    // Exit code 2 marks a failed setup and 3 a short write.
    EXPECT_EXIT(
        {
            const int file = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (file < 0 || ::dup2(file, STDOUT_FILENO) < 0)
                std::_Exit(2);
            const auto handler = ConsoleLogEventHandler::create();
            handler->write(INFO, "first");
            const std::string last = "last line\n";
            handler->writeWithoutWaiting(last.data(), last.size());
            const std::string late = "late\n";
            std::_Exit(::write(STDOUT_FILENO, late.data(), late.size()) == 5 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    // "late" follows "last line" instead of overwriting it.
    EXPECT_EQ(readFile(console), "first\nlast line\nlate\n");
}

namespace {
namespace ipc = boost::interprocess;

// A queue of its own per test process, removed again at the end.
struct TestQueue {
    // The process id keeps the queues of test processes apart; the constructor removes one left
    // over by an earlier run.
    std::string name = "ppb-tracelet-test-" + std::to_string(platform::processId());
    TestQueue() { ipc::message_queue::remove(name.c_str()); }
    ~TestQueue() { ipc::message_queue::remove(name.c_str()); }
};
}  // namespace

TEST(SharedLogEventHandler, SendsRecordsInOrder)
{
    TestQueue queue;
    // The reader creates the queue with the handler's capacity and record size before the handler
    // opens it.
    ipc::message_queue reader(ipc::open_or_create, queue.name.c_str(), SHARED_QUEUE_CAPACITY, SharedLogRecord::SIZE);
    auto handler = SharedLogEventHandler::createOnQueue(queue.name);
    const std::string longLine(300, 'x');
    handler->write(FATAL, longLine);
    handler->write(WARN, "short");
    handler->close();
    handler->write(WARN, "dropped");

    // The capacity is 100 records of 260 bytes.
    EXPECT_EQ(reader.get_max_msg(), 100u);
    EXPECT_EQ(reader.get_max_msg_size(), 260u);
    // Two records: the line written after close() was not sent.
    ASSERT_EQ(reader.get_num_msg(), 2u);
    SharedLogRecord record{};
    ipc::message_queue::size_type size = 0;
    unsigned int priority = 1;
    reader.receive(record.bytes, sizeof record.bytes, size, priority);
    EXPECT_EQ(size, 260u);
    EXPECT_EQ(priority, 0u);
    // The 300-character line arrives cut to 255 characters.
    EXPECT_EQ(record.text(), std::string(255, 'x'));
    EXPECT_EQ(record.level(), FATAL);
    reader.receive(record.bytes, sizeof record.bytes, size, priority);
    EXPECT_EQ(record.text(), "short");
    EXPECT_EQ(record.level(), WARN);
}

TEST(SharedLogEventHandler, AFullQueueWithoutReaderDoesNotHoldUpClosing)
{
    TestQueue queue;
    auto handler = SharedLogEventHandler::createOnQueue(queue.name);
    // 150 lines with nobody reading: the queue holds at most 100 of them.
    for (int i = 0; i < 150; ++i)
        handler->write(INFO, "line " + std::to_string(i));
    // close() returns even though the writer cannot place the remaining lines.
    handler->close();
    ipc::message_queue reader(ipc::open_only, queue.name.c_str());
    EXPECT_EQ(reader.get_num_msg(), 100u);
    // Destroying a handler that was never closed ends its writer too.
    SharedLogEventHandler::createOnQueue(queue.name)->write(INFO, "dropped");
}

TEST(SharedLogEventHandler, CloseDoesNotWaitForEverOnAQueueLockHeldElsewhere)
{
    TestQueue queue;
    ipc::message_queue reader(ipc::open_or_create, queue.name.c_str(), SHARED_QUEUE_CAPACITY, SharedLogRecord::SIZE);
    // The queue's own lock, held as a reader process that died inside a receive leaves it.
    ipc::shared_memory_object memory(ipc::open_only, queue.name.c_str(), ipc::read_write);
    ipc::mapped_region region(memory, ipc::read_write);
    using Segment = ipc::ipcdetail::managed_open_or_create_impl<ipc::shared_memory_object, 0, true, false>;
    auto* header = reinterpret_cast<ipc::ipcdetail::mq_hdr_t<ipc::offset_ptr<void>>*>(
        static_cast<char*>(region.get_address()) + Segment::ManagedOpenOrCreateUserOffset);
    header->m_mutex.lock();

    auto handler = SharedLogEventHandler::createOnQueue(queue.name);
    handler->write(INFO, "never sent");
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    // close() waits at most CLOSE_TIME for the blocked writer, then reports on standard error and
    // returns.
    handler->close();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Shared log writer did not finish in time; its queued lines are lost.\n");
    // Allows five seconds beyond CLOSE_TIME for the measured wait.
    EXPECT_LT(waited, SharedLogEventHandler::CLOSE_TIME + std::chrono::seconds(5));
    handler.reset();  // the writer left behind keeps what it shares
    // Released only after the handler is gone, so the writer that was left behind can go on.
    header->m_mutex.unlock();
}
