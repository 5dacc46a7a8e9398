/*
 * Recycles record storage and serialises placed writes. FileBytesPool keeps released vectors under
 * its own mutex, bounded by a piece count and a sum of capacities. PlacedWriteQueue lets the first
 * thread that finds no writer drain the queue: it calls the write function outside the lock and
 * gives each written vector back to the pool. Threads that hand bytes over meanwhile only queue
 * them, and wait on the condition variable while the queue is full; the writer wakes them after
 * every piece.
 */
#include "ProtonPencilBeam/PlacedWrites.h"

FileBytesPool::FileBytesPool(std::size_t pieces, std::size_t bytes) : m_byteLimit(bytes)
{
    m_pieces.reserve(pieces);
}

FileBytes FileBytesPool::take()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pieces.empty())
        return {};
    FileBytes piece = std::move(m_pieces.back());
    m_pieces.pop_back();
    // The pool counts capacities, not sizes, because capacity is what kept storage holds.
    m_bytes -= piece.capacity();
    return piece;
}

void FileBytesPool::keep(FileBytes bytes) noexcept
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Empty storage is not worth keeping, and growing the piece list would allocate. Storage
    // turned away here is released when the parameter goes out of scope.
    if (bytes.capacity() == 0 || m_pieces.size() == m_pieces.capacity() || m_bytes + bytes.capacity() > m_byteLimit)
        return;
    m_bytes += bytes.capacity();
    m_pieces.push_back(std::move(bytes));
}

PlacedWriteQueue::PlacedWriteQueue(FileBytesPool& pool, WriteAt writeAt) : m_pool(pool), m_writeAt(std::move(writeAt))
{
    m_queue.reserve(QUEUED_ENTRIES);
}

void PlacedWriteQueue::write(std::uint64_t offset, FileBytes before, FileBytes bytes)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_room.wait(lock, [this] {
        // A thread that will become the writer never waits, since the queue is then empty. Others
        // wait while the queue holds 32 MB or lacks room for two entries, so the pushes below stay
        // within the reserved capacity.
        return !m_writing || (m_queuedBytes < QUEUED_BYTES && m_queue.size() + 2 <= QUEUED_ENTRIES);
    });
    // Nothing here allocates: the queue's capacity was reserved at construction.
    m_queuedBytes += before.size() + bytes.size();
    if (!before.empty())
        m_queue.push_back({offset - before.size(), std::move(before)});
    m_queue.push_back({offset, std::move(bytes)});
    writeQueued(lock);
}

void PlacedWriteQueue::writeQueued(std::unique_lock<std::mutex>& lock) noexcept
{
    if (m_writing)
        return;
    m_writing = true;
    while (!m_queue.empty()) {
        // One at a time, so that each piece written makes room for another.
        PlacedBytes placed = std::move(m_queue.front());
        m_queue.erase(m_queue.begin());
        // Unlocked so that other threads can queue meanwhile; m_writing keeps them from writing
        // themselves.
        lock.unlock();
        m_writeAt(placed.offset, placed.bytes);
        const std::size_t written = placed.bytes.size();
        m_pool.keep(std::move(placed.bytes));
        lock.lock();
        // Subtracted only after the write, so the piece in flight still counts against the limit.
        m_queuedBytes -= written;
        m_room.notify_all();
    }
    m_writing = false;
    m_room.notify_all();
}
