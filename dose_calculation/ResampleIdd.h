#pragma once
#include "numerics/function/SampledFunction1D.h"
#include "numerics/function/Spline1D.h"
#include "radio_therapy/IddCurve.h"

#include <cstdint>
#include <memory>

namespace dose_calculation {

// The depth-dose curve read at the water-equivalent depth of every sample along a ray and
// smoothed by a centred moving average over nine samples (fewer at the ends), as a spline over
// the geometric position along the ray.
numerics::Spline1D<double> resampleIdd(const numerics::SampledFunction1D<double>& waterEquivalentDepths,
                                       const std::shared_ptr<const radio_therapy::IddCurve>& iddCurve,
                                       std::int32_t splineOrder);

}  // namespace dose_calculation
