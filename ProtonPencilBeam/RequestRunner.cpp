#include "ProtonPencilBeam/RequestRunner.h"

#include "ProtonPencilBeam/FailedToOpenFileExeption.h"
#include "ProtonPencilBeam/ValidationError.h"
#include "platform/Files.h"

#include <stdexcept>

const char* const EXECUTABLE_LOGGER_NAME = "ExecutableLibrary";
const char* const RESULT_NOT_SAVED = "Result could not be saved to file.";

int reportFileFailure(Tracelet::Logger& logger, const std::string& fileFailure, const std::string& fatalLine,
                      int exitCode)
{
    logger.error(fileFailure);
    logger.fatal(fatalLine);
    return exitCode;
}

int reportCalculationFailure(Tracelet::Logger& logger)
{
    try {
        throw;
    } catch (const platform::FileError& error) {
        logger.error(error.fileFailure());
    } catch (...) {
    }
    // validation_error is a std::logic_error, so it is tested before the standard types.
    try {
        throw;
    } catch (const FailedToOpenFileExeption& error) {
        logger.fatal(std::string("Calculation failed: ") + error.what());
        return exit_code::OUTPUT_FILE_FAILURE;
    } catch (const validation_error& error) {
        logger.fatal(std::string("Calculation failed (validation error): ") + error.what());
        return exit_code::REQUEST_INVALID;
    } catch (const std::invalid_argument& error) {
        logger.fatal(std::string("Calculation failed (invalid argument): ") + error.what());
        return exit_code::CALCULATION_FAILED;
    } catch (const std::logic_error& error) {
        logger.fatal(std::string("Calculation failed (logic error): ") + error.what());
        return exit_code::CALCULATION_FAILED;
    } catch (const std::exception& error) {
        logger.fatal(std::string("Calculation failed (error): ") + error.what());
        return exit_code::CALCULATION_FAILED;
    } catch (...) {
        logger.fatal("Calculation failed.");
        return exit_code::CALCULATION_FAILED;
    }
}
