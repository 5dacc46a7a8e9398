#pragma once
#include "dose_calculation/INuclearInteraction.h"
#include "dose_calculation/proton_spot_base/ProtonSubSpotData.h"

#include "numerics/function/Spline1D.h"

#include <memory>

namespace dose_calculation {

// What one subspot's ray through the patient gives the deposition: the subspot at the patient
// surface, the depth-dose curve resampled onto the ray, the multiple-scattering variance along it
// (mm2) and the nuclear-halo model. Either all four are set or none (the subspot misses).
class IRaytraceData {
public:
    virtual ~IRaytraceData() = default;

    virtual std::shared_ptr<proton_spot_base::ProtonSubSpotData> spotDataAtPatientSurface() const = 0;
    virtual std::shared_ptr<const numerics::Spline1D<double>> iddSpline() const = 0;
    virtual std::shared_ptr<const numerics::Spline1D<double>> gaussianMSWidthSpline() const = 0;
    virtual std::shared_ptr<INuclearInteraction> nuclear() const = 0;
    virtual bool isValid() const = 0;
};

}  // namespace dose_calculation
