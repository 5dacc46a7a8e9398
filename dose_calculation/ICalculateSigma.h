#pragma once
#include "dose_calculation/INuclearInteraction.h"
#include "dose_calculation/proton_spot_base/FermiEygesMoments.h"
#include "dose_calculation/proton_spot_base/ProtonSubSpotData.h"

#include "numerics/function/SampledFunction1D.h"
#include "numerics/function/Spline1D.h"
#include "numerics/geometry/UniformGrid1D.h"

#include <boost/noncopyable.hpp>

#include <memory>

namespace dose_calculation {

// Per-depth lateral widths and weights of a subspot's three dose components: the primary
// (multiple scattering), the nuclear halo (central subspot with the nuclear correction only) and
// the halo part that arises in a range shifter (in addition only with a range shifter). Depths
// are positions along the subspot's axis in the coordinate of its moments and splines (mm).
// Implementations hold no state and serve several threads at once.
class ICalculateSigma : private boost::noncopyable {
public:
    // Squared widths (mm2) of the three components at one depth, and the radius (mm, not
    // squared) of the cone outside which nothing is deposited. Absent components are 0.
    struct SigmasSquared {
        double msX = 0.0;
        double msY = 0.0;
        double nucX = 0.0;
        double nucY = 0.0;
        double rsNucX = 0.0;
        double rsNucY = 0.0;
        double coneRadius = 0.0;
    };

    // Weights of the three components at one depth.
    struct Weight {
        double ms = 0.0;
        double nuc = 0.0;
        double rsNuc = 0.0;
    };

    virtual ~ICalculateSigma() = default;

    // The lateral variance of the moments drifted through free space to the depth.
    virtual double calculateSigmaSquared(const proton_spot_base::FermiEygesMoments& moments, double depth) const = 0;

    // One record per point of axisGrid for the subspot at the patient surface; sigmaSquareMS is
    // the multiple-scattering variance along the subspot's axis.
    virtual numerics::SampledFunction1D<SigmasSquared> calculateSigmasSquared(
        const std::shared_ptr<proton_spot_base::ProtonSubSpotData>& subspot, const numerics::UniformGrid1D& axisGrid,
        const std::shared_ptr<const numerics::Spline1D<double>>& sigmaSquareMS, bool applyNuclearScatteringCorrection,
        const std::shared_ptr<INuclearInteraction>& nuclear) const = 0;

    virtual Weight calculateWeightForDepth(double depth, const std::shared_ptr<INuclearInteraction>& nuclear,
                                           bool applyNuclearScatteringCorrection, bool hasRangeShifter,
                                           bool isCentralSubspot) const = 0;

    // calculateWeightForDepth at every point of axisGrid.
    virtual numerics::SampledFunction1D<Weight> calculateWeights(const numerics::UniformGrid1D& axisGrid,
                                                                 const std::shared_ptr<INuclearInteraction>& nuclear,
                                                                 bool applyNuclearScatteringCorrection,
                                                                 bool hasRangeShifter, bool isCentralSubspot) const = 0;
};

}  // namespace dose_calculation
