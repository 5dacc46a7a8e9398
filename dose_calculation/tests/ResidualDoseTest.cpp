#include "dose_calculation/ResidualDose.h"
#include "dose_calculation/ResidualDoseCorrection.h"

#include "numerics/function/Lerp.h"
#include "numerics/function/Spline1D.h"
#include "physics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

using dose_calculation::ICalculateSigma;
using dose_calculation::ResidualDoseCorrection;
using dose_calculation::residualCorrection;
using dose_calculation::residualFraction;

namespace {

constexpr double PI = 3.141592653589793;

void expectRecord(double ms, double nuc, double rsNuc, const ResidualDoseCorrection& r)
{
    EXPECT_DOUBLE_EQ(ms, r.ms);
    EXPECT_DOUBLE_EQ(nuc, r.nuc);
    EXPECT_DOUBLE_EQ(rsNuc, r.rsNuc);
}

// Primary widths 4 and 1 mm2 (sigma 2 mm for the wider axis), a halo of 9 mm2, a range-shifter
// halo of 16 mm2, and a cone of 6 mm: 3 primary sigmas, 2 halo sigmas, 1.5 range-shifter sigmas.
ICalculateSigma::SigmasSquared threeComponents()
{
    ICalculateSigma::SigmasSquared s;
    s.msX = 4.0;
    s.msY = 1.0;
    s.nucX = 2.0;
    s.nucY = 9.0;
    s.rsNucX = 16.0;
    s.rsNucY = 0.5;
    s.coneRadius = 6.0;
    return s;
}

}  // namespace

TEST(ResidualDoseCorrection, ComponentWiseArithmetic)
{
    expectRecord(0, 0, 0, ResidualDoseCorrection());
    const ResidualDoseCorrection a(1, 2, 3);
    const ResidualDoseCorrection b(0.5, 0.5, 0.5);
    expectRecord(1.5, 2.5, 3.5, a + b);
    expectRecord(0.5, 1.5, 2.5, a - b);
    expectRecord(2, 4, 6, 2.0 * a);
    expectRecord(2, 4, 6, a * 2.0);
    expectRecord(1, 2, 3, numerics::lerp(0.5, ResidualDoseCorrection(), ResidualDoseCorrection(2, 4, 6)));
}

// The standard algorithm's spline of corrections: zero record at the left edge, extrapolated at
// the right one, the zero record outside.
TEST(ResidualDoseCorrection, SplineInterpolatesRecords)
{
    using Condition = numerics::SplineBoundaryCondition<ResidualDoseCorrection>;
    const numerics::Spline1D<ResidualDoseCorrection> spline(
        numerics::SampledFunction1D<ResidualDoseCorrection>(
            numerics::UniformGrid1D(1.0, 2.0, 3), {ResidualDoseCorrection(2, 4, 6), ResidualDoseCorrection(4, 8, 12),
                                                   ResidualDoseCorrection(6, 12, 18)}),
        1, numerics::SplineBoundaryConditions<ResidualDoseCorrection>(Condition(ResidualDoseCorrection()), Condition(0)));
    expectRecord(3, 6, 9, spline(2.0));
    expectRecord(0, 0, 0, spline(0.0));
    expectRecord(1, 2, 3, spline(0.5));
    expectRecord(7, 14, 21, spline(6.0));
    expectRecord(0, 0, 0, spline(6.5));
}

