// The runner reads message files: protobuf's headers come before the contract checks that the
// engine's headers bring in.
#include "ProtonPencilBeam/RequestRunner.h"

#include "ProtonPencilBeam/AlgorithmRuns.h"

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

#include <memory>
#include <string>
#include <vector>

namespace {

// The spot-dose file is named after the result file.
const char* const SPOT_DOSE_FILE_SUFFIX = ".bin";

// Each run builds its own algorithm object and hands it to the calculator by unique_ptr.
std::unique_ptr<proton_spot_base::IProtonSpotAlgorithm> standardAlgorithm()
{
    return std::make_unique<dose_calculation::ProtonSpotPencilBeam>();
}

std::unique_ptr<proton_spot_base::IProtonSpotAlgorithm> alignedAlgorithm()
{
    // The aligned variant gets its dose-deposit and subspot-deposition objects as shared pointers
    // that are created fresh for this run.
    return std::make_unique<dose_calculation::ProtonSpotPencilBeamAligned>(
        std::make_shared<dose_calculation::RectangularDoseDeposit>(),
        std::make_shared<dose_calculation::SubspotDepositionFactory>());
}

// The calculator owns the algorithm, the storer and the converter, and is gone with them when
// the run returns.
int runSpotDoseRequest(std::unique_ptr<proton_spot_base::IProtonSpotAlgorithm> algorithm,
                       const std::string& requestFileName, const std::string& resultFileName,
                       const ConverterFactory& newConverter)
{
    // The validator is told which result shape this run produces, here one dose set per spot.
    ProtonPencilBeamDoseRequestValidator validator(DoseResult::SpotDoses);
    // The side file's name is the result name with ".bin" appended, so "result.pb" gives
    // "result.pb.bin". newConverter is called once, so this calculator owns a converter of its
    // own.
    ProtonSpotCalculator calculator(std::move(algorithm),
                                    std::make_unique<FileWriter>(resultFileName + SPOT_DOSE_FILE_SUFFIX),
                                    newConverter());
    // The spot-dose file is made beside the result: never beside a device (/dev/null.bin) or a pipe.
    return runCalculationRequest<contract::ProtonPencilBeamDoseRequest, contract::ProtonSpotDoses>(
        requestFileName, resultFileName, validator, calculator,
        platform::LogText{"not a regular file, beside which the spot-dose file " +
                          platform::quotedText(resultFileName + SPOT_DOSE_FILE_SUFFIX) + " would be made"});
}

int runBeamDoseRequest(std::unique_ptr<proton_spot_base::IProtonSpotAlgorithm> algorithm,
                       const std::string& requestFileName, const std::string& resultFileName,
                       const ConverterFactory& newConverter)
{
    ProtonPencilBeamDoseRequestValidator validator(DoseResult::BeamDose);
    // beamDose is empty here and is moved into the storer, so this function keeps no handle to the
    // summed dose.
    std::unique_ptr<std::vector<double>> beamDose;
    ProtonBeamCalculator calculator(std::move(algorithm),
                                    std::make_unique<CumulativeBeamDoseStorer>(std::move(beamDose)),
                                    newConverter());
    // Unlike the spot-dose run there is no side file, so no extra text is passed.
    return runCalculationRequest<contract::ProtonPencilBeamDoseRequest, contract::ProtonBeamDoses>(
        requestFileName, resultFileName, validator, calculator);
}

}  // namespace

// Every calculator built through this overload gets a ProtonPencilBeamConverter.
int runAlgorithm(const std::string& algorithm, const std::string& requestFileName, const std::string& resultFileName)
{
    return runAlgorithm(algorithm, requestFileName, resultFileName,
                        [] { return std::make_unique<ProtonPencilBeamConverter>(); });
}

// The factory is called once for each calculator that is constructed, so no two runs share a
// converter.
int runAlgorithm(const std::string& algorithm, const std::string& requestFileName, const std::string& resultFileName,
                 const ConverterFactory& newConverter)
{
    // Names are tried in this order, each by exact string equality. The bare algorithm name runs
    // exactly like the spot-dose name with the standard algorithm.
    if (algorithm == PROTON_PENCIL_BEAM_ALGORITHM_AS_SPOT_DOSE || algorithm == PROTON_PENCIL_BEAM_ALGORITHM) {
        return runSpotDoseRequest(standardAlgorithm(), requestFileName, resultFileName, newConverter);
    }
    if (algorithm == PROTON_PENCIL_BEAM_ALGORITHM_AS_BEAM_DOSE) {
        return runBeamDoseRequest(standardAlgorithm(), requestFileName, resultFileName, newConverter);
    }
    if (algorithm == PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_SPOT_DOSE) {
        return runSpotDoseRequest(alignedAlgorithm(), requestFileName, resultFileName, newConverter);
    }
    if (algorithm == PROTON_PENCIL_BEAM_ALIGNED_ALGORITHM_AS_BEAM_DOSE) {
        return runBeamDoseRequest(alignedAlgorithm(), requestFileName, resultFileName, newConverter);
    }
    if (algorithm == BRAGG_PEAK_POSITION_FOR_ENERGY_ALGORITHM) {
        BraggPeakPositionForEnergyRequestValidator validator;
        // The Bragg-peak and air-scattering runs need only a converter, and their calculators own
        // the one newConverter returns. Validator and calculator live on the stack until
        // runCalculationRequest returns.
        BraggPeakPositionForEnergyCalculator calculator(newConverter());
        return runCalculationRequest<contract::BraggPeakPositionForEnergyRequest,
                                     contract::BraggPeakPositionForEnergyResult>(requestFileName, resultFileName,
                                                                                 validator, calculator);
    }
    if (algorithm == ENERGY_FOR_BRAGG_PEAK_POSITION_ALGORITHM) {
        EnergyForBraggPeakPositionRequestValidator validator;
        EnergyForBraggPeakPositionCalculator calculator(newConverter());
        return runCalculationRequest<contract::EnergyForBraggPeakPositionRequest,
                                     contract::EnergyForBraggPeakPositionResult>(requestFileName, resultFileName,
                                                                                 validator, calculator);
    }
    if (algorithm == AIR_SCATTERING_ALGORITHM) {
        AirScatteringRequestValidator validator;
        // This is the last name checked. Anything else falls through to the warning below.
        AirScatteringCalculator calculator(newConverter());
        return runCalculationRequest<contract::AirScatteringRequest, contract::AirScatteringResult>(
            requestFileName, resultFileName, validator, calculator);
    }
    // Callers may rely on the 0; the line tells the one who reads the log why no result came.
    Tracelet::Logger::getLogger(EXECUTABLE_LOGGER_NAME)
        ->warn("Algorithm name " + platform::quotedText(algorithm) + " matches none of the " +
               ALGORITHM_NAME_COUNT_IN_WORDS + ": nothing is run and no result file is written.");
    // An unknown name writes no result file, so a caller checking only the exit code cannot tell
    // this case from a completed run.
    return exit_code::SUCCESS;
}

