#include "dose_calculation/ResampleIdd.h"

#include "diagnostics/Contract.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace dose_calculation {

numerics::Spline1D<double> resampleIdd(const numerics::SampledFunction1D<double>& waterEquivalentDepths,
                                       const std::shared_ptr<const radio_therapy::IddCurve>& iddCurve,
                                       std::int32_t splineOrder)
{
    // Ray-trace samples per voxel spacing of the patient matrix: the average spans one voxel.
    constexpr int oversampling = 8;
    Require(oversampling % 2 == 0);
    constexpr std::ptrdiff_t halfWindow = oversampling / 2;

    const std::vector<double>& depths = waterEquivalentDepths.values();
    const auto n = static_cast<std::ptrdiff_t>(depths.size());
    // The depths ascend along a ray.
    const std::vector<double> dose = iddCurve->getDoses(depths);

    std::vector<double> smoothed;
    smoothed.reserve(depths.size());
    constexpr std::ptrdiff_t fullWindow = 2 * halfWindow + 1;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const std::ptrdiff_t first = std::max<std::ptrdiff_t>(j - halfWindow, 0);
        const std::ptrdiff_t last = std::min<std::ptrdiff_t>(j + halfWindow, n - 1);
        const double* const window = dose.data() + first;
        double sum = 0.0;
        // The same sum in the same order either way; a window of fixed length unrolls.
        if (last - first + 1 == fullWindow) {
            for (std::ptrdiff_t k = 0; k < fullWindow; ++k)
                sum += window[k];
        } else {
            for (std::ptrdiff_t k = 0; k <= last - first; ++k)
                sum += window[k];
        }
        smoothed.push_back(sum / static_cast<double>(last - first + 1));
    }

    using Condition = numerics::SplineBoundaryCondition<double>;
    return numerics::Spline1D<double>(
        numerics::SampledFunction1D<double>(waterEquivalentDepths.grid(), std::move(smoothed)), splineOrder,
        numerics::SplineBoundaryConditions<double>(Condition(1), Condition(0.0)));
}

}  // namespace dose_calculation
