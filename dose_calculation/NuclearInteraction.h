#pragma once
#include "dose_calculation/INuclearInteraction.h"

#include "numerics/function/SampledFunction1D.h"
#include "numerics/function/Spline1D.h"

#include <boost/optional.hpp>

#include <cstdint>
#include <memory>

namespace dose_calculation {

// The fitted nuclear-halo model of one subspot ray, sampled once on the ray's grid of
// water-equivalent depths. braggPeakDepthInWater: the Bragg-peak depth of the subspot's curve
// (mm); waterEquivalentDepths: the depth at each sample along the ray (mm), including the range
// shifter's water-equivalent thickness when there is one; the range shifter's water-equivalent
// thickness and air gap (mm) only when the subspot has one. Copies share the splines.
class NuclearInteraction : public INuclearInteraction {
public:
    // The halo weight fit divides by 11.2254 - 0.0229243 g, which vanishes for a Bragg peak
    // 489.6725 mm deep; from there on the fit takes the logarithm of negative numbers. It holds for
    // Bragg peaks less deep than this (mm). The weights are read for the halo itself and, even
    // without it, for the halo of a range shifter.
    static constexpr double MAXIMUM_BRAGG_PEAK_DEPTH = 489.67;
    static bool holdsFor(double braggPeakDepthInWater) { return braggPeakDepthInWater < MAXIMUM_BRAGG_PEAK_DEPTH; }
    // At least the largest sigma squared (mm2) of the halo at any depth of a ray, for a Bragg peak
    // that deep (mm).
    static double widestSigmaSquared(double braggPeakDepthInWater);

    NuclearInteraction(double braggPeakDepthInWater, const numerics::SampledFunction1D<double>& waterEquivalentDepths,
                       boost::optional<double> rangeShifterWaterEqThickness,
                       boost::optional<double> rangeShifterAirGap, std::int32_t splineOrder,
                       bool applyNuclearScatteringCorrection);

    std::shared_ptr<const numerics::Spline1D<double>> sigmaSpline() const override { return m_sigmaSpline; }
    double sigmaSquared(double depth) const override { return (*m_sigmaSpline)(depth); }
    double rangeShifterSigmaScaling(double depth) const override { return (*m_rangeShifterSigmaScalingSpline)(depth); }
    std::shared_ptr<const numerics::Spline1D<double>> weightSpline() const override { return m_weightSpline; }
    double weight(double depth) const override { return (*m_weightSpline)(depth); }
    double rangeShifterWeight(double depth) const override { return (*m_rangeShifterWeightSpline)(depth); }
    double maxSigmaSquared() const override;

    // The position along the ray of the largest sampled sigma squared.
    double maxSigmaSquaredPosition() const { return m_sigmaSpline->maxElementPosition(); }
    // The splines of the range-shifter corrections; the four splines share one grid.
    const numerics::Spline1D<double>& rangeShifterSigmaScalingSpline() const
    {
        return *m_rangeShifterSigmaScalingSpline;
    }
    const numerics::Spline1D<double>& rangeShifterWeightSpline() const { return *m_rangeShifterWeightSpline; }

private:
    void createSigmaSplines(double braggPeakDepthInWater,
                            const numerics::SampledFunction1D<double>& waterEquivalentDepths,
                            boost::optional<double> rangeShifterWaterEqThickness,
                            boost::optional<double> rangeShifterAirGap, std::int32_t splineOrder,
                            bool applyNuclearScatteringCorrection);
    void createWeightSplines(double braggPeakDepthInWater,
                             const numerics::SampledFunction1D<double>& waterEquivalentDepths,
                             boost::optional<double> rangeShifterWaterEqThickness,
                             boost::optional<double> rangeShifterAirGap, std::int32_t splineOrder,
                             bool applyNuclearScatteringCorrection);

    std::shared_ptr<const numerics::Spline1D<double>> m_sigmaSpline;
    std::shared_ptr<const numerics::Spline1D<double>> m_rangeShifterSigmaScalingSpline;
    std::shared_ptr<const numerics::Spline1D<double>> m_weightSpline;
    std::shared_ptr<const numerics::Spline1D<double>> m_rangeShifterWeightSpline;
};

}  // namespace dose_calculation
