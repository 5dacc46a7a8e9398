/*
 * Gives storeSpotDose its default behaviour: the three storing steps run back to back on the
 * calling thread.
 */
#include "ProtonPencilBeam/DoseStorer.h"

#include "dose_calculation/proton_spot_base/SpotDose.h"

#include <utility>

void DoseStorer::storeSpotDose(std::unique_ptr<proton_spot_base::SpotDose> spotDose,
                               const numerics::UniformGrid3D& doseGrid)
{
    const std::unique_ptr<PreparedSpotDose> preparedDose = prepareSpotDose(std::move(spotDose), doseGrid);
    storePreparedSpotDose(*preparedDose);
    // If this or the store step throws, releasing the prepared dose on return still completes a
    // stored dose.
    completeSpotDose(*preparedDose);
}
