#pragma once
#include "ProtonPencilBeam/ContractMessages.h"

// The two Bragg-peak requests share their settings, patient, machine and beam checks; each
// throws validation_error at the first failed check.
class BraggPeakPositionForEnergyRequestValidator {
public:
    void validate(const contract::BraggPeakPositionForEnergyRequest& request) const;
};

class EnergyForBraggPeakPositionRequestValidator {
public:
    void validate(const contract::EnergyForBraggPeakPositionRequest& request) const;
};
