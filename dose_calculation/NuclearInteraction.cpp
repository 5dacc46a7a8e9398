#include "dose_calculation/NuclearInteraction.h"

#include "diagnostics/Contract.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace dose_calculation {

namespace {

using Conditions = numerics::SplineBoundaryConditions<double>;
using Condition = numerics::SplineBoundaryCondition<double>;

// The fits of the halo at the clamped water-equivalent depth w (mm) of a beam whose Bragg peak
// lies at g (mm), and of the range-shifter part of a slab of water-equivalent thickness t and air
// gap a (mm). In the range-shifter terms w is never taken below t: a slab at least as thick as g
// would otherwise put the depth in the patient below 0.
constexpr double HALO_SIGMA_AT_0 = 2.85209;
constexpr double HALO_SIGMA_LOG_SLOPE = 0.00137099;
constexpr double HALO_SIGMA_SLOPE = 0.0598356;
constexpr double HALO_SIGMA_CURVATURE = 7.36376e-5;
// Of the term that narrows the halo as w nears 5 mm beyond the Bragg peak.
constexpr double HALO_SIGMA_PEAK_NARROWING = 0.215059;

double haloSigmaSquaredFit(double w, double g)
{
    const double s = (HALO_SIGMA_AT_0 + HALO_SIGMA_LOG_SLOPE * g * std::log(w + 3.0)) +
                     w * (HALO_SIGMA_SLOPE - HALO_SIGMA_CURVATURE * w) -
                     HALO_SIGMA_PEAK_NARROWING * g / ((w - g - 5.0) * (w - g - 5.0));
    return s > 0.0 ? s * s : 0.0;
}

double rangeShifterScalingFit(double w, double t, double a)
{
    const double inPatient = std::max(w, t) - 0.7 * t;
    return (inPatient + a) / inPatient;
}

constexpr double WEIGHT_DIVISOR_AT_0 = 11.2254;
constexpr double WEIGHT_DIVISOR_SLOPE = 0.0229243;
static_assert(WEIGHT_DIVISOR_AT_0 - WEIGHT_DIVISOR_SLOPE * NuclearInteraction::MAXIMUM_BRAGG_PEAK_DEPTH > 0.0,
              "the halo weight fit holds up to its deepest Bragg peak");

double haloWeightFit(double w, double g)
{
    const double G = (g + 3.0) * (g + 3.0);
    const double W = 0.0520172 * std::log(1.13119 + w / (WEIGHT_DIVISOR_AT_0 - WEIGHT_DIVISOR_SLOPE * g)) +
                     0.350602 * g * (0.00173161 * g - 1.0) / (G - w * w) - 1.60879e-09 * w * G;
    return W < 0.0 ? 0.0 : W;
}

double rangeShifterWeightFit(double w, double t, double a, double weight, bool applyNuclearScatteringCorrection)
{
    const double depth = std::max(w, t);
    if (applyNuclearScatteringCorrection) {
        return t / depth;  // the slab's share of the water-equivalent depth
    }
    const double d = depth - t;  // the depth in the patient
    const double A = std::min(1.0, d / 30.0);
    const double B = std::max(6.81 * A, 3.0);
    const double E = std::exp(-std::pow(d, 0.64) / B);
    const double airGapCorrectionFactor = std::min(10000.0, 1.0 + (0.016 * a) * (0.016 * a));
    return std::min(0.2, weight * (E - E / airGapCorrectionFactor));
}

// One sample's value of the fit and of its range-shifter counterpart.
struct SamplePair {
    double value;
    double rangeShifterValue;
};

// Every sample at or beyond the Bragg-peak depth clamps to it; their values are worked out once.
template <typename Compute>
class ClampedSamples {
public:
    explicit ClampedSamples(Compute compute) : m_compute(compute) {}

    SamplePair at(double depth, double g)
    {
        if (depth < g)
            return m_compute(depth);
        if (!m_atBraggDepth)
            m_atBraggDepth = m_compute(g);
        return *m_atBraggDepth;
    }

private:
    Compute m_compute;
    boost::optional<SamplePair> m_atBraggDepth;
};

using SharedSpline = std::shared_ptr<const numerics::Spline1D<double>>;

// The values of a fit and of its range-shifter counterpart at every sample of the ray.
class SampleColumns {
public:
    explicit SampleColumns(std::size_t n) : m_values(n, 0.0), m_rangeShifterValues(n, 0.0) {}

    std::size_t size() const { return m_values.size(); }
    void set(std::size_t i, const SamplePair& sample)
    {
        m_values[i] = sample.value;
        m_rangeShifterValues[i] = sample.rangeShifterValue;
    }

    std::pair<SharedSpline, SharedSpline> splines(const numerics::UniformGrid1D& grid, std::int32_t order,
                                                  const Conditions& conditions)
    {
        return {spline(grid, std::move(m_values), order, conditions),
                spline(grid, std::move(m_rangeShifterValues), order, conditions)};
    }

private:
    static SharedSpline spline(const numerics::UniformGrid1D& grid, std::vector<double> values, std::int32_t order,
                               const Conditions& conditions)
    {
        return std::make_shared<const numerics::Spline1D<double>>(
            numerics::SampledFunction1D<double>(grid, std::move(values)), order, conditions);
    }

