#include "ProtonPencilBeam/ParallelSpotLoop.h"

#include "platform/CrashSignals.h"
#include "platform/StopSignals.h"

#include <atomic>
#include <cstdint>
#include <exception>

void runSpotLoop(int spotCount, SpotSchedule schedule, const std::function<void(int)>& calculateSpot,
                 const std::function<void()>& afterLastSpot)
{
    std::atomic<bool> failed{false};
    std::exception_ptr firstFailure;
    // Nothing in here may throw past the loop body: the handler only copies the exception's
    // reference, inside a critical section that cannot throw either.
    const auto runSpot = [&](int spotIndex) {
        if (failed.load(std::memory_order_relaxed) || platform::stopSignal() != 0)
            return;
        try {
            calculateSpot(spotIndex);
        } catch (...) {
#pragma omp critical(ppbSpotLoopFailure)
            {
                if (!firstFailure)
                    firstFailure = std::current_exception();
            }
            failed.store(true, std::memory_order_relaxed);
        }
    };
    // A stop signal ends the loop after the spots under way, whose records are written whole.
    const platform::StopAwareWork stopsBetweenSpots;
    // Dealt by a counter of the loop's own rather than by the run time's dynamic schedule, whose
    // order is not promised: spots begin in increasing index order.
    std::atomic<std::int64_t> nextSpot{0};
    // The schedule is the same for every worker, so all of them meet the same work-sharing loop.
#pragma omp parallel
    {
        platform::prepareThreadForFaults();
        if (schedule == SpotSchedule::Static) {
#pragma omp for schedule(static)
            for (int spotIndex = 0; spotIndex < spotCount; ++spotIndex)
                runSpot(spotIndex);
        } else {
            for (std::int64_t spotIndex = nextSpot++; spotIndex < spotCount; spotIndex = nextSpot++)
                runSpot(static_cast<int>(spotIndex));
        }
        if (afterLastSpot)
            afterLastSpot();
    }
    // The region's closing barrier has made the workers' writes visible here.
    if (firstFailure)
        std::rethrow_exception(firstFailure);
    platform::throwIfStopRequested();
}
