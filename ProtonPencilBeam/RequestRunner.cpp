#include "ProtonPencilBeam/RequestRunner.h"

#include "ProtonPencilBeam/FailedToOpenFileExeption.h"
#include "ProtonPencilBeam/ValidationError.h"
#include "platform/EscapedText.h"
#include "platform/Files.h"
#include "platform/StopSignals.h"

#include <stdexcept>

const char* const EXECUTABLE_LOGGER_NAME = "ExecutableLibrary";
const char* const RESULT_NOT_SAVED = "Result could not be saved to file.";

int reportFailure(Tracelet::Logger& logger, const std::string& fatalLine, int exitCode)
{
    return reportFailure(logger, fatalLine, exitCode, platform::stopSignal());
}

int reportFailure(Tracelet::Logger& logger, const std::string& fatalLine, int exitCode, int signalNumber)
{
    if (signalNumber != 0) {
        logger.error(fatalLine);
        logger.fatal(stoppedBySignalLine(signalNumber));
        return exit_code::STOPPED_BY_SIGNAL;
    }
    // Decided before the line, which an output that nobody reads may hold up: a stop signal from
    // here on ends the process with this code.
    platform::decideExitCode(exitCode);
    logger.fatal(fatalLine);
    return exitCode;
}

int reportFileFailure(Tracelet::Logger& logger, const std::string& fileFailure, const std::string& fatalLine,
                      int exitCode)
{
    logger.error(fileFailure);
    return reportFailure(logger, fatalLine, exitCode);
}

std::string stoppedBySignalLine(int signalNumber)
{
    return "Calculation stopped by signal " + platform::signalName(signalNumber) + ".";
}

int reportCalculationFailure(Tracelet::Logger& logger)
{
    try {
        throw;
    } catch (const platform::FileFailure& failure) {
        logger.error(failure.fileFailure());
    } catch (...) {
    }
    // An exception's text may quote a request's ids and paths or a data file's names: it is
    // escaped here, where every failure's text reaches the log, unless it was made ready for the
    // log where it quoted them (platform::LogTextError).
    const auto fail = [&logger](const char* prefix, const std::exception& error, int exitCode) {
        return reportFailure(logger, prefix + platform::logTextOf(error), exitCode);
    };
    // validation_error is a std::logic_error, so it is tested before the standard types.
    try {
        throw;
    } catch (const platform::StopRequested& stop) {
        logger.fatal(stoppedBySignalLine(stop.signalNumber()));
        return exit_code::STOPPED_BY_SIGNAL;
    } catch (const FailedToOpenFileExeption& error) {
        return fail("Calculation failed: ", error, exit_code::OUTPUT_FILE_FAILURE);
    } catch (const validation_error& error) {
        return fail("Calculation failed (validation error): ", error, exit_code::REQUEST_INVALID);
    } catch (const std::invalid_argument& error) {
        return fail("Calculation failed (invalid argument): ", error, exit_code::CALCULATION_FAILED);
    } catch (const std::logic_error& error) {
        return fail("Calculation failed (logic error): ", error, exit_code::CALCULATION_FAILED);
    } catch (const std::exception& error) {
        return fail("Calculation failed (error): ", error, exit_code::CALCULATION_FAILED);
    } catch (...) {
        return reportFailure(logger, "Calculation failed.", exit_code::CALCULATION_FAILED);
    }
}
