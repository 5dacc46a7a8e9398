#include "platform/ParallelTasks.h"

#include "platform/CrashSignals.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace platform {

std::vector<std::exception_ptr> runIndependentTasks(int count, int threads, const std::function<void(int)>& task)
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

    const int used = std::min(count, threads);
    std::vector<std::thread> helpers;
    // Reserved first: a vector that failed to grow with threads running would end the process.
    helpers.reserve(static_cast<std::size_t>(std::max(used - 1, 0)));
    for (int t = 1; t < used; ++t) {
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
