#pragma once
// One request carried from file to file: read, validate, calculate, write, and every failure
// turned into one FATAL line on the "ExecutableLibrary" logger and an exit code.
#include "ProtonPencilBeam/ContractMessages.h"
#include "HalvornContracts/ContractGenerator/MessageFile.h"
#include "logging/Logger.h"

#include <memory>
#include <string>

// The logger of the driver and the request runner.
extern const char* const EXECUTABLE_LOGGER_NAME;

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
}  // namespace exit_code

// Call only inside a catch block: logs the exception in flight as one FATAL line, chosen by its
// type, and returns the run's exit code for it.
int reportCalculationFailure(Tracelet::Logger& logger);

// Reads one Request from requestFileName, has the validator refuse it or the calculator answer
// it, and writes the Result whole into resultFileName. The result file is touched only after a
// complete calculation, and is then replaced whole or left as it was.
template <typename Request, typename Result, typename Validator, typename Calculator>
int runCalculationRequest(const std::string& requestFileName, const std::string& resultFileName,
                          Validator& validator, Calculator& calculator)
{
    const auto logger = Tracelet::Logger::getLogger(EXECUTABLE_LOGGER_NAME);
    logger->trace("Insert domain logic");
    logger->debug("Request File Name      : " + requestFileName);
    logger->debug("Dose File Name         : " + resultFileName);

    Request calculationRequest;
    switch (contracts::readMessageFromFile(requestFileName, calculationRequest, REQUEST_FILE_BYTES_LIMIT)) {
    case contracts::ReadResult::CannotOpen:
        logger->fatal("Could not open request file.");
        return exit_code::REQUEST_FILE_NOT_OPENED;
    case contracts::ReadResult::CannotParse:
        logger->fatal("Calculation request file could no be read.");
        return exit_code::REQUEST_UNREADABLE;
    case contracts::ReadResult::Ok:
        break;
    }

    std::unique_ptr<Result> result;
    try {
        validator.validate(calculationRequest);
        result = calculator.calculate(calculationRequest);
        if (!result || !result->IsInitialized()) {
            logger->fatal("Calculation failed: Calculation did not calculate any result.");
            return exit_code::CALCULATION_FAILED;
        }
    } catch (...) {
        return reportCalculationFailure(*logger);
    }

    if (!contracts::writeMessageToFile(resultFileName, *result)) {
        logger->fatal("Result could not be saved to file.");
        return exit_code::OUTPUT_FILE_FAILURE;
    }
    return exit_code::SUCCESS;
}