    std::vector<double> m_values;
    std::vector<double> m_rangeShifterValues;
};

// Every sample in order: its depth checked first, then its values.
template <typename Compute, typename CheckDepth>
SampleColumns sampleAlongRay(const numerics::SampledFunction1D<double>& waterEquivalentDepths, double g,
                             ClampedSamples<Compute>& samples, const CheckDepth& checkDepth)
{
    SampleColumns columns(waterEquivalentDepths.values().size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const double depth = waterEquivalentDepths.values()[i];
        checkDepth(depth);
        columns.set(i, samples.at(depth, g));
    }
    return columns;
}

}  // namespace

NuclearInteraction::NuclearInteraction(double braggPeakDepthInWater,
                                       const numerics::SampledFunction1D<double>& waterEquivalentDepths,
                                       boost::optional<double> rangeShifterWaterEqThickness,
                                       boost::optional<double> rangeShifterAirGap, std::int32_t splineOrder,
                                       bool applyNuclearScatteringCorrection)
{
    createSigmaSplines(braggPeakDepthInWater, waterEquivalentDepths, rangeShifterWaterEqThickness,
                       rangeShifterAirGap, splineOrder, applyNuclearScatteringCorrection);
    createWeightSplines(braggPeakDepthInWater, waterEquivalentDepths, rangeShifterWaterEqThickness,
                        rangeShifterAirGap, splineOrder, applyNuclearScatteringCorrection);
}

double NuclearInteraction::widestSigmaSquared(double braggPeakDepthInWater)
{
    // The fit's last term is never positive and its logarithm grows with the depth, which the fit
    // takes up to g; the rest is a parabola in the depth.
    const double g = braggPeakDepthInWater;
    const double w = std::min(g, HALO_SIGMA_SLOPE / (2.0 * HALO_SIGMA_CURVATURE));
    const double s = HALO_SIGMA_AT_0 + HALO_SIGMA_LOG_SLOPE * g * std::log(g + 3.0) +
                     w * (HALO_SIGMA_SLOPE - HALO_SIGMA_CURVATURE * w);
    return s * s;
}

double NuclearInteraction::maxSigmaSquared() const
{
    const auto& coefficients = m_sigmaSpline->coefficients();
    return *std::max_element(coefficients.begin(), coefficients.end());
}

void NuclearInteraction::createSigmaSplines(double braggPeakDepthInWater,
                                            const numerics::SampledFunction1D<double>& waterEquivalentDepths,
                                            boost::optional<double> rangeShifterWaterEqThickness,
                                            boost::optional<double> rangeShifterAirGap, std::int32_t splineOrder,
                                            bool applyNuclearScatteringCorrection)
{
    Require(braggPeakDepthInWater >= 0);
    const double g = braggPeakDepthInWater;
    const bool scaled = rangeShifterWaterEqThickness && rangeShifterAirGap && applyNuclearScatteringCorrection;
    const double t = rangeShifterWaterEqThickness.value_or(0.0);
    const double a = rangeShifterAirGap.value_or(0.0);
    ClampedSamples samples([&](double w) {
        return SamplePair{haloSigmaSquaredFit(w, g), scaled ? rangeShifterScalingFit(w, t, a) : 0.0};
    });
    // The check is reported as this function's own.
    const auto checkDepth = [](double waterEquivalentDepth) { Check(waterEquivalentDepth >= 0); };
    const auto splines = sampleAlongRay(waterEquivalentDepths, g, samples, checkDepth)
                             .splines(waterEquivalentDepths.grid(), splineOrder, Conditions(Condition(1), Condition(1)));
    m_sigmaSpline = splines.first;
    m_rangeShifterSigmaScalingSpline = splines.second;
}

void NuclearInteraction::createWeightSplines(double braggPeakDepthInWater,
                                             const numerics::SampledFunction1D<double>& waterEquivalentDepths,
                                             boost::optional<double> rangeShifterWaterEqThickness,
                                             boost::optional<double> rangeShifterAirGap, std::int32_t splineOrder,
                                             bool applyNuclearScatteringCorrection)
{
    Require(braggPeakDepthInWater >= 0);
    const double g = braggPeakDepthInWater;
    const bool hasRangeShifter = rangeShifterWaterEqThickness && rangeShifterAirGap;
    const double t = rangeShifterWaterEqThickness.value_or(0.0);
    const double a = rangeShifterAirGap.value_or(0.0);
    ClampedSamples samples([&](double w) {
        const double weight = haloWeightFit(w, g);
        return SamplePair{
            weight, hasRangeShifter ? rangeShifterWeightFit(w, t, a, weight, applyNuclearScatteringCorrection) : 0.0};
    });
    const auto checkDepth = [](double waterEquivalentDepth) { Require(waterEquivalentDepth >= 0); };
    const auto splines =
        sampleAlongRay(waterEquivalentDepths, g, samples, checkDepth)
            .splines(waterEquivalentDepths.grid(), splineOrder, Conditions(Condition(0.0), Condition(1)));
    m_weightSpline = splines.first;
    m_rangeShifterWeightSpline = splines.second;
}

}  // namespace dose_calculation
