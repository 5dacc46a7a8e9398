#pragma once
// What the spot-dose file's writer needs to write records at their places from several threads:
// the storage of the encoded records, kept for the records to come, and the queue of placed bytes
// that one thread at a time writes.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Storage that a vector leaves uninitialised when it grows: every byte of a record is written by
// its encoding, and a record often takes the storage of a smaller one, which a plain vector would
// zero (and copy, when it reallocates) for nothing.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U* place) noexcept
    {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Arguments>
    void construct(U* place, Arguments&&... arguments)
    {
        ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
    }
};

using FileBytes = std::vector<unsigned char, UninitialisedAllocator<unsigned char>>;

// The storage of bytes written or released, for the bytes to come, up to a number of pieces and a
// sum of their capacities fixed at construction, so that taking and keeping allocate nothing. Any
// number of threads may take and keep at once.
class FileBytesPool {
public:
    FileBytesPool(std::size_t pieces, std::size_t bytes);
    FileBytesPool(const FileBytesPool&) = delete;
    FileBytesPool& operator=(const FileBytesPool&) = delete;

    // A kept piece, the last kept first; empty storage when none is kept.
    FileBytes take();
    // Keeps the storage where the pool has room; otherwise it is released.
    void keep(FileBytes bytes) noexcept;

private:
    const std::size_t m_byteLimit;
    std::mutex m_mutex;
    // Capacity reserved once: keeping allocates nothing.
    std::vector<FileBytes> m_pieces;
    std::size_t m_bytes = 0;
};

// Bytes handed over for writing at their offsets, written by one thread at a time: the thread that
// hands bytes over when no other is writing, which then writes whatever is handed over meanwhile,
// so that the threads do not queue for the file's own lock in the system. The bytes wait at most
// QUEUED_BYTES and QUEUED_ENTRIES, the piece being written included; beyond them a thread that
// hands bytes over waits for room. Written bytes go back to the pool.
class PlacedWriteQueue {
public:
    // Eight threads make some 16,000 level-0 records of about 160 kB a second, of which the writing
    // thread writes one in about a third of the time between two (it holds the file's lock in the
    // system for that long): the queue is rarely longer than a few records, and 64 take the
    // records of about 4 ms, time for the writing thread to lose its core to another process for a
    // moment.
    static constexpr std::size_t QUEUED_BYTES = 32 * 1024 * 1024;
    static constexpr std::size_t QUEUED_ENTRIES = 64;

    // Writes the bytes at the offset, on the thread that writes the queue, outside the queue's
    // lock; it notes its own failures and throws nothing.
    using WriteAt = std::function<void(std::uint64_t offset, const FileBytes& bytes)>;

    PlacedWriteQueue(FileBytesPool& pool, WriteAt writeAt);
    PlacedWriteQueue(const PlacedWriteQueue&) = delete;
    PlacedWriteQueue& operator=(const PlacedWriteQueue&) = delete;

    // Queues the bytes for their offset, with the bytes placed just before them (which may be
    // empty), and writes the queue unless another thread is writing it.
    void write(std::uint64_t offset, FileBytes before, FileBytes bytes);

private:
    struct PlacedBytes {
        std::uint64_t offset;
        FileBytes bytes;
    };

    // Writes the queue until it is empty, unless another thread does; the lock is m_mutex,
    // released while writing.
    void writeQueued(std::unique_lock<std::mutex>& lock) noexcept;

    FileBytesPool& m_pool;
    const WriteAt m_writeAt;
    std::mutex m_mutex;
    std::condition_variable m_room;
    // Waiting to be written, in the order handed over; empty unless a thread is writing. Its
    // capacity is reserved once.
    std::vector<PlacedBytes> m_queue;
    // The bytes of the queue and of the piece being written.
    std::size_t m_queuedBytes = 0;
    // A thread is writing the queue, outside the lock.
    bool m_writing = false;
};
