#include "platform/StopSignals.h"

#include "platform/CrashSignals.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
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
// forced stop only once it has taken it (REMOVING), which ends the slot's use. The forced stop
// looks at each slot once, after it has set g_forcedStopBegun; a maker claims its slot, then looks
// at the flag. So either the forced stop finds the slot claimed (and leaves the file being made
// alone, or removes the one made), or the maker finds the flag set and makes nothing: never is a
// file made in a slot that the forced stop has passed. That takes the claim, the flag and the
// forced stop's look at a slot all sequentially consistent.
enum SlotState : int { EMPTY, CLAIMED, MADE, REMOVING };
struct FileSlot {
    std::atomic<int> state{EMPTY};
    char path[PATH_MAX];
};
constexpr int FILE_SLOTS = 64;
FileSlot g_fileSlots[FILE_SLOTS];
std::atomic<bool> g_forcedStopBegun{false};
std::atomic<void (*)()> g_beforeRemoving{nullptr};
std::atomic<void (*)()> g_beforeClaiming{nullptr};

void removeRegisteredFiles()
{
    for (FileSlot& slot : g_fileSlots) {
        int made = MADE;
        if (slot.state.compare_exchange_strong(made, REMOVING)) {
            if (void (*const hook)() = g_beforeRemoving.load())
                hook();
            ::unlink(slot.path);
        }
    }
}

// The mask of the process's first thread before holdStopSignals, which the watch restores for the
// signals it does not take; valid once holdStopSignals has run.
sigset_t g_maskBeforeHold;
bool g_held = false;

// The forced stop's two tasks, each on a thread of its own, since either may block for good (an
// unlink that a hung file system holds, a handler whose output nobody reads): the watching thread
// waits for them at most FORCED_STOP_HANDLER_TIME. Their threads are started with the watch and
// wait for the forced stop: one that comes when no thread can be started any more (a process
// limit, which a batch system may reach just as it ends its jobs) finds them there. A task whose
// thread could not be started then either gets one at the forced stop or is left undone: never
// is it run on the watching thread, where it could keep the process going.
enum ForcedStopTask : int { REMOVE_FILES, CALL_HANDLER, FORCED_STOP_TASKS };

// What the watching thread shares with the tasks' threads. Never destroyed, like the watch.
struct ForcedStop {
    std::mutex mutex;
    std::condition_variable changed;
    bool begun = false;
    ForcedStopHandler handler = nullptr;
    int signalNumber = 0;
    bool waiting[FORCED_STOP_TASKS] = {};
    int running = 0;
};

ForcedStop& forcedStop()
{
    static ForcedStop* const state = new ForcedStop;
    return *state;
}

void runTask(int task)
{
    ForcedStop& stop = forcedStop();
    if (task == REMOVE_FILES)
        removeRegisteredFiles();
    else if (stop.handler)
        stop.handler(stop.signalNumber);
    const std::lock_guard<std::mutex> lock(stop.mutex);
    --stop.running;
    stop.changed.notify_all();
}

void waitForTheForcedStop(int task)
{
    prepareThreadForFaults();
    ForcedStop& stop = forcedStop();
    {
        std::unique_lock<std::mutex> lock(stop.mutex);
        stop.changed.wait(lock, [&stop] { return stop.begun; });
    }
    runTask(task);
}

// Called by watchStopSignals once the stop signals are blocked, which the threads inherit, and
// before the watching thread starts.
void startForcedStopThreads()
{
    ForcedStop& stop = forcedStop();
    for (int task = 0; task < FORCED_STOP_TASKS; ++task) {
        try {
            std::thread(waitForTheForcedStop, task).detach();
            const std::lock_guard<std::mutex> lock(stop.mutex);
            stop.waiting[task] = true;
        } catch (const std::system_error&) {
        }
    }
}

// Runs the tasks, the handler's with the handler given (none: nothing to call), and waits for them
// at most FORCED_STOP_HANDLER_TIME.
void runForcedStopTasks(ForcedStopHandler handler, int signalNumber)
{
    ForcedStop& stop = forcedStop();
    std::unique_lock<std::mutex> lock(stop.mutex);
    stop.handler = handler;
    stop.signalNumber = signalNumber;
    stop.begun = true;
    stop.running = FORCED_STOP_TASKS;
    for (int task = 0; task < FORCED_STOP_TASKS; ++task) {
        if (stop.waiting[task])
            continue;
        try {
            std::thread(runTask, task).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the task is left undone rather than run here without a bound.
            --stop.running;
        }
    }
    stop.changed.notify_all();
    stop.changed.wait_until(lock, Clock::now() + FORCED_STOP_HANDLER_TIME, [&stop] { return stop.running == 0; });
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
    g_forcedStopBegun.store(true);
    runForcedStopTasks(decided ? nullptr : state.handler, signalNumber);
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
    startForcedStopThreads();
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
    case SIGUSR2:
        return "SIGUSR2";
    case SIGXCPU:
        return "SIGXCPU";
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
    const auto refuse = [] {
        errno = ECANCELED;
        return false;
    };
    if (g_forcedStopBegun.load())
        return refuse();
    if (void (*const hook)() = g_beforeClaiming.load())
        hook();
    if (path.size() < PATH_MAX) {
        for (int i = 0; i < FILE_SLOTS && m_slot < 0; ++i) {
            int empty = EMPTY;
            if (g_fileSlots[i].state.compare_exchange_strong(empty, CLAIMED))
                m_slot = i;
        }
    }
    // Again, now that the slot is claimed: a forced stop that began meanwhile may have passed it.
    if (g_forcedStopBegun.load()) {
        if (m_slot >= 0)
            g_fileSlots[m_slot].state.store(EMPTY, std::memory_order_release);
        m_slot = -1;
        return refuse();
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

void FileRemovedOnForcedStop::beforeRemoving(void (*hook)())
{
    g_beforeRemoving = hook;
}

void FileRemovedOnForcedStop::beforeClaiming(void (*hook)())
{
    g_beforeClaiming = hook;
}

}  // namespace platform
