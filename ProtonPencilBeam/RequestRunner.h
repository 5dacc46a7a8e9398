#pragma once
// One request carried from file to file: read, validate, calculate, write, and every failure
// turned into one FATAL line on the "ExecutableLibrary" logger and an exit code.
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/LoggerNames.h"
#include "HalvornContracts/ContractGenerator/MessageFile.h"
#include "logging/Logger.h"
#include "platform/EscapedText.h"
#include "platform/StopSignals.h"

#include <memory>
#include <string>

// The FATAL line of a result file that cannot be written.
extern const char* const RESULT_NOT_SAVED;

// The largest request file accepted, in bytes.
constexpr int REQUEST_FILE_BYTES_LIMIT = 1000000000;

namespace exit_code {
constexpr int SUCCESS = 0;
constexpr int WRONG_ARGUMENT_COUNT = 1;
constexpr int WORKING_DIRECTORY_MISSING = 2;
constexpr int WORKING_DIRECTORY_UNUSABLE = 3;
constexpr int REQUEST_UNREADABLE = 4;
constexpr int CALCULATION_FAILED = 6;
constexpr int OUTPUT_FILE_FAILURE = 7;
constexpr int REQUEST_FILE_NOT_OPENED = 8;
constexpr int REQUEST_INVALID = 9;
constexpr int STOPPED_BY_SIGNAL = 10;
}  // namespace exit_code

// The FATAL line of a run that a stop signal stopped: "Calculation stopped by signal SIGTERM."
std::string stoppedBySignalLine(int signalNumber);

// The run failed: decides the exit code (platform::decideExitCode), then logs the FATAL line and
// returns the code. Once a stop signal has arrived, the failure is the stop's: its line is logged
// at ERROR, the FATAL line is the stop's (stoppedBySignalLine) and the code STOPPED_BY_SIGNAL, left
// undecided as every stop's. A failure that follows the signal may be its doing (the caller that
// stopped the run took the reader of its pipe away with it), and the caller must be able to tell
// its own stop from a failed calculation.
int reportFailure(Tracelet::Logger& logger, const std::string& fatalLine, int exitCode);
// The same, with the stop signal that has arrived (0 for none) read by the caller.
int reportFailure(Tracelet::Logger& logger, const std::string& fatalLine, int exitCode, int signalNumber);

// Call only inside a catch block: reports the exception in flight as the run's failure, its line
// chosen by its type (reportFailure), and returns the run's exit code for it. A failure caused by
// a file (platform::FileError) first names the file in an ERROR line.
int reportCalculationFailure(Tracelet::Logger& logger);

// A file the run itself reads or writes failed: an ERROR line naming the file, then the failure
// (reportFailure); returns the exit code.
int reportFileFailure(Tracelet::Logger& logger, const std::string& fileFailure, const std::string& fatalLine,
                      int exitCode);

// Reads one Request from requestFileName, has the validator refuse it or the calculator answer
// it, and writes the Result whole into resultFileName. Between validation and calculation the
// result's new file is made in the folder of resultFileName (without a name until it is
// complete), so that a result that could not be saved ends the run before the work. The result
// file itself is touched only after a complete calculation, and is then replaced whole or left as
// it was; the new file is gone when the run returns. With nonRegularResultRefusal, a
// resultFileName that names a pipe, a device or a socket is refused there, with that reason,
// instead of being written into. A stop signal that arrives before the result is written ends the
// run with STOPPED_BY_SIGNAL.
template <typename Request, typename Result, typename Validator, typename Calculator>
int runCalculationRequest(const std::string& requestFileName, const std::string& resultFileName,
                          Validator& validator, Calculator& calculator,
                          const platform::LogText& nonRegularResultRefusal = {})
{
    const auto logger = Tracelet::Logger::getLogger(EXECUTABLE_LOGGER_NAME);
    logger->trace("Insert domain logic");
    logger->debug("Request File Name      : " + platform::escapedText(requestFileName));
    logger->debug("Dose File Name         : " + platform::escapedText(resultFileName));

    Request calculationRequest;
    std::string requestFailure;
    switch (contracts::readMessageFromFile(requestFileName, calculationRequest, REQUEST_FILE_BYTES_LIMIT,
                                           &requestFailure)) {
    case contracts::ReadResult::CannotOpen:
        return reportFileFailure(*logger, requestFailure, "Could not open request file.",
                                 exit_code::REQUEST_FILE_NOT_OPENED);
    case contracts::ReadResult::CannotParse:
        return reportFileFailure(*logger, requestFailure, "Calculation request file could no be read.",
                                 exit_code::REQUEST_UNREADABLE);
    case contracts::ReadResult::Ok:
        break;
    }

    contracts::MessageFileWriter resultFile(resultFileName, nonRegularResultRefusal);
    std::unique_ptr<Result> result;
    try {
        validator.validate(calculationRequest);
        if (!resultFile.create()) {
            return reportFileFailure(*logger, resultFile.failure(), RESULT_NOT_SAVED, exit_code::OUTPUT_FILE_FAILURE);
        }
        result = calculator.calculate(calculationRequest);
        if (!result || !result->IsInitialized()) {
            return reportFailure(*logger, "Calculation failed: Calculation did not calculate any result.",
                                 exit_code::CALCULATION_FAILED);
        }
        // A calculation without a spot loop does not look at the stop signal itself.
        platform::throwIfStopRequested();
    } catch (...) {
        return reportCalculationFailure(*logger);
    }

    if (!resultFile.commit(*result)) {
        return reportFileFailure(*logger, resultFile.failure(), RESULT_NOT_SAVED, exit_code::OUTPUT_FILE_FAILURE);
    }
    return exit_code::SUCCESS;
}
