/*
 * Turns a subspot's per-depth variances into residual-dose corrections. residualFraction measures
 * a radial Gaussian's tail beyond the cone. residualCorrection spreads that tail over the cone's
 * area for each component present. residualCorrectionsPerDepth repeats this sample by sample.
 */
#include "dose_calculation/ResidualDose.h"

#include "numerics/mathematics/Gaussians.h"

#include "diagnostics/Contract.h"

#include <algorithm>
#include <vector>

namespace dose_calculation {

namespace {

constexpr double PI = 3.141592653589793;

}  // namespace

double residualFraction(double maxRadius, double sigmaSq, double residualDoseParameter)
{
    Require(maxRadius >= 0.);
    Require(sigmaSq > 0.);

    const numerics::RadialGaussian2D gaussian(sigmaSq);
    if (residualDoseParameter < 0)
        return gaussian.probabilityOutsideRadius(maxRadius);
    // Only the ring between the cone and the parameter counts: a 3 mm cone with a 5 mm parameter
    // gives P(r > 3) - P(r > 5). A parameter at or inside the cone leaves nothing to add.
    if (maxRadius < residualDoseParameter)
        return gaussian.probabilityOutsideRadius(maxRadius) - gaussian.probabilityOutsideRadius(residualDoseParameter);
    return 0.0;
}

ResidualDoseCorrection residualCorrection(const ICalculateSigma::SigmasSquared& sigmas, bool hasNuclearComponent,
                                          bool hasRangeShifterNuclearComponent, double residualDoseParameter)
{
    const double R = sigmas.coneRadius;
    // Dividing by the cone's cross-section gives a value per mm2: for R = 2 mm, A is about 12.57
    // mm2, so a tail fraction of 0.1 becomes about 0.008 per mm2.
    const double A = PI * R * R;
    ResidualDoseCorrection correction;
    const double ms = std::max(sigmas.msX, sigmas.msY);
    // The check keeps a component of zero width away from residualFraction, which requires a
    // positive variance; such a component keeps 0.
    if (ms > 0)
        correction.ms = residualFraction(R, ms, residualDoseParameter) / A;
    if (hasNuclearComponent) {
        const double nuc = std::max(sigmas.nucX, sigmas.nucY);
        if (nuc > 0)
            correction.nuc = residualFraction(R, nuc, residualDoseParameter) / A;
    }
    if (hasRangeShifterNuclearComponent) {
        const double rsNuc = std::max(sigmas.rsNucX, sigmas.rsNucY);
        if (rsNuc > 0)
            correction.rsNuc = residualFraction(R, rsNuc, residualDoseParameter) / A;
    }
    return correction;
}

numerics::SampledFunction1D<ResidualDoseCorrection> residualCorrectionsPerDepth(
    const numerics::SampledFunction1D<ICalculateSigma::SigmasSquared>& sigmas, bool hasNuclearComponent,
    bool hasRangeShifterNuclearComponent, double residualDoseParameter)
{
    std::vector<ResidualDoseCorrection> corrections;
    corrections.reserve(sigmas.values().size());
    for (const ICalculateSigma::SigmasSquared& s : sigmas.values())
        corrections.push_back(
            residualCorrection(s, hasNuclearComponent, hasRangeShifterNuclearComponent, residualDoseParameter));
    return numerics::SampledFunction1D<ResidualDoseCorrection>(sigmas.grid(), std::move(corrections));
}

}  // namespace dose_calculation
