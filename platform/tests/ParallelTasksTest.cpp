/*
 * Checks runIndependentTasks(count, threads, task), which returns one exception_ptr per task
 * index, null where the task returned normally. The tests cover several thread counts, the
 * in-order run on the calling thread when the thread count is 1, tasks that really run side by
 * side, and a run in a child forked after the parent used the workers.
 */
#include "platform/ParallelTasks.h"
#include "platform/tests/ThreadCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using platform::runIndependentTasks;

namespace {

// Rethrows the failure to read its what() text; anything not derived from std::exception gets a
// fixed marker, so a thrown int stays distinguishable.
std::string messageOf(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "(not a std::exception)";
    }
}

}  // namespace

TEST(ParallelTasks, RunsEveryTaskOnceAndKeepsEachFailureByIndex)
{
    for (const int threads : {1, 3, 8}) {
        constexpr int TASKS = 50;
        // The counters are atomic because with 3 or 8 threads, tasks bump them from several
        // threads at once.
        std::vector<std::atomic<int>> runs(TASKS);
        const auto failures = runIndependentTasks(TASKS, threads, [&](int i) {
            ++runs[static_cast<std::size_t>(i)];
            // The int check comes first, so an index that matches both rules throws the int: 24
            // (24 % 7 == 3, 24 % 3 == 0) expects the marker, 6 expects "task 6" and 1 expects no
            // failure.
            if (i % 7 == 3)
                throw 42;  // not a std::exception: kept all the same
            if (i % 3 == 0)
                throw std::runtime_error("task " + std::to_string(i));
        });
        ASSERT_EQ(failures.size(), static_cast<std::size_t>(TASKS));
        for (int i = 0; i < TASKS; ++i) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", task " + std::to_string(i));
            EXPECT_EQ(runs[static_cast<std::size_t>(i)], 1);
            const auto& failure = failures[static_cast<std::size_t>(i)];
            if (i % 7 == 3)
                EXPECT_EQ(messageOf(failure), "(not a std::exception)");
            else if (i % 3 == 0)
                EXPECT_EQ(messageOf(failure), "task " + std::to_string(i));
            else
                EXPECT_FALSE(failure);
        }
    }
    // No tasks gives an empty vector, and the task is never called.
    EXPECT_TRUE(runIndependentTasks(0, 4, [](int) { FAIL() << "a task of none ran"; }).empty());
}

TEST(ParallelTasks, OneThreadRunsTheTasksInOrderOnTheCallingThread)
{
    const std::thread::id caller = std::this_thread::get_id();
    // A plain vector with no lock is enough only because one thread runs every task on the caller.
    std::vector<int> order;
    runIndependentTasks(6, 1, [&](int i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(i);
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(ParallelTasks, SeveralThreadsRunTasksSideBySide)
{
    // Each of the two tasks waits for the other to begin: only side by side do both get there.
    std::mutex mutex;
    std::condition_variable begun;
    int started = 0;
    const auto failures = runIndependentTasks(2, 2, [&](int) {
        std::unique_lock<std::mutex> lock(mutex);
        ++started;
        begun.notify_all();
        // If the other task never starts, the wait returns false after 20 seconds and the task
        // records a failure instead of hanging.
        if (!begun.wait_for(lock, std::chrono::seconds(20), [&] { return started == 2; }))
            throw std::runtime_error("ran alone");
    });
    EXPECT_FALSE(failures[0]);
    EXPECT_FALSE(failures[1]);
}

TEST(ParallelTasks, AForkedChildRunsTasksAfterItsParentDid)
{
    // Death tests fork the test program after it may have read data files side by side; a pool
    // of workers left behind in the parent would leave the child's tasks waiting for ever.
    runIndependentTasks(8, 4, [](int) {});
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The alarm kills a child whose tasks hang; _exit leaves out the parent's exit handlers,
        // and the code is 0 only when all 8 tasks ran.
        alarm(20);
        std::atomic<int> done{0};
        runIndependentTasks(8, 4, [&](int) { ++done; });
        _exit(done == 8 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
