// The lock of the spot loop under real OpenMP threads.
#include "ProtonPencilBeam/OMP_Mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <type_traits>

// A copied or moved lock would be destroyed or released twice.
static_assert(!std::is_copy_constructible<OMP_Mutex>::value && !std::is_copy_assignable<OMP_Mutex>::value &&
                  !std::is_move_constructible<OMP_Mutex>::value && !std::is_move_assignable<OMP_Mutex>::value,
              "OMP_Mutex is neither copyable nor movable");
static_assert(!std::is_copy_constructible<OMP_SingleLock>::value &&
                  !std::is_copy_assignable<OMP_SingleLock>::value &&
                  !std::is_move_constructible<OMP_SingleLock>::value &&
                  !std::is_move_assignable<OMP_SingleLock>::value,
              "OMP_SingleLock is neither copyable nor movable");

TEST(OmpLock, OneThreadAtATimeInsideTheLock)
{
    constexpr int ITERATIONS = 20000;
    OMP_Mutex mutex;
    int counter = 0;  // deliberately not atomic: only the lock keeps the increments whole
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
#pragma omp parallel for num_threads(4) schedule(static)
    for (int i = 0; i < ITERATIONS; ++i) {
        OMP_SingleLock lock(mutex);
        const int now = ++inside;
        int most = mostInside.load();
        while (now > most && !mostInside.compare_exchange_weak(most, now)) {
        }
        const int read = counter;
        std::this_thread::yield();
        counter = read + 1;
        --inside;
    }
    EXPECT_EQ(counter, ITERATIONS);
    EXPECT_EQ(mostInside.load(), 1);
}

TEST(OmpLock, LeavingTheScopeByAnExceptionReleasesTheLock)
{
    OMP_Mutex mutex;
    try {
        OMP_SingleLock lock(mutex);
        throw std::runtime_error("spot failed");
    } catch (const std::runtime_error&) {
    }
    // Another thread: the lock is not nestable, so the same thread must not test it. A lock
    // still held would block here until the test's time limit.
    bool acquired = false;
    std::thread([&] {
        OMP_SingleLock again(mutex);
        acquired = true;
    }).join();
    EXPECT_TRUE(acquired);
}
