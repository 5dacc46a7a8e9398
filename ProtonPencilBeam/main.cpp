// The program's entry: checks the command line and the working directory, makes it current,
// runs the request of the named algorithm and returns the run's exit code.
// The runner reads message files: protobuf's headers come before the contract checks that the
// engine's headers bring in.
#include "ProtonPencilBeam/RequestRunner.h"

#include "ProtonPencilBeam/AlgorithmRuns.h"
#include "ProtonPencilBeam/RunIdentity.h"
#include "platform/EscapedText.h"
#include "platform/Files.h"
#include "platform/StopSignals.h"
#include "diagnostics/CrashDump.h"
#include "logging/Logger.h"
#include "logging/LoggerRegistry.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include <unistd.h>

namespace {

// Working directory plus file name, in narrow characters: two short of the platform's 260, which
// leaves room for the separator between them and the terminator.
constexpr std::size_t MAXIMUM_PATH_LENGTH = 258;

// How long a run that got a stop signal has to end by itself (its spot loop looks at the signal
// before every spot) before the program ends it from outside.
constexpr std::chrono::milliseconds STOP_GRACE{1000};

// Before the static initialisation of the program (the erf table takes some 30 ms) and of the
// shared libraries it loads: a stop signal that arrives meanwhile waits for main instead of ending
// the process unannounced. The system runs an executable's pre-initialisers once every library is
// loaded, before any library's own initialisers.
void holdStopSignalsFromTheStart(int, char**, char**) { platform::holdStopSignals(); }
__attribute__((section(".preinit_array"), used)) void (*const g_holdStopSignals)(int, char**, char**) =
    &holdStopSignalsFromTheStart;

// The run's logger once it is made; the forced stop must not make it (that takes the registry's
// lock).
std::atomic<Tracelet::Logger*> g_runLogger{nullptr};

// The end of a run still busy when its stop signal's grace ran out (a long read, a write that a
// pipe's reader does not take): the same lines as a run that stopped by itself, written without
// waiting for the threads that may hold the logger, and the last ones of the console and the log
// files: whatever the run's threads log there once the first is written is dropped.
void endStoppedRun(int signalNumber)
{
    const std::string fatalLine = stoppedBySignalLine(signalNumber);
    Tracelet::Logger* const logger = g_runLogger.load();
    if (!logger) {
        // Still starting, the logger's configuration not even read: standard error, unbuffered.
        const std::string line = std::string("FATAL ") + EXECUTABLE_LOGGER_NAME + " - " + fatalLine + "\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        return;
    }
    const std::string resultLine = "Result from calculation" + std::to_string(exit_code::STOPPED_BY_SIGNAL);
    const std::string endLine = runEndLine(exit_code::STOPPED_BY_SIGNAL, secondsSinceStart());
    logger->logWithoutWaiting(Tracelet::FATAL, fatalLine.c_str());
    logger->logWithoutWaiting(Tracelet::DEBUG, resultLine.c_str());
    logger->logWithoutWaiting(Tracelet::INFO, endLine.c_str());
    logger->logWithoutWaiting(Tracelet::INFO, "Done with dose calculation.");
}

// Ends the run before it began (the command line or the working directory refused): a stop signal
// that came meanwhile is the run's outcome (exit 10), as it is for a run that began. The code is
// decided before the FATAL line (reportFailure), which an output that nobody reads may hold up: a
// stop signal then ends the process with that code, a stop's too: its FATAL line is the one being
// written, which the forced stop's lines would only repeat.
int endBeforeTheRun(Tracelet::Logger& logger, const char* fatalLine, int exitCode)
{
    const int signalNumber = platform::stopSignal();
    if (signalNumber != 0)
        platform::decideExitCode(exit_code::STOPPED_BY_SIGNAL);
    return reportFailure(logger, fatalLine, exitCode, signalNumber);
}

}  // namespace

int main(int argc, char* argv[])
{
    // First, while this is the only thread: every thread started later leaves the stop signals
    // to the one thread that waits for them.
    const bool stopSignalsWatched =
        platform::watchStopSignals(&endStoppedRun, exit_code::STOPPED_BY_SIGNAL, STOP_GRACE);
    // From here on a fault that nothing handles leaves a crash report and ends the process.
    installUnhandledExceptionFilter();
    const auto logger = Tracelet::Logger::getLogger(EXECUTABLE_LOGGER_NAME);
    g_runLogger.store(logger.get());
    if (!stopSignalsWatched) {
        logger->warn("No thread for the stop signals: each ends the run at once.");
    }
    if (logger->isDebugEnabled()) {
        logger->debug("started with arguments:");
        for (int i = 0; i < argc; ++i) {
            logger->debug(platform::escapedText(argv[i]));
        }
    }
    if (argc != 5) {
        const int exitCode = endBeforeTheRun(*logger, "Wrong number of command line arguments",
                                             exit_code::WRONG_ARGUMENT_COUNT);
        // Without a logger.config the FATAL line reaches only the system log: a person who runs
        // the program by hand learns here what it expects.
        // argv[0] is whatever the caller chose (exec -a): escaped, it cannot forge a line there.
        std::cerr << "usage: "
                  << (argc > 0 ? platform::escapedText(std::filesystem::path(argv[0]).filename().string())
                               : "ProtonPencilBeam")
                  << " ALGORITHM WORKDIR REQUEST RESULT\n";
        return exitCode;
    }
    const std::string algorithm = argv[1];
    const std::string workingDirectoryName = argv[2];
    const std::string requestFileName = argv[3];
    const std::string resultFileName = argv[4];
    logger->info("Starting dose calculation.");
    logger->info(runIdentityLine(RunFacts::ofThisProcess(), algorithm, workingDirectoryName, requestFileName,
                                 resultFileName));

    // The lengths are tested before the directory's existence.
    if (workingDirectoryName.size() + requestFileName.size() > MAXIMUM_PATH_LENGTH ||
        workingDirectoryName.size() + resultFileName.size() > MAXIMUM_PATH_LENGTH) {
        return endBeforeTheRun(*logger, "Working directory could not be used.",
                               exit_code::WORKING_DIRECTORY_UNUSABLE);
    }
    if (!platform::directoryExist(workingDirectoryName)) {
        return endBeforeTheRun(*logger, "Working directory does not exist.", exit_code::WORKING_DIRECTORY_MISSING);
    }
    if (!platform::setCurrentDirectory(workingDirectoryName)) {
        return endBeforeTheRun(*logger, "Working directory could not be used.",
                               exit_code::WORKING_DIRECTORY_UNUSABLE);
    }

    int exitCode = exit_code::SUCCESS;
    try {
        // A stop signal that came while the program started: nothing is run.
        platform::throwIfStopRequested();
        exitCode = runAlgorithm(algorithm, requestFileName, resultFileName);
    } catch (...) {
        // Whatever escapes the runner's own guard (memory running out while a huge request is
        // parsed) still ends as one FATAL line and a failed calculation.
        exitCode = reportCalculationFailure(*logger);
    }
    // The run has reported its outcome (a failure's code was decided before its FATAL line): a
    // stop signal from here on changes nothing, but still ends the process within its grace, with
    // this code, should a log line stick in an output that nobody reads.
    platform::decideExitCode(exitCode);

    logger->debug("Result from calculation" + std::to_string(exitCode));
    logger->info(runEndLine(exitCode, secondsSinceStart()));
    logger->info("Done with dose calculation.");
    Tracelet::LoggerRegistry::instance().shutdown();
    return exitCode;
}
