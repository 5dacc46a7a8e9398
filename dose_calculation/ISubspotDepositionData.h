#pragma once
#include "dose_calculation/ICalculateSigma.h"
#include "dose_calculation/ResidualDoseCorrection.h"

#include "numerics/function/SampledFunction1D.h"
#include "numerics/geometry/Point2D.h"

namespace dose_calculation {

// What the deposit needs of one subspot, per depth plane of the spot-aligned grid. The six sampled
// functions lie on one grid and have the same number of samples; sample k belongs to depth plane
// k. Immutable once built, so any thread may read it.
class ISubspotDepositionData {
public:
    virtual ~ISubspotDepositionData() = default;

    virtual double subspotWeight() const = 0;
    // The nuclear correction is applied and this is the central subspot.
    virtual bool hasNuclearComponent() const = 0;
    // hasNuclearComponent and the subspot has a range shifter.
    virtual bool hasRangeShifterNuclearComponent() const = 0;
    virtual const numerics::SampledFunction1D<double>& iddSamplesPerDepth() const = 0;
    virtual const numerics::SampledFunction1D<ICalculateSigma::SigmasSquared>& sigmaSquaresPerDepth() const = 0;
    virtual const numerics::SampledFunction1D<ICalculateSigma::Weight>& weightsPerDepth() const = 0;
    // Lateral (x, y) position of the subspot's axis in the spot system (mm).
    virtual const numerics::SampledFunction1D<numerics::Point2D>& axisOffsetsPerDepth() const = 0;
    // Squared lateral reach of the subspot around its own axis (mm2).
    virtual const numerics::SampledFunction1D<double>& coneRadiusSquaredAtDepth() const = 0;
    virtual const numerics::SampledFunction1D<ResidualDoseCorrection>& residualCorrectionsPerDepth() const = 0;
};

}  // namespace dose_calculation
