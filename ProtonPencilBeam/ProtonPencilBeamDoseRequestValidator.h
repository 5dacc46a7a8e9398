#pragma once
#include "ProtonPencilBeam/ContractMessages.h"

// Refuses a pencil-beam dose request that lacks what the calculation reads or asks for what the
// engine does not support; throws validation_error at the first failed check.
class ProtonPencilBeamDoseRequestValidator {
public:
    void validate(const contract::ProtonPencilBeamDoseRequest& request) const;
};
