#pragma once
#include "dose_calculation/ICalculateSigma.h"
#include "dose_calculation/ResidualDoseCorrection.h"

#include "numerics/function/SampledFunction1D.h"

namespace dose_calculation {

// The residual-dose correction: a subspot deposits each Gaussian dose component only inside its
// cone, and the part of the component that falls outside is spread evenly over the cone's
// cross-section instead of being lost. A residual-dose parameter of 0 or more (mm) limits the
// counted tail to that radius; a negative one counts the whole tail.

// The fraction of a rotationally symmetric 2-D Gaussian of variance sigmaSq (per axis, mm2) that
// lies outside maxRadius and, for a parameter of 0 or more, inside the parameter.
double residualFraction(double maxRadius, double sigmaSq, double residualDoseParameter);

// The corrections of one depth, per area of the cone of the record's coneRadius. The larger of
// the two axis variances stands for each component; a component that is absent or has no width
// keeps 0.
ResidualDoseCorrection residualCorrection(const ICalculateSigma::SigmasSquared& sigmas, bool hasNuclearComponent,
                                          bool hasRangeShifterNuclearComponent, double residualDoseParameter);

// residualCorrection of every sample, on the grid of sigmas.
numerics::SampledFunction1D<ResidualDoseCorrection> residualCorrectionsPerDepth(
    const numerics::SampledFunction1D<ICalculateSigma::SigmasSquared>& sigmas, bool hasNuclearComponent,
    bool hasRangeShifterNuclearComponent, double residualDoseParameter);

}  // namespace dose_calculation
