// The parallel spot loop on real OpenMP threads: every spot once, exceptions carried out of the
// parallel region, and every worker ready for the crash filter.
#include "ProtonPencilBeam/ParallelSpotLoop.h"
#include "platform/tests/ThreadCount.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Each test runs once per schedule, so the static and dynamic forms of the loop are both checked.
const std::vector<SpotSchedule> SCHEDULES = {SpotSchedule::Static, SpotSchedule::Dynamic};

std::string nameOf(SpotSchedule schedule)
{
    // Any value other than Static is labelled "dynamic"; the label only names the case in failure
    // messages.
    return schedule == SpotSchedule::Static ? "static" : "dynamic";
}

bool hasAlternateSignalStack()
{
    stack_t stack;
    // Passing nullptr as the new stack makes sigaltstack only report the current one; a call that
    // succeeds without SS_DISABLE set means this thread has an alternate signal stack.
    return sigaltstack(nullptr, &stack) == 0 && (stack.ss_flags & SS_DISABLE) == 0;
}

}  // namespace

TEST(ParallelSpotLoop, RunsEverySpotExactlyOnce)
{
    for (const SpotSchedule schedule : SCHEDULES)
        for (const int threads : {1, 8})
            for (const int spots : {0, 1, 7, 100}) {
                SCOPED_TRACE(nameOf(schedule) + ", " + std::to_string(threads) + " threads, " + std::to_string(spots) +
                             " spots");
                // The count is 1 or 8 workers; a later test expects the loop's team to have
                // exactly this size.
                const ThreadCount count(threads);
                // The atomics are value-initialized, so every counter starts at zero, and at()
                // turns an index outside 0..spots-1 into an exception.
                std::vector<std::atomic<int>> runs(static_cast<std::size_t>(spots));
                runSpotLoop(spots, schedule, [&runs](int spot) { ++runs.at(static_cast<std::size_t>(spot)); });
                // A count of 0 means a skipped spot and 2 a repeated one; with 0 spots the body
                // must never run.
                for (int spot = 0; spot < spots; ++spot)
                    EXPECT_EQ(runs[static_cast<std::size_t>(spot)].load(), 1) << "spot " << spot;
            }
}

// The exception reaches the calling thread as itself, once every worker has stopped; a worker
// that let it go would end the process.
TEST(ParallelSpotLoop, TheFirstFailureIsRethrownAfterTheLoopAndLaterSpotsAreSkipped)
{
    for (const SpotSchedule schedule : SCHEDULES)
        for (const int threads : {1, 8}) {
            SCOPED_TRACE(nameOf(schedule) + ", " + std::to_string(threads) + " threads");
            const ThreadCount count(threads);
            std::atomic<int> started{0};
            std::atomic<int> running{0};
            // The -1 stays if the catch block never runs, so the final check fails when nothing is
            // thrown.
            std::atomic<int> runningAtReturn{-1};
            try {
                runSpotLoop(100, schedule, [&](int spot) {
                    ++started;
                    ++running;
                    // The destructor also runs while the exception unwinds, so running counts only
                    // spots still inside the body.
                    const struct Leave {
                        std::atomic<int>& running;
                        ~Leave() { --running; }
                    } leave{running};
                    // Two failing spots let two workers fail at once; either message may be the
                    // one rethrown.
                    if (spot == 37 || spot == 38)
                        throw std::out_of_range("spot " + std::to_string(spot));
                });
                ADD_FAILURE() << "nothing thrown";
            } catch (const std::out_of_range& error) {
                // Read right after runSpotLoop returns: 0 shows that no worker was still inside a
                // spot.
                runningAtReturn = running.load();
                const std::string text = error.what();
                EXPECT_TRUE(text == "spot 37" || text == "spot 38") << text;
                // One thread meets spot 37 first and runs nothing after it.
                if (threads == 1) {
                    EXPECT_EQ(text, "spot 37");
                    // One thread runs spots 0 to 37 in order, which makes 38 starts, and it never
                    // starts spot 38.
                    EXPECT_EQ(started.load(), 38);
                }
            }
            EXPECT_EQ(runningAtReturn.load(), 0);
        }
}

// Every worker runs afterLastSpot once, after its last spot, also when a spot fails.
TEST(ParallelSpotLoop, AfterLastSpotRunsOnceOnEveryWorkerAfterItsSpots)
{
    for (const SpotSchedule schedule : SCHEDULES)
        for (const int threads : {1, 8})
            for (const bool fails : {false, true}) {
                SCOPED_TRACE(nameOf(schedule) + ", " + std::to_string(threads) + " threads" + (fails ? ", failing" : ""));
                const ThreadCount count(threads);
                // One slot per worker, indexed by the OpenMP thread number; a team larger than
                // threads makes at() throw.
                std::vector<std::atomic<int>> released(static_cast<std::size_t>(threads));
                std::atomic<int> spotsAfterRelease{0};
                std::atomic<int> teamSize{0};
                const auto run = [&] {
                    runSpotLoop(
                        100, schedule,
                        [&](int spot) {
                            // A nonzero slot means this worker's afterLastSpot has already run, so
                            // the spot came too late.
                            if (released.at(static_cast<std::size_t>(omp_get_thread_num())).load() != 0)
                                ++spotsAfterRelease;
                            if (fails && spot == 37)
                                throw std::out_of_range("spot 37");
                        },
                        [&] {
                            // Every worker stores the same team size, so the order of the writes
                            // does not matter.
                            teamSize = omp_get_num_threads();
                            ++released.at(static_cast<std::size_t>(omp_get_thread_num()));
                        });
                };
                if (fails)
                    EXPECT_THROW(run(), std::out_of_range);
                else
                    run();
                EXPECT_EQ(teamSize.load(), threads);
                for (int t = 0; t < threads; ++t)
                    EXPECT_EQ(released[static_cast<std::size_t>(t)].load(), 1) << "worker " << t;
                EXPECT_EQ(spotsAfterRelease.load(), 0);
            }
}

TEST(ParallelSpotLoop, EveryWorkerHasAnAlternateSignalStack)
{
    // More threads than the other tests use: whatever ran before, some of these workers are
    // started here, for a region that leaves them unprepared.
    const ThreadCount count(12);
    // These workers are counted in a plain parallel region, before runSpotLoop has run on them;
    // thread 0 is the calling thread and is left out.
    std::atomic<int> unpreparedWorkers{0};
#pragma omp parallel
    {
        if (omp_get_thread_num() != 0 && !hasAlternateSignalStack())
            ++unpreparedWorkers;
    }
    // If every worker already had a stack, the loop below could pass without preparing any.
    EXPECT_GT(unpreparedWorkers.load(), 0) << "the check below would show nothing";

    std::atomic<int> spotsWithoutStack{0};
    std::atomic<int> spotsOffTheCallingThread{0};
    // Spots on workers that the plain region found unprepared show whether the loop gave them a
    // stack.
    runSpotLoop(64, SpotSchedule::Static, [&](int) {
        if (!hasAlternateSignalStack())
            ++spotsWithoutStack;
        if (omp_get_thread_num() != 0)
            ++spotsOffTheCallingThread;
    });
    EXPECT_EQ(spotsWithoutStack.load(), 0);
    // This proves that spots really ran on other workers, not only on the calling thread.
    EXPECT_GT(spotsOffTheCallingThread.load(), 0);
}
