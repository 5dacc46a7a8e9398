#pragma once
#include "dose_calculation/proton_spot_base/SpotId.h"

#include "numerics/function/SparseSampledFunction3D.h"

#include <memory>
#include <utility>

namespace proton_spot_base {

// The dose of one scan spot: entries only for the dose-grid voxels the spot reached.
struct SpotDose {
    using Dose = numerics::SparseSampledFunction3D<double>;

    SpotDose(const SpotId& id, std::shared_ptr<Dose> spotDose) : spotId(id), dose(std::move(spotDose)) {}

    SpotId spotId;
    std::shared_ptr<Dose> dose;
};

}  // namespace proton_spot_base
