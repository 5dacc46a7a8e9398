#include "platform/ParallelTasks.h"

#include "platform/CrashSignals.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace platform {

std::vector<std::exception_ptr> runIndependentTasks(int count, const std::function<void(int)>& task)
{
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(std::max(count, 0)));
    std::atomic<int> next{0};
    const auto work = [&] {
        for (int i = next++; i < count; i = next++) {
            try {
                task(i);
            } catch (...) {
                failures[static_cast<std::size_t>(i)] = std::current_exception();
            }
        }
    };

    const int threads = std::min(count, omp_get_max_threads());
    std::vector<std::thread> helpers;
    // Reserved first: a vector that failed to grow with threads running would end the process.
    helpers.reserve(static_cast<std::size_t>(std::max(threads - 1, 0)));
    for (int t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back([&work] {
                prepareThreadForFaults();
                work();
            });
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones running take the rest
        }
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
    return failures;
}

}  // namespace platform
