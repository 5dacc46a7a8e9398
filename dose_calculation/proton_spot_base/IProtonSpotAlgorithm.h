#pragma once
#include "dose_calculation/IAlgorithm.h"
#include "dose_calculation/proton_spot_base/IProtonSpotSettings.h"
#include "dose_calculation/proton_spot_base/ProtonSpotData.h"
#include "dose_calculation/proton_spot_base/SpotDose.h"
#include "dose_calculation/proton_spot_base/SpotId.h"

#include "numerics/geometry/UniformGrid3D.h"
#include "radio_therapy/PatientModel.h"

#include <memory>

namespace proton_spot_base {

// A spot-dose algorithm. One object serves every spot thread at once: calculateSpotDose keeps no
// state between calls and writes only into objects of its own spot (the spot's geometry and
// range shifter among them). The settings must be a dose_calculation::ProtonPencilBeamSettings.
class IProtonSpotAlgorithm : public radio_therapy::IAlgorithm {
public:
    ~IProtonSpotAlgorithm() override = default;

    // The spot's dose on a sub-grid of doseGrid, carrying spotId; empty when the spot puts no
    // dose on the grid.
    virtual std::unique_ptr<SpotDose> calculateSpotDose(const std::shared_ptr<IProtonSpotSettings>& settings,
                                                        const SpotId& spotId, const ProtonSpotData& spot,
                                                        const radio_therapy::PatientModel& patient,
                                                        const numerics::UniformGrid3D& doseGrid) const = 0;

    // Lays the spot out on the algorithm's own grids, as calculateSpotDose does before it deposits
    // any dose, and throws std::length_error where calculateSpotDose would because those grids
    // cannot hold the spot; it may stop as soon as it knows that they can. The same call rules as
    // calculateSpotDose. An algorithm that deposits straight onto the dose grid has no grids of its
    // own, and nothing to lay out.
    virtual void layOutSpot(const std::shared_ptr<IProtonSpotSettings>& /*settings*/, const ProtonSpotData& /*spot*/,
                            const radio_therapy::PatientModel& /*patient*/) const
    {
    }

    // Releases the storage that the calling thread keeps from one spot to the next, sized by the
    // largest spot it has had; the thread's next spot allocates afresh. Called by each spot thread
    // once its last spot is done. Throws nothing.
    virtual void releaseThreadStorage() const {}
};

}  // namespace proton_spot_base
