#pragma once
#include "ProtonPencilBeam/ContractMessages.h"

// Throws validation_error at the first failed check of an air-scattering request.
class AirScatteringRequestValidator {
public:
    void validate(const contract::AirScatteringRequest& request) const;
};
