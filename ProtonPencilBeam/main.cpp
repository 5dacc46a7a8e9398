// The program's entry: checks the command line and the working directory, makes it current,
// runs the request of the named algorithm and returns the run's exit code.
// The runner reads message files: protobuf's headers come before the contract checks that the
// engine's headers bring in.
#include "ProtonPencilBeam/RequestRunner.h"

#include "ProtonPencilBeam/AirScatteringCalculator.h"
#include "ProtonPencilBeam/AirScatteringRequestValidator.h"
#include "ProtonPencilBeam/AlgorithmNames.h"
#include "ProtonPencilBeam/BraggPeakPositionForEnergyCalculator.h"
#include "ProtonPencilBeam/BraggPeakRequestValidators.h"
#include "ProtonPencilBeam/CumulativeBeamDoseStorer.h"
#include "ProtonPencilBeam/EnergyForBraggPeakPositionCalculator.h"
#include "ProtonPencilBeam/FileWriter.h"
#include "ProtonPencilBeam/ProtonBeamCalculator.h"
#include "ProtonPencilBeam/ProtonPencilBeamConverter.h"
#include "ProtonPencilBeam/ProtonPencilBeamDoseRequestValidator.h"
#include "ProtonPencilBeam/ProtonSpotCalculator.h"
#include "dose_calculation/ProtonSpotPencilBeam.h"
#include "dose_calculation/ProtonSpotPencilBeamAligned.h"
#include "dose_calculation/RectangularDoseDeposit.h"
#include "dose_calculation/SubspotDepositionFactory.h"
#include "platform/Files.h"
#include "diagnostics/CrashDump.h"
#include "logging/Logger.h"
#include "logging/LoggerRegistry.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// Working directory plus file name, in narrow characters: two short of the platform's 260, which
// leaves room for the separator between them and the terminator.
constexpr std::size_t MAXIMUM_PATH_LENGTH = 258;

// The spot-dose file is named after the result file.
const char* const SPOT_DOSE_FILE_SUFFIX = ".bin";

std::unique_ptr<proton_spot_base::IProtonSpotAlgorithm> standardAlgorithm()
{
    return std::make_unique<dose_calculation::ProtonSpotPencilBeam>();
}

std::unique_ptr<proton_spot_base::IProtonSpotAlgorithm> alignedAlgorithm()
{
    return std::make_unique<dose_calculation::ProtonSpotPencilBeamAligned>(
        std::make_shared<dose_calculation::RectangularDoseDeposit>(),
        std::make_shared<dose_calculation::SubspotDepositionFactory>());
}

// The calculator owns the algorithm, the storer and the converter, and is gone with them when
// the run returns.
int runSpotDoseRequest(std::unique_ptr<proton_spot_base::IProtonSpotAlgorithm> algorithm,
                       const std::string& requestFileName, const std::string& resultFileName)
{
    ProtonPencilBeamDoseRequestValidator validator;
    ProtonSpotCalculator calculator(std::move(algorithm),
                                    std::make_unique<FileWriter>(resultFileName + SPOT_DOSE_FILE_SUFFIX),
                                    std::make_unique<ProtonPencilBeamConverter>());
    return runCalculationRequest<contract::ProtonPencilBeamDoseRequest, contract::ProtonSpotDoses>(
        requestFileName, resultFileName, validator, calculator);
}

int runBeamDoseRequest(std::unique_ptr<proton_spot_base::IProtonSpotAlgorithm> algorithm,
                       const std::string& requestFileName, const std::string& resultFileName)
{
    ProtonPencilBeamDoseRequestValidator validator;
    std::unique_ptr<std::vector<double>> beamDose;
    ProtonBeamCalculator calculator(std::move(algorithm),
                                    std::make_unique<CumulativeBeamDoseStorer>(std::move(beamDose)),
                                    std::make_unique<ProtonPencilBeamConverter>());
    return runCalculationRequest<contract::ProtonPencilBeamDoseRequest, contract::ProtonBeamDoses>(
        requestFileName, resultFileName, validator, calculator);
}

// The request run of the algorithm name; a name that matches none runs nothing and succeeds.
int runAlgorithm(const std::string& algorithm, const std::string& requestFileName, const std::string& resultFileName)
{
    if (algorithm == PROTON_PENCIL_BEAM_ALGORITHM_AS_SPOT_DOSE || algorithm == PROTON_PENCIL_BEAM_ALGORITHM) {
        return runSpotDoseRequest(standardAlgorithm(), requestFileName, resultFileName);
    }
    if (algorithm == PROTON_PENCIL_BEAM_ALGORITHM_AS_BEAM_DOSE) {
        return runBeamDoseRequest(standardAlgorithm(), requestFileName, resultFileName);
    }
    if (algorithm == PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_SPOT_DOSE) {
        return runSpotDoseRequest(alignedAlgorithm(), requestFileName, resultFileName);
    }
    if (algorithm == PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_BEAM_DOSE) {
        return runBeamDoseRequest(alignedAlgorithm(), requestFileName, resultFileName);
    }
    if (algorithm == BRAGG_PEAK_POSITION_FOR_ENERGY_ALGORITHM) {
        BraggPeakPositionForEnergyRequestValidator validator;
        BraggPeakPositionForEnergyCalculator calculator;
        return runCalculationRequest<contract::BraggPeakPositionForEnergyRequest,
                                     contract::BraggPeakPositionForEnergyResult>(requestFileName, resultFileName,
                                                                                 validator, calculator);
    }
    if (algorithm == ENERGY_FOR_BRAGG_PEAK_POSITION_ALGORITHM) {
        EnergyForBraggPeakPositionRequestValidator validator;
        EnergyForBraggPeakPositionCalculator calculator;
        return runCalculationRequest<contract::EnergyForBraggPeakPositionRequest,
                                     contract::EnergyForBraggPeakPositionResult>(requestFileName, resultFileName,
                                                                                 validator, calculator);
    }
    if (algorithm == AIR_SCATTERING_ALGORITHM) {
        AirScatteringRequestValidator validator;
        AirScatteringCalculator calculator;
        return runCalculationRequest<contract::AirScatteringRequest, contract::AirScatteringResult>(
            requestFileName, resultFileName, validator, calculator);
    }
    return exit_code::SUCCESS;
}

}  // namespace

int main(int argc, char* argv[])
{
    // From here on a fault that nothing handles leaves a crash report and ends the process.
    installUnhandledExceptionFilter();
    const auto logger = Tracelet::Logger::getLogger(EXECUTABLE_LOGGER_NAME);
    if (logger->isDebugEnabled()) {
        logger->debug("started with arguments:");
        for (int i = 0; i < argc; ++i) {
            logger->debug(argv[i]);
        }
    }
    if (argc != 5) {
        logger->fatal("Wrong number of command line arguments");
        return exit_code::WRONG_ARGUMENT_COUNT;
    }
    const std::string algorithm = argv[1];
    const std::string workingDirectoryName = argv[2];
    const std::string requestFileName = argv[3];
    const std::string resultFileName = argv[4];
    logger->info("Starting dose calculation.");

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

    logger->debug("Result from calculation" + std::to_string(exitCode));
    logger->info("Done with dose calculation.");
    Tracelet::LoggerRegistry::instance().shutdown();
    return exitCode;
}
