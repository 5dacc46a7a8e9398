#pragma once
// The signals that end a run from outside, and the two that must not end it by themselves.
//
// A caller's timeout sends SIGTERM, Ctrl-C at a terminal SIGINT, Ctrl-\ SIGQUIT, a closed session
// SIGHUP, a batch system may warn a job with SIGUSR1 or SIGUSR2 that its time is up, and a soft
// CPU-time limit (ulimit -St, which batch systems set) sends SIGXCPU: the run is to stop soon,
// take away the files it was making, say so and end with an exit code of its own. These are the
// stop signals (STOP_SIGNALS). SIGALRM is not one of them: the crash report bounds itself with it
// (platform/CrashSignals.h), and a stop signal's forced end must not cut a crash report short.
//
// holdStopSignals, called before the static initialisation of the program and its libraries (a
// pre-initialiser of the executable), blocks the stop signals, so that one that arrives while the
// start-up still fills its tables waits for the watch. watchStopSignals, called first in main while
// the process still has one thread, keeps them blocked in that thread (every thread started later
// inherits its mask) and starts the watching thread, which waits for them, and two that wait for a
// forced stop. When a stop signal arrives, the watching thread notes it, for the run's loops to read
// (stopSignal()) and end the run as a failure. A run that is still going after the grace (a long
// read, a wait for a pipe's reader) is ended from there, by a forced stop: the two waiting threads
// remove the named files registered with the watch and call the handler given to it, side by side,
// and the watching thread ends the process with the given exit code once both are done, or
// FORCED_STOP_HANDLER_TIME after they began, whichever comes first. Work that ends by itself soon
// after the signal (StopAwareWork) holds the forced stop off while it runs, so that it is not cut in
// the middle of a write; the grace then starts again when the last of it has ended, but only once:
// held work or not, the forced stop comes at the latest two graces after the signal, so that a
// worker blocked for ever (in a write into a pipe whose reader stalls) cannot keep the process going.
//
// The watch lasts as long as the process. Once the run has decided its exit code
// (decideExitCode), a stop signal no longer makes it a stopped run, but it still ends the process
// within the grace should the process not end by itself (its last log lines blocked in a pipe that
// nobody reads): then with the decided code, and without the handler, whose lines would tell of a
// stop that did not happen.
//
// Nothing the forced stop does waits for a lock that a file-system call may hold: a file that is
// still being made when it comes (a link or a create that a slow or hung file system holds) is
// left where it is, under its temporary name, for nothing can tell whether the call made it. Nor
// does the watching thread itself run anything that may block: a task whose thread could not be
// started with the watch gets one at the forced stop, and where none can be had then either (a
// process limit reached) it is left undone, its named files left behind as a kill would leave them.
//
// SIGPIPE and SIGXFSZ are ignored from the start: a write into a pipe whose reader has gone then
// fails with EPIPE, one past the process's file-size limit (ulimit -f) with EFBIG, and each takes
// the failed write's path instead of ending the process.
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>

namespace platform {

// The signals that stop a run. Left at its default action, each would end the process at once, as
// a kill does: no line, no code of the run's, a temporary file left behind.
inline constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGXCPU};

// Called when the grace has run out, on a thread of its own, while the registered files are being
// removed and the run's other threads go on: it must not wait for a lock that they may hold (the
// logger's, a file's), nor for an output that nobody reads. The process ends with the exit code
// once it has returned and the files are removed, and at the latest FORCED_STOP_HANDLER_TIME after
// it was called. Where no thread could be had for it (a process limit reached before the watch
// began, and again when the grace ran out), it is not called.
using ForcedStopHandler = void (*)(int signalNumber);
inline constexpr std::chrono::milliseconds FORCED_STOP_HANDLER_TIME{500};

// Blocks the stop signals in the calling thread, the only one: call it before anything else runs,
// from a pre-initialiser (.preinit_array) of the executable, which runs before the initialisers of
// the shared libraries and of the program. A stop signal that arrives meanwhile waits, pending,
// for watchStopSignals.
void holdStopSignals() noexcept;

// Call once, first in main, before any other thread exists. The stop signals are watched unless
// the process was started with them ignored (as a shell starts a background job with SIGINT and
// SIGQUIT, and nohup with SIGHUP), which stays so. False when the watching thread cannot be
// started: the signals then keep their default action, which ends the process at once; SIGPIPE
// and SIGXFSZ are ignored all the same. A forced stop's thread that cannot be started is tried
// again at the forced stop.
bool watchStopSignals(ForcedStopHandler handler, int exitCode, std::chrono::milliseconds grace);

// The run has decided its exit code: a stop signal from now on does not change it, and a forced
// stop, which still comes within the grace of a signal, ends the process with it and without the
// handler. When the watching thread is already ending the process, this waits for that end and never
// returns.
void decideExitCode(int exitCode);

namespace detail {
extern std::atomic<int> g_stopSignal;
}

// The stop signal that arrived, 0 while none did. One relaxed load: cheap enough for every spot.
inline int stopSignal() noexcept { return detail::g_stopSignal.load(std::memory_order_relaxed); }

// The name of a stop signal, such as "SIGTERM", or "signal N" for another.
std::string signalName(int signalNumber);

// What a run throws when it ends because of a stop signal: what() is "stopped by signal SIGTERM".
class StopRequested : public std::runtime_error {
public:
    explicit StopRequested(int signalNumber);
    int signalNumber() const noexcept { return m_signalNumber; }

private:
    int m_signalNumber;
};

// Throws StopRequested when a stop signal has arrived.
void throwIfStopRequested();

// Held while work that looks at stopSignal() often runs (the spot loop, before every spot): the
// grace does not run out while one is held, up to twice the grace after the signal.
class StopAwareWork {
public:
    StopAwareWork();
    ~StopAwareWork();
    StopAwareWork(const StopAwareWork&) = delete;
    StopAwareWork& operator=(const StopAwareWork&) = delete;
};

// A named file that a forced stop removes, from when it is made until it is renamed or removed
// (forget). Registering takes no lock: the forced stop never waits for a file-system call.
class FileRemovedOnForcedStop {
public:
    FileRemovedOnForcedStop() = default;
    ~FileRemovedOnForcedStop() { forget(); }
    FileRemovedOnForcedStop(const FileRemovedOnForcedStop&) = delete;
    FileRemovedOnForcedStop& operator=(const FileRemovedOnForcedStop&) = delete;

    // Runs make(), which makes a file at path and returns whether it did; once it has, a forced stop
    // removes the file. A forced stop that comes while make() runs leaves the path alone; so does
    // one that comes when more such files are held than the registry has room for (it has room
    // for many more than a run makes at once). A forced stop that has begun by the time the file
    // holds its place in the registry keeps make() from running, however close the two come:
    // false, with errno ECANCELED, and the caller fails as for a file it could not make, while the
    // process ends.
    bool make(const std::string& path, const std::function<bool()>& make);
    // The file is about to be renamed or removed, or has been: a forced stop leaves the path alone.
    void forget() noexcept;

    // For tests: hook, unless null, runs before each unlink of a forced stop, where a hung file
    // system would hold the call.
    static void beforeRemoving(void (*hook)());
    // For tests: hook, unless null, runs in make() once it has found no forced stop begun, before
    // it claims its slot, where its thread may lose the processor.
    static void beforeClaiming(void (*hook)());

private:
    int m_slot = -1;
};

}  // namespace platform
