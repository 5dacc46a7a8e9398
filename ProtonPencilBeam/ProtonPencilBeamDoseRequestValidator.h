#pragma once
#include "ProtonPencilBeam/ContractMessages.h"

// What a dose run writes: one record per spot into the spot-dose file, or one beam-dose message.
// Both cap the dose grid alike; the refusal names the kind.
enum class DoseResult { SpotDoses, BeamDose };

// Refuses a pencil-beam dose request that lacks what the calculation reads or asks for what the
// engine does not support; throws validation_error at the first failed check.
class ProtonPencilBeamDoseRequestValidator {
public:
    explicit ProtonPencilBeamDoseRequestValidator(DoseResult result = DoseResult::SpotDoses) : m_result(result) {}
    void validate(const contract::ProtonPencilBeamDoseRequest& request) const;

private:
    DoseResult m_result;
};
