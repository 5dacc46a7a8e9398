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

// The mask of the process's first thread before holdStopSignals, which the watch restores for the
// signals it does not take; valid once holdStopSignals has run.
sigset_t g_maskBeforeHold;
bool g_held = false;

// The forced stop's handler has returned.
std::atomic<bool> g_handlerReturned{false};

// Calls the handler on a thread of its own and waits for it at most FORCED_STOP_HANDLER_TIME: a
// handler that waits after all (for an output that nobody reads) cannot keep the process going.
void callForcedStopHandler(ForcedStopHandler handler, int signalNumber)
{
    try {
        std::thread([handler, signalNumber] {
            handler(signalNumber);
            g_handlerReturned.store(true);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the handler's lines matter more than the bound.
        handler(signalNumber);
        return;
    }
    const Clock::time_point deadline = Clock::now() + FORCED_STOP_HANDLER_TIME;
    while (!g_handlerReturned.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    // Held work restarts the grace once: whatever it is blocked in, it holds nothing off beyond this.
    const Clock::time_point latest = signalled + 2 * state.grace;
    for (;;) {
        if (state.runEnded)
            return;
        const Clock::time_point deadline =
            state.stopAwareWork > 0 ? latest : std::min(std::max(signalled, state.lastWorkEnded) + state.grace, latest);
        if (Clock::now() >= deadline)
            break;
        state.changed.wait_until(lock, deadline);
    }
    // Held to the end: no file is made or renamed meanwhile, and the run cannot report its own end.
    for (const std::string& file : state.files)
        ::unlink(file.c_str());
    if (state.handler)
        callForcedStopHandler(state.handler, signalNumber);
    terminateImmediately(state.exitCode);
}

}  // namespace

void holdStopSignals() noexcept
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signalNumber : STOP_SIGNALS)
        sigaddset(&signals, signalNumber);
    g_held = ::pthread_sigmask(SIG_BLOCK, &signals, &g_maskBeforeHold) == 0;
}

bool watchStopSignals(ForcedStopHandler handler, int exitCode, std::chrono::milliseconds grace)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGXFSZ, &ignore, nullptr);

    // The mask to keep: the one the process started with, plus the signals watched.
    sigset_t mask;
    if (g_held)
        mask = g_maskBeforeHold;
    else
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    const sigset_t maskWithoutWatch = mask;
    sigset_t signals;
    sigemptyset(&signals);
    bool watched = false;
    for (const int signalNumber : STOP_SIGNALS) {
        struct sigaction current {};
        if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&signals, signalNumber);
            sigaddset(&mask, signalNumber);
            watched = true;
        }
    }
    if (!watched) {
        ::pthread_sigmask(SIG_SETMASK, &maskWithoutWatch, nullptr);
        return true;
    }
    {
        Watch& state = watch();
        const std::lock_guard<std::mutex> lock(state.mutex);
        state.handler = handler;
        state.exitCode = exitCode;
        state.grace = grace;
    }
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    try {
        std::thread(watchFor, signals).detach();
    } catch (const std::system_error&) {
        // A signal held since the start now takes its default action.
        ::pthread_sigmask(SIG_SETMASK, &maskWithoutWatch, nullptr);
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
    case SIGHUP:
        return "SIGHUP";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGUSR1:
        return "SIGUSR1";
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