TEST(ResidualDose, FractionOfTheGaussianBetweenConeAndParameter)
{
    const struct {
        double maxRadius, sigmaSq, parameter, fraction;
    } cases[] = {
        {6.0, 4.0, -1.0, std::exp(-4.5)},                  // the whole tail beyond 3 sigma
        {0.0, 4.0, -1.0, 1.0},                             // no cone: all of it
        {3.0, 1.0, 6.0, std::exp(-4.5) - std::exp(-18.0)}, // the tail between 3 and 6 sigma
        {6.0, 4.0, 6.0, 0.0},                              // parameter on the cone
        {6.0, 4.0, 2.0, 0.0},                              // parameter inside the cone
        {6.0, 4.0, 0.0, 0.0},                              // a control point of one spot
    };
    for (const auto& c : cases) {
        // The library computes the outside probability as 1 - (1 - e^-x).
        EXPECT_NEAR(c.fraction, residualFraction(c.maxRadius, c.sigmaSq, c.parameter), 1e-12 * c.fraction + 1e-300)
            << c.maxRadius << " " << c.sigmaSq << " " << c.parameter;
    }
}

TEST(ResidualDose, CorrectionSpreadsEachComponentsTailOverTheCone)
{
    const double area = PI * 36.0;
    const ICalculateSigma::SigmasSquared s = threeComponents();
    const struct {
        bool nuclear, rangeShifterNuclear;
        double nuc, rsNuc;
    } cases[] = {
        {true, true, std::exp(-2.0), std::exp(-36.0 / 32.0)},
        {true, false, std::exp(-2.0), 0.0},
        {false, false, 0.0, 0.0},  // the widths alone never count
    };
    for (const auto& c : cases) {
        const ResidualDoseCorrection r = residualCorrection(s, c.nuclear, c.rangeShifterNuclear, -1.0);
        EXPECT_NEAR(std::exp(-4.5) / area, r.ms, 1e-12 * r.ms);
        EXPECT_NEAR(c.nuc / area, r.nuc, 1e-12 * r.nuc);
        EXPECT_NEAR(c.rsNuc / area, r.rsNuc, 1e-12 * r.rsNuc);
    }
    // A parameter within the cone leaves nothing to correct.
    expectRecord(0, 0, 0, residualCorrection(s, true, true, 6.0));
    expectRecord(0, 0, 0, residualCorrection(s, true, true, 0.0));
    // Components of no width keep 0 instead of asking for the fraction of a point.
    ICalculateSigma::SigmasSquared primaryOnly;
    primaryOnly.msX = 4.0;
    primaryOnly.coneRadius = 6.0;
    const ResidualDoseCorrection r = residualCorrection(primaryOnly, true, true, -1.0);
    EXPECT_GT(r.ms, 0.0);
    EXPECT_EQ(0.0, r.nuc);
    EXPECT_EQ(0.0, r.rsNuc);
}

TEST(ResidualDose, CorrectionsPerDepthOnTheGridOfTheWidths)
{
    std::vector<ICalculateSigma::SigmasSquared> samples(5, threeComponents());
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i].coneRadius = 4.0 + static_cast<double>(i);
    const numerics::SampledFunction1D<ICalculateSigma::SigmasSquared> sigmas(numerics::UniformGrid1D(3.0, 0.5, 5), samples);
    const auto corrections = dose_calculation::residualCorrectionsPerDepth(sigmas, true, false, 12.0);
    EXPECT_EQ(sigmas.grid().interval(), corrections.grid().interval());
    ASSERT_EQ(5u, corrections.values().size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const ResidualDoseCorrection expected = residualCorrection(samples[i], true, false, 12.0);
        EXPECT_EQ(expected.ms, corrections.values()[i].ms);
        EXPECT_EQ(expected.nuc, corrections.values()[i].nuc);
        EXPECT_EQ(0.0, corrections.values()[i].rsNuc);
    }
    // A wider cone leaves less of the tail.
    EXPECT_GT(corrections.values()[0].ms, corrections.values()[4].ms);
}

TEST(ResidualDoseDeathTest, FractionNeedsARadiusAndAWidth)
{
    EXPECT_CONTRACT_DEATH(residualFraction(-1.0, 4.0, -1.0), "maxRadius >= 0\\.");
    EXPECT_CONTRACT_DEATH(residualFraction(1.0, 0.0, -1.0), "sigmaSq > 0\\.");
}
