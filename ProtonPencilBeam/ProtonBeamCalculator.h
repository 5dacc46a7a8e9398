#pragma once
// The calculator of the beam-dose runs: the spot calculation with a CumulativeBeamDoseStorer as
// the dose storer, reported as the beam's summed dose on the DICOM dose grid.
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/DoseStorer.h"
#include "ProtonPencilBeam/IProtonPencilBeamConverter.h"

#include "dose_calculation/proton_spot_base/IProtonSpotAlgorithm.h"
#include "logging/Logger.h"

#include <memory>

class ProtonBeamCalculator {
public:
    // The storer must be a CumulativeBeamDoseStorer.
    ProtonBeamCalculator(std::unique_ptr<proton_spot_base::IProtonSpotAlgorithm> algorithm,
                         std::unique_ptr<DoseStorer> doseStorer, std::unique_ptr<IProtonPencilBeamConverter> converter);
    ProtonBeamCalculator(const ProtonBeamCalculator&) = delete;
    ProtonBeamCalculator& operator=(const ProtonBeamCalculator&) = delete;

    // The request must have passed validation. Refuses, before any spot is computed, a dose grid
    // whose beam dose would not fit one result message (validation_error). Consumes the
    // algorithm, the storer and the converter: one calculation per calculator.
    std::unique_ptr<contract::ProtonBeamDoses> calculate(const contract::ProtonPencilBeamDoseRequest& request);

private:
    std::unique_ptr<proton_spot_base::IProtonSpotAlgorithm> m_algorithm;
    std::unique_ptr<DoseStorer> m_doseStorer;
    std::unique_ptr<IProtonPencilBeamConverter> m_converter;
    std::shared_ptr<Tracelet::Logger> m_logger;
};
