#include "platform/CrashSignals.h"

#include "platform/Process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <unistd.h>

namespace platform {
namespace {

constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

std::atomic<UnhandledExceptionFilter> g_filter{nullptr};
constexpr int REPORTER_GRACE_SECONDS = 10;

// The thread that runs the filter; 0 while no fault has arrived.
std::atomic<std::uint64_t> g_reportingThread{0};

// Room to run the filter on when the installing thread has overflowed its own stack.
alignas(16) char g_alternateStack[256 * 1024];

[[noreturn]] void dieBy(int signalNumber)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, signalNumber);
    ::pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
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

void installAlternateStack()
{
    stack_t stack{};
    stack.ss_sp = g_alternateStack;
    stack.ss_size = sizeof g_alternateStack;
    ::sigaltstack(&stack, nullptr);
}

}  // namespace

UnhandledExceptionFilter setUnhandledExceptionFilter(UnhandledExceptionFilter filter)
{
    const UnhandledExceptionFilter previous = g_filter.exchange(filter);
    if (filter)
        installAlternateStack();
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

void terminateImmediately(int exitCode) { ::_exit(exitCode); }

}  // namespace platform
