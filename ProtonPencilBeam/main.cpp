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

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

// Working directory plus file name, in narrow characters: two short of the platform's 260, which
// leaves room for the separator between them and the terminator.
constexpr std::size_t MAXIMUM_PATH_LENGTH = 258;

// How long a run that got SIGTERM or SIGINT has to end by itself (its spot loop looks at the
// signal before every spot) before the program ends it from outside.
constexpr std::chrono::milliseconds STOP_GRACE{1000};

// The end of a run still busy when its stop signal's grace ran out (a long read, a wait for a
// pipe's reader): the same lines as a run that stopped by itself.
void endStoppedRun(int signalNumber)
{
    const auto logger = Tracelet::Logger::getLogger(EXECUTABLE_LOGGER_NAME);
    logger->fatal(stoppedBySignalLine(signalNumber));
    logger->debug("Result from calculation" + std::to_string(exit_code::STOPPED_BY_SIGNAL));
    logger->info(runEndLine(exit_code::STOPPED_BY_SIGNAL, secondsSinceStart()));
    logger->info("Done with dose calculation.");
    Tracelet::LoggerRegistry::instance().shutdown();
}

}  // namespace

int main(int argc, char* argv[])
{
    // First, while this is the only thread: every thread started later leaves SIGTERM and SIGINT
    // to the one thread that waits for them.
    const bool stopSignalsWatched =
        platform::watchStopSignals(&endStoppedRun, exit_code::STOPPED_BY_SIGNAL, STOP_GRACE);
    // From here on a fault that nothing handles leaves a crash report and ends the process.
    installUnhandledExceptionFilter();
    const auto logger = Tracelet::Logger::getLogger(EXECUTABLE_LOGGER_NAME);
    if (!stopSignalsWatched) {
        logger->warn("No thread for SIGTERM and SIGINT: either signal ends the run at once.");
    }
    if (logger->isDebugEnabled()) {
        logger->debug("started with arguments:");
        for (int i = 0; i < argc; ++i) {
            logger->debug(platform::escapedText(argv[i]));
        }
    }
    if (argc != 5) {
        logger->fatal("Wrong number of command line arguments");
        // Without a logger.config the FATAL line reaches only the system log: a person who runs
        // the program by hand learns here what it expects.
        std::cerr << "usage: " << (argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "ProtonPencilBeam")
                  << " ALGORITHM WORKDIR REQUEST RESULT\n";
        return exit_code::WRONG_ARGUMENT_COUNT;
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
        logger->fatal("Working directory could not be used.");
        return exit_code::WORKING_DIRECTORY_UNUSABLE;
    }
    if (!platform::directoryExist(workingDirectoryName)) {
        logger->fatal("Working directory does not exist.");
        return exit_code::WORKING_DIRECTORY_MISSING;
    }
    if (!platform::setCurrentDirectory(workingDirectoryName)) {
        logger->fatal("Working directory could not be used.");
        return exit_code::WORKING_DIRECTORY_UNUSABLE;
    }

    int exitCode = exit_code::SUCCESS;
    try {
        exitCode = runAlgorithm(algorithm, requestFileName, resultFileName);
    } catch (...) {
        // Whatever escapes the runner's own guard (memory running out while a huge request is
        // parsed) still ends as one FATAL line and a failed calculation.
        exitCode = reportCalculationFailure(*logger);
    }
    // The run has reported its outcome: a stop signal from here on changes nothing.
    platform::endStopSignalWatch();

    logger->debug("Result from calculation" + std::to_string(exitCode));
    logger->info(runEndLine(exitCode, secondsSinceStart()));
    logger->info("Done with dose calculation.");
    Tracelet::LoggerRegistry::instance().shutdown();
    return exitCode;
}
