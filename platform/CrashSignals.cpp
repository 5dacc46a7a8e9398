#include "platform/CrashSignals.h"

#include "platform/Process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <execinfo.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

std::atomic<UnhandledExceptionFilter> g_filter{nullptr};
constexpr unsigned REPORTER_GRACE_SECONDS = 10;

// The thread that runs the filter; 0 while no fault has arrived.
std::atomic<std::uint64_t> g_reportingThread{0};

// Room to run the filter on when a thread has overflowed its own stack: the filter logs, walks
// the stack and writes the report.
constexpr std::size_t ALTERNATE_STACK_BYTES = 256 * 1024;

// One thread's alternate signal stack, mapped on first use and released when the thread ends.
class AlternateStack {
public:
    bool prepare()
    {
        if (m_memory)
            return true;
        void* memory = ::mmap(nullptr, ALTERNATE_STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                              -1, 0);
        if (memory == MAP_FAILED)
            return false;
        stack_t stack{};
        stack.ss_sp = memory;
        stack.ss_size = ALTERNATE_STACK_BYTES;
        if (::sigaltstack(&stack, nullptr) != 0) {
            ::munmap(memory, ALTERNATE_STACK_BYTES);
            return false;
        }
        m_memory = memory;
        return true;
    }

    ~AlternateStack()
    {
        if (!m_memory)
            return;
        // The stack must be out of use before its memory goes.
        stack_t stack{};
        stack.ss_flags = SS_DISABLE;
        if (::sigaltstack(&stack, nullptr) == 0)
            ::munmap(m_memory, ALTERNATE_STACK_BYTES);
    }

private:
    void* m_memory = nullptr;
};

thread_local AlternateStack t_alternateStack;

// Gives the signal its default action and lets it through to the calling thread. Only
// async-signal-safe calls.
void restoreDefaultAction(int signalNumber)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, signalNumber);
    ::pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
}

// Bounds the reporting thread: SIGALRM at its default action ends the process after the grace
// period.
void armReporterDeadline()
{
    restoreDefaultAction(SIGALRM);
    ::alarm(REPORTER_GRACE_SECONDS);
}

[[noreturn]] void dieBy(int signalNumber)
{
    restoreDefaultAction(signalNumber);
    ::raise(signalNumber);
    // A signal that does not end the process by default (SIGTRAP swallowed by a debugger).
    ::_exit(128 + signalNumber);
}

void onFault(int signalNumber, siginfo_t* info, void* context)
{
    const std::uint64_t self = threadId();
    std::uint64_t reporting = 0;
    if (g_reportingThread.compare_exchange_strong(reporting, self)) {
        if (const UnhandledExceptionFilter filter = g_filter.load()) {
            armReporterDeadline();
            // A signal sent by kill or raise (si_code <= 0) has no faulting address.
            const bool fault = info && info->si_code > 0;
            ExceptionPointers exception{signalNumber, info ? info->si_code : 0, fault ? info->si_addr : nullptr, self,
                                        context};
            filter(&exception);
        }
    } else if (reporting != self) {
        // Another thread reports and then ends the process; this one must not report again. The
        // wait is bounded: the reporter may itself wait for a lock that this thread holds.
        struct timespec pause {
            REPORTER_GRACE_SECONDS, 0
        };
        while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    dieBy(signalNumber);
}

// The first backtrace() loads the unwinder, which allocates: done here, not inside a handler.
void warmUpStackWalk()
{
    void* frames[4];
    ::backtrace(frames, 4);
}

}  // namespace

bool prepareThreadForFaults() { return t_alternateStack.prepare(); }

UnhandledExceptionFilter setUnhandledExceptionFilter(UnhandledExceptionFilter filter)
{
    const UnhandledExceptionFilter previous = g_filter.exchange(filter);
    if (filter) {
        prepareThreadForFaults();
        warmUpStackWalk();
    }
    for (const int signalNumber : FAULT_SIGNALS) {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        if (filter) {
            action.sa_sigaction = &onFault;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        } else {
            action.sa_handler = SIG_DFL;
        }
        ::sigaction(signalNumber, &action, nullptr);
    }
    return previous;
}

void raiseBreakpoint() { ::raise(SIGTRAP); }

void terminateImmediately(int exitCode)
{
    // The system call itself: a sanitizer's _exit first flushes standard output under its lock,
    // which a thread stuck in a write to a pipe that nobody reads may hold.
    for (;;)
        ::syscall(SYS_exit_group, exitCode);
}

}  // namespace platform
