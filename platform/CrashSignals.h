#pragma once
// The process-wide filter for faults that nothing handles, and the breakpoint of a failed check.
//
// The filter is called once, on the first thread whose fault arrives, for SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT and SIGTRAP. Afterwards the process dies by that signal. Threads that fault
// while the filter runs wait for that end (at most 10 seconds, then they end the process by their
// own signal); a fault inside the filter itself ends the process at once. The filter itself gets
// the same 10 seconds: it may wait for a lock that the fault left held (a heap lock after a
// double free), so SIGALRM, at its default action, then ends the process.
//
// A handler runs on the faulting thread's own stack unless the thread has an alternate one, and
// a thread that overflowed its stack has no room left there: every thread that may fault must
// call prepareThreadForFaults() before its work, or its stack overflow ends the process without a
// report.
#include <cstdint>

namespace platform {

// What the filter is told about the fault.
struct ExceptionPointers {
    int signalNumber;
    int signalCode;               // si_code
    const void* faultAddress;     // si_addr
    std::uint64_t threadId;       // the faulting thread
    const void* machineContext;   // the interrupted thread's ucontext_t, or null
};

// What a filter returns to let the process end.
constexpr long EXCEPTION_EXECUTE_HANDLER = 1;

using UnhandledExceptionFilter = long (*)(ExceptionPointers* exception);

// Installs the filter (null uninstalls it and restores the default actions); returns the one
// installed before.
UnhandledExceptionFilter setUnhandledExceptionFilter(UnhandledExceptionFilter filter);

// Gives the calling thread an alternate signal stack of its own, so that the filter also runs
// after that thread overflowed its stack. Idempotent: the stack is mapped once per thread, and
// released when the thread ends. Call it first thing in every thread the program starts (the
// installing thread gets one from setUnhandledExceptionFilter):
//
//   std::thread writer([] { platform::prepareThreadForFaults(); ... });
//   #pragma omp parallel
//   { platform::prepareThreadForFaults(); ... }
//
// Returns false when no stack could be had (memory exhausted); the thread then works on, without
// a report for its stack overflow.
bool prepareThreadForFaults();

// Raises a breakpoint (SIGTRAP) on the calling thread. Returns only if the signal was swallowed,
// as by a debugger that continues.
void raiseBreakpoint();

// Ends the process at once with the code: no exit handlers, no static destructors, no flush of
// standard output, and nothing that a sanitizer intercepts.
[[noreturn]] void terminateImmediately(int exitCode);

}  // namespace platform
