#pragma once
// What a spot worker does while it holds its control point's lock. Kept apart from the loop so
// that the time the lock is held can be measured on its own.
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/DoseStorer.h"

#include "dose_calculation/proton_spot_base/SpotId.h"
#include "logging/Logger.h"

// Appends the spot's entry to the result's SpotIdentifications and hands its dose, which the
// storer prepared before the lock, to the storer (an empty-spot record when the algorithm
// returned no dose: preparedDose null). The two go together, so the n-th entry of the result
// always belongs to the n-th record the storer received. The caller holds the lock that
// serialises result and storer, and completes the prepared dose after it.
void recordSpot(contract::ProtonSpotDoses& result, DoseStorer& storer, Tracelet::Logger& logger,
                const proton_spot_base::SpotId& spotId, DoseStorer::PreparedSpotDose* preparedDose);
