#pragma once
// Runs one program as a child process, the way the calling service starts the engine, and
// reports how it ended, its wall time and its peak resident memory (from wait4's rusage).
#include <string>
#include <vector>

namespace process_launcher {

struct ProcessOutcome {
    int exitCode = -1;       // -1 when the process ended by a signal
    int signal = 0;          // the ending signal, 0 when it exited
    double seconds = 0.0;    // wall time from start to end
    long peakRssKb = 0;      // peak resident set size, KiB
};

// command[0] is the program (searched on PATH when it has no '/'), the rest its arguments; the
// child inherits the environment (OMP_NUM_THREADS included). With a log file, the child's
// standard output and error go into it (truncated first). Throws std::runtime_error when the
// log file cannot be created or the program cannot be started.
ProcessOutcome launch(const std::vector<std::string>& command, const std::string& logFile);

}  // namespace process_launcher
