#include "ProtonPencilBeam/SpotRecording.h"


void recordSpot(contract::ProtonSpotDoses& result, DoseStorer& storer, Tracelet::Logger& logger,
                const proton_spot_base::SpotId& spotId, DoseStorer::PreparedSpotDose* preparedDose)
{
    contract::SpotIdentification* entry = result.add_spotidentifications();
    entry->set_beamnumber(spotId.beamNumber);
    entry->set_controlpointindex(spotId.controlPointIndex);
    entry->set_scanspotpositionindex(spotId.scanSpotPositionIndex);
    entry->set_spotintensity(spotId.spotWeight);
    // The other workers wait meanwhile: no text is built unless it is logged.
    if (preparedDose == nullptr) {
        if (logger.isDebugEnabled())
            logger.debug("No spot dose was returned from spot dose calculation.");
        storer.storeEmptySpot(spotId);
    } else {
        if (logger.isDebugEnabled())
            logger.debug("Store spot dose.");
        storer.storePreparedSpotDose(*preparedDose);
    }
}
