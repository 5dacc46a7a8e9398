#include "ProtonPencilBeam/SpotRecording.h"

#include <utility>

void recordSpot(contract::ProtonSpotDoses& result, DoseStorer& storer, Tracelet::Logger& logger,
                const proton_spot_base::SpotId& spotId, std::unique_ptr<proton_spot_base::SpotDose> spotDose,
                const numerics::UniformGrid3D& doseGrid)
{
    contract::SpotIdentification* entry = result.add_spotidentifications();
    entry->set_beamnumber(spotId.beamNumber);
    entry->set_controlpointindex(spotId.controlPointIndex);
    entry->set_scanspotpositionindex(spotId.scanSpotPositionIndex);
    entry->set_spotintensity(spotId.spotWeight);
    // The other workers wait meanwhile: no text is built unless it is logged.
    if (!spotDose) {
        if (logger.isDebugEnabled())
            logger.debug("No spot dose was returned from spot dose calculation.");
        storer.storeEmptySpot(spotId);
    } else {
        if (logger.isDebugEnabled())
            logger.debug("Store spot dose.");
        storer.storeSpotDose(std::move(spotDose), doseGrid);
    }
}
