#include "platform/StopSignals.h"

#include "platform/CrashSignals.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace platform {

namespace detail {
std::atomic<int> g_stopSignal{0};
}

namespace {

using Clock = std::chrono::steady_clock;

// What the watching thread shares with the run's threads. Never destroyed: the watching thread
// may still wait on it while the process exits. No file-system call is made while its lock is held.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    ForcedStopHandler handler = nullptr;
    int exitCode = 0;
    Clock::duration grace{};
    std::optional<int> decidedExitCode;
    int stopAwareWork = 0;
    Clock::time_point lastWorkEnded{};
};

Watch& watch()
{
    static Watch* const state = new Watch;
    return *state;
}

// The named files a forced stop removes, in slots that their makers and the forced stop claim
// without a lock. A slot's path is written only while its maker holds it (CLAIMED), and read by the
// forced stop only once it has taken it (REMOVING), which ends the slot's use.
enum SlotState : int { EMPTY, CLAIMED, MADE, REMOVING };
struct FileSlot {
    std::atomic<int> state{EMPTY};
    char path[PATH_MAX];
};
constexpr int FILE_SLOTS = 64;
FileSlot g_fileSlots[FILE_SLOTS];

void removeRegisteredFiles()
{
    for (FileSlot& slot : g_fileSlots) {
        int made = MADE;
        if (slot.state.compare_exchange_strong(made, REMOVING, std::memory_order_acquire))
            ::unlink(slot.path);
    }
}

// The mask of the process's first thread before holdStopSignals, which the watch restores for the
// signals it does not take; valid once holdStopSignals has run.
sigset_t g_maskBeforeHold;
bool g_held = false;

// Runs each task on a thread of its own and waits for them at most FORCED_STOP_HANDLER_TIME: a
// handler that waits after all (for an output that nobody reads), or an unlink that a hung file
// system holds, cannot keep the process going.
void runBounded(std::initializer_list<std::function<void()>> tasks)
{
    static std::atomic<int> s_running{0};
    for (const std::function<void()>& task : tasks) {
        s_running.fetch_add(1);
        try {
            std::thread([task] {
                task();
                s_running.fetch_sub(1);
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the task matters more than the bound.
            task();
            s_running.fetch_sub(1);
        }
    }
    const Clock::time_point deadline = Clock::now() + FORCED_STOP_HANDLER_TIME;
    while (s_running.load() > 0 && Clock::now() < deadline)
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
        const Clock::time_point deadline =
            state.stopAwareWork > 0 ? latest : std::min(std::max(signalled, state.lastWorkEnded) + state.grace, latest);
        if (Clock::now() >= deadline)
            break;
        state.changed.wait_until(lock, deadline);
    }
    // Held to the end: the run cannot decide its code meanwhile. A run that has decided it did not
    // stop: its handler's lines would say so.
    const std::optional<int> decided = state.decidedExitCode;
    const ForcedStopHandler handler = decided ? nullptr : state.handler;
    runBounded({&removeRegisteredFiles, [handler, signalNumber] {
                    if (handler)
                        handler(signalNumber);
                }});
    terminateImmediately(decided ? *decided : state.exitCode);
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

void decideExitCode(int exitCode)
{
    Watch& state = watch();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.decidedExitCode = exitCode;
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

bool FileRemovedOnForcedStop::make(const std::string& path, const std::function<bool()>& make)
{
    forget();
    if (path.size() < PATH_MAX) {
        for (int i = 0; i < FILE_SLOTS && m_slot < 0; ++i) {
            int empty = EMPTY;
            if (g_fileSlots[i].state.compare_exchange_strong(empty, CLAIMED, std::memory_order_acquire))
                m_slot = i;
        }
    }
    if (m_slot < 0)
        return make();
    FileSlot& slot = g_fileSlots[m_slot];
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    bool made = false;
    try {
        made = make();
    } catch (...) {
        slot.state.store(EMPTY, std::memory_order_release);
        m_slot = -1;
        throw;
    }
    slot.state.store(made ? MADE : EMPTY, std::memory_order_release);
    if (!made)
        m_slot = -1;
    return made;
}

void FileRemovedOnForcedStop::forget() noexcept
{
    if (m_slot < 0)
        return;
    // A slot that the forced stop has taken stays taken: the process is ending.
    int made = MADE;
    g_fileSlots[m_slot].state.compare_exchange_strong(made, EMPTY, std::memory_order_release);
    m_slot = -1;
}

}  // namespace platform
