#include "platform/StopSignals.h"

#include "platform/CrashSignals.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

namespace detail {
std::atomic<int> g_stopSignal{0};
}

namespace {

using Clock = std::chrono::steady_clock;

// What the watching thread shares with the run's threads. Never destroyed: the watching thread
// may still wait on it while the process exits.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    ForcedStopHandler handler = nullptr;
    int exitCode = 0;
    Clock::duration grace{};
    bool runEnded = false;
    int stopAwareWork = 0;
    Clock::time_point lastWorkEnded{};
    std::vector<std::string> files;
};

Watch& watch()
{
    static Watch* const state = new Watch;
    return *state;
}

void watchFor(sigset_t signals)
{
    prepareThreadForFaults();
    int signalNumber = 0;
    while (::sigwait(&signals, &signalNumber) != 0) {
    }
    detail::g_stopSignal.store(signalNumber, std::memory_order_relaxed);
    const Clock::time_point signalled = Clock::now();
    Watch& state = watch();
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        if (state.runEnded)
            return;
        const Clock::time_point deadline = std::max(signalled, state.lastWorkEnded) + state.grace;
        if (state.stopAwareWork > 0)
            state.changed.wait(lock);
        else if (Clock::now() < deadline)
            state.changed.wait_until(lock, deadline);
        else
            break;
    }
    // Held to the end: no file is made or renamed meanwhile, and the run cannot report its own end.
    for (const std::string& file : state.files)
        ::unlink(file.c_str());
    if (state.handler)
        state.handler(signalNumber);
    terminateImmediately(state.exitCode);
}

}  // namespace

bool watchStopSignals(ForcedStopHandler handler, int exitCode, std::chrono::milliseconds grace)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGXFSZ, &ignore, nullptr);

    sigset_t signals;
    sigemptyset(&signals);
    bool watched = false;
    for (const int signalNumber : {SIGTERM, SIGINT}) {
        struct sigaction current {};
        if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&signals, signalNumber);
            watched = true;
        }
    }
    if (!watched)
        return true;
    {
        Watch& state = watch();
        const std::lock_guard<std::mutex> lock(state.mutex);
        state.handler = handler;
        state.exitCode = exitCode;
        state.grace = grace;
    }
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        std::thread(watchFor, signals).detach();
    } catch (const std::system_error&) {
        ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        return false;
    }
    return true;
}

void endStopSignalWatch()
{
    Watch& state = watch();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.runEnded = true;
    state.changed.notify_all();
}

std::string signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    default:
        return "signal " + std::to_string(signalNumber);
    }
}

StopRequested::StopRequested(int signalNumber)
    : std::runtime_error("stopped by signal " + signalName(signalNumber)), m_signalNumber(signalNumber)
{
}

void throwIfStopRequested()
{
    if (const int signalNumber = stopSignal())
        throw StopRequested(signalNumber);
}

StopAwareWork::StopAwareWork()
{
    Watch& state = watch();
    const std::lock_guard<std::mutex> lock(state.mutex);
    ++state.stopAwareWork;
}

StopAwareWork::~StopAwareWork()
{
    Watch& state = watch();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (--state.stopAwareWork == 0) {
        state.lastWorkEnded = Clock::now();
        state.changed.notify_all();
    }
}

bool makeFileRemovedOnForcedStop(const std::string& path, const std::function<bool()>& make)
{
    Watch& state = watch();
    const std::lock_guard<std::mutex> lock(state.mutex);
    // Room first: once the file is made, nothing may fail before it is registered.
    state.files.reserve(state.files.size() + 1);
    if (!make())
        return false;
    state.files.push_back(path);
    return true;
}

void forgetFileRemovedOnForcedStop(const std::string& path)
{
    Watch& state = watch();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.files.erase(std::remove(state.files.begin(), state.files.end(), path), state.files.end());
}

}  // namespace platform
