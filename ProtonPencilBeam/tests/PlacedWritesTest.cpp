// The spot-dose file's storage pool and its queue of placed bytes, apart from the file.
#include "ProtonPencilBeam/PlacedWrites.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

FileBytes piece(std::size_t size, unsigned char value)
{
    FileBytes bytes(size);
    std::fill(bytes.begin(), bytes.end(), value);
    return bytes;
}

}  // namespace

// The pool keeps storage up to its number of pieces and its sum of capacities, and hands the last
// kept out first.
TEST(FileBytesPool, KeepsStorageWithinItsBoundsAndHandsTheLastKeptOutFirst)
{
    FileBytesPool pool(2, 100);
    EXPECT_EQ(pool.take().capacity(), 0u);
    pool.keep(piece(60, 1));
    pool.keep(piece(50, 2));  // 110 bytes: beyond the bound
    pool.keep(piece(30, 3));
    pool.keep(piece(5, 4));  // a third piece
    pool.keep(FileBytes());
    EXPECT_EQ(pool.take().capacity(), 30u);
    EXPECT_EQ(pool.take().capacity(), 60u);
    EXPECT_EQ(pool.take().capacity(), 0u);
}

// Eight threads hand pieces over at once: each is written once, at its offset, with the bytes
// placed before it just ahead, by one thread at a time, and its storage goes back to the pool.
TEST(PlacedWriteQueue, WritesEveryPieceOnceAtItsPlaceOneThreadAtATime)
{
    constexpr int THREADS = 8;
    constexpr int PIECES = 200;
    FileBytesPool pool(PlacedWriteQueue::QUEUED_ENTRIES, PlacedWriteQueue::QUEUED_BYTES);
    std::mutex mutex;
    std::map<std::uint64_t, FileBytes> written;
    std::atomic<int> writing{0};
    std::atomic<int> overlaps{0};
    PlacedWriteQueue queue(pool, [&](std::uint64_t offset, const FileBytes& bytes) {
        if (++writing != 1)
            ++overlaps;
        std::this_thread::yield();
        {
            const std::lock_guard<std::mutex> lock(mutex);
            EXPECT_TRUE(written.emplace(offset, bytes).second) << "written twice at " << offset;
        }
        --writing;
    });
    // Piece n lies at 1000 (n + 1), with 10 bytes before it for every third one.
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int n = t; n < PIECES; n += THREADS) {
                const auto value = static_cast<unsigned char>(n);
                queue.write(1000u * static_cast<std::uint64_t>(n + 1), n % 3 == 0 ? piece(10, 255) : FileBytes(),
                            piece(100 + n, value));
            }
        });
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(written.size(), static_cast<std::size_t>(PIECES + (PIECES + 2) / 3));
    for (int n = 0; n < PIECES; ++n) {
        const std::uint64_t offset = 1000u * static_cast<std::uint64_t>(n + 1);
        ASSERT_EQ(written.count(offset), 1u) << n;
        EXPECT_EQ(written[offset], piece(100 + n, static_cast<unsigned char>(n)));
        if (n % 3 == 0) {
            EXPECT_EQ(written[offset - 10], piece(10, 255)) << n;
        }
    }
    EXPECT_GT(pool.take().capacity(), 0u) << "no written storage went back to the pool";
}
