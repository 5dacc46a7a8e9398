#include "radio_therapy/IddCurve.h"
#include "radio_therapy/MeasuredIddCurve.h"
#include "radio_therapy/MeasuredIddSet.h"
#include "diagnostics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

using radio_therapy::IddCurve;
using radio_therapy::MeasuredIddCurve;
using radio_therapy::MeasuredIddSet;

namespace {

using Points = std::vector<std::pair<double, double>>;

// Plateau of 1 rising to 2, a peak of 4 at peakDepth and a linear fall to 0 over 10 mm, so the
// 80 % level 3.2 lies 2 mm beyond the peak.
Points peaked(double peakDepth)
{
    return {{0., 1.}, {peakDepth - 10., 2.}, {peakDepth, 4.}, {peakDepth + 10., 0.}};
}

// Nominal 100, 120, 140 MeV with effective energies 100, 121, 139 MeV and peaks at 60, 90, 110 mm.
MeasuredIddSet threeCurves()
{
    return MeasuredIddSet({MeasuredIddCurve(peaked(60.), 100., 100.), MeasuredIddCurve(peaked(90.), 120., 121.),
                           MeasuredIddCurve(peaked(110.), 140., 139.)});
}

}  // namespace

TEST(MeasuredIddCurve, InterpolatesBetweenPointsAndIsZeroOutside)
{
    const MeasuredIddCurve curve(peaked(60.), 100., 98.5);
    EXPECT_EQ(curve.getNominalEnergy(), 100.);
    EXPECT_EQ(curve.getEffectiveEnergy(), 98.5);
    EXPECT_EQ(curve.getMinDepth(), 0.);
    EXPECT_EQ(curve.getMaxDepth(), 70.);
    EXPECT_EQ(curve.getDose(0.), 1.);
    EXPECT_DOUBLE_EQ(curve.getDose(55.), 3.);
    EXPECT_EQ(curve.getDose(70.), 0.);
    EXPECT_EQ(curve.getDose(-1e-6), 0.);
    EXPECT_EQ(curve.getDose(70.5), 0.);
}

TEST(MeasuredIddCurve, BraggPeakIsTheShallowestLargestDose)
{
    EXPECT_EQ(MeasuredIddCurve(peaked(60.), 100., 100.).getBraggPeakDepth(), 60.);
    EXPECT_EQ(MeasuredIddCurve({{0., 1.}, {5., 3.}, {6., 3.}, {7., 0.}}, 100., 100.).getBraggPeakDepth(), 5.);
    EXPECT_EQ(MeasuredIddCurve({{1., 0.}, {5., 0.}, {6., 0.}}, 100., 100.).getBraggPeakDepth(), 0.);
}

TEST(MeasuredIddCurveDeathTest, RefusesTooFewOrUnsortedPoints)
{
    EXPECT_CONTRACT_DEATH(MeasuredIddCurve({{0., 1.}, {1., 2.}}, 100., 100.),
        "Require:  m_measuredDepthDose\\.size\\(\\) >= 3");
    EXPECT_CONTRACT_DEATH(MeasuredIddCurve({{0., 1.}, {2., 2.}, {1., 2.}}, 100., 100.),
        "Require:  isVectorIncreasing\\(m_grid\\)");
}

TEST(MeasuredIddSet, MapsNominalToEffectiveEnergy)
{
    const auto set = threeCurves();
    EXPECT_EQ(set.getEffectiveEnergy(100.), 100.);
    EXPECT_EQ(set.getEffectiveEnergy(120.), 121.);
    EXPECT_EQ(set.getEffectiveEnergy(140.), 139.);
    EXPECT_DOUBLE_EQ(set.getEffectiveEnergy(110.), 110.5);
    EXPECT_EQ(set.getEffectiveEnergyInterval(), numerics::Interval1D(100., 139.));
}

TEST(MeasuredIddSet, BracketsByEffectiveEnergyWithAnEqualInnerCurveAbove)
{
    const auto set = threeCurves();
    struct Case {
        double energy;
        bool found;
        int lower;
    };
    for (const Case& c : {Case{99.999, false, 0}, Case{100., true, 0}, Case{110., true, 0}, Case{121., true, 0},
                          Case{121.001, true, 1}, Case{139., true, 1}, Case{139.001, false, 0}}) {
        SCOPED_TRACE(c.energy);
        const auto indices = set.getBracketingIndices(c.energy);
        ASSERT_EQ(bool(indices), c.found);
        if (c.found) {
            EXPECT_EQ(indices->first, c.lower);
            EXPECT_EQ(indices->second, c.lower + 1);
        }
    }
    EXPECT_EQ(set.getCurve(-1), nullptr);
    EXPECT_EQ(set.getCurve(3), nullptr);
    EXPECT_EQ(set.getCurve(2)->getNominalEnergy(), 140.);
}

TEST(MeasuredIddSet, CopiesShareTheCurves)
{
    const auto set = threeCurves();
    const MeasuredIddSet copy(set);
    EXPECT_EQ(copy.getCurve(1), set.getCurve(1));
}

TEST(MeasuredIddSetDeathTest, RefusesNominalEnergiesOutsideTheSet)
{
    const auto set = threeCurves();
    EXPECT_CONTRACT_DEATH(set.getEffectiveEnergy(99.9),
        "Require:  nominalEnergy >= m_measuredDepthDoses\\.front\\(\\)->getNominalEnergy\\(\\) &&");
    EXPECT_CONTRACT_DEATH(set.getEffectiveEnergy(140.1),
        "Require:  nominalEnergy >= m_measuredDepthDoses\\.front\\(\\)->getNominalEnergy\\(\\) &&");
}

TEST(IddCurve, AtAMeasuredEffectiveEnergyReproducesThatCurve)
{
    const auto set = threeCurves();
    struct Case {
        double energy;
        int curve;
        double nominal;
    };
    // The first curve is the lower one of its pair; every other is the upper one.
    for (const Case& c : {Case{100., 0, 100.}, Case{121., 1, 120.}, Case{139., 2, 140.}}) {
        SCOPED_TRACE(c.energy);
        const IddCurve curve(c.energy, set);
        const auto measured = set.getCurve(c.curve);
        EXPECT_NEAR(curve.getBraggDepth(), measured->getBraggPeakDepth(), 1e-9);
        EXPECT_NEAR(curve.getNominalEnergy(), c.nominal, 1e-9);
        EXPECT_EQ(curve.getEffectiveEnergy(), c.energy);
        for (double depth : {5., 30., measured->getBraggPeakDepth() - 3., measured->getBraggPeakDepth() + 4.}) {
            EXPECT_NEAR(curve.getDose(depth), measured->getDose(depth), 1e-12) << depth;
        }
        EXPECT_NEAR(curve.get80PercentDepth(), measured->getBraggPeakDepth() + 2., 1e-9);
        EXPECT_NEAR(curve.getDistalFalloff(), 2., 1e-9);
    }
}

TEST(IddCurve, BetweenCurvesStretchesBothPeaksOntoThePowerLawDepth)
{
    const auto set = threeCurves();
    // 110 MeV is the geometric mean of 100 and 121 MeV, so the peak depth is that of 60 and 90 mm.
    const IddCurve curve(110., set);
    const double braggDepth = std::sqrt(60. * 90.);
    EXPECT_NEAR(curve.getBraggDepth(), braggDepth, 1e-9);
    EXPECT_NEAR(curve.getNominalEnergy(), 100. + 20. * 10. / 21., 1e-12);
    EXPECT_NEAR(curve.getDose(braggDepth), 4., 1e-12);
    // Both stretched falls are linear, so their blend reaches 3.2 where the weighted fall lengths add
    // up to 2 mm of the measured curves.
    const double f = 10. / 21.;
    EXPECT_NEAR(curve.get80PercentDepth(), braggDepth * (1. + 2. / (60. * (1. - f) + 90. * f)), 1e-6);
    EXPECT_NEAR(curve.getMaxDepth(), 100. * braggDepth / 90., 1e-9);
    EXPECT_EQ(curve.getMinDepth(), 0.);
}

TEST(IddCurve, DepthsAboveTheCommonMeasuredRangeTakeItsFirstDose)
{
    const MeasuredIddSet set({MeasuredIddCurve({{2., 1.}, {10., 4.}, {20., 0.}}, 70., 70.),
                              MeasuredIddCurve({{1., 1.}, {20., 4.}, {40., 0.}}, 80., 80.)});
    const IddCurve curve(70., set);
    EXPECT_EQ(curve.getMinDepth(), 2.);
    EXPECT_EQ(curve.getDose(0.), curve.getDose(2.));
    EXPECT_EQ(curve.getDose(1.), 1.);
}

// Walking the measured curves along ascending depths gives getDose's bits at every depth: above,
// inside and beyond the measured range, on repeated depths, between two curves and on one.
TEST(IddCurve, DosesAlongAscendingDepthsAreTheDosesAtEachDepth)
{
    const MeasuredIddSet set = threeCurves();
    for (const double energy : {110., 121.}) {
        const IddCurve curve(energy, set);
        std::vector<double> depths{0., 0., 1e-3};
        for (double depth = 0.3; depth < curve.getMaxDepth() + 5.; depth += 0.37)
            depths.insert(depths.end(), {depth, depth});
        const std::vector<double> doses = curve.getDoses(depths);
        ASSERT_EQ(doses.size(), depths.size());
        for (std::size_t i = 0; i < depths.size(); ++i)
            EXPECT_EQ(doses[i], curve.getDose(depths[i])) << energy << " MeV at " << depths[i];
    }
}

TEST(IddCurve, FirstTwoCurvesOfOneEffectiveEnergyGiveTheLowerCurve)
{
    // The power law's exponent is infinite (peaks at 60 and 90 mm) or undefined (both at 60 mm),
    // and its base exactly 1.
    for (double secondPeak : {90., 60.}) {
        SCOPED_TRACE(secondPeak);
        const MeasuredIddSet set({MeasuredIddCurve(peaked(60.), 100., 100.),
                                  MeasuredIddCurve(peaked(secondPeak), 105., 100.),
                                  MeasuredIddCurve(peaked(110.), 140., 139.)});
        const IddCurve curve(100., set);
        EXPECT_EQ(curve.getBraggDepth(), 60.);
        EXPECT_EQ(curve.getNominalEnergy(), 100.);
        EXPECT_EQ(curve.getDose(55.), set.getCurve(0)->getDose(55.));
        EXPECT_NEAR(curve.get80PercentDepth(), 62., 1e-9);
    }
}

TEST(IddCurve, ACurveThatStopsInItsDistalFallHasNo80PercentDepth)
{
    // The folder reader accepts the lower curve, whose last point lies just below 80 % of its peak,
    // but the 0.01 mm search steps past that point before it finds the dose below the level. Above
    // it, even at the upper curve's own energy, the upper fall lies beyond the stretched last depth
    // of the lower curve.
    const MeasuredIddSet set({MeasuredIddCurve({{0., 1.}, {50., 4.}, {50.995, 3.1999}}, 70., 70.),
                              MeasuredIddCurve(peaked(60.), 80., 80.)});
    for (double energy : {70., 75., 80.}) {
        EXPECT_THROW(IddCurve(energy, set), std::runtime_error) << energy;
    }
}

TEST(IddCurveDeathTest, RefusesEnergiesOutsideTheSetAndNegativeDepths)
{
    const auto set = threeCurves();
    EXPECT_CONTRACT_DEATH(IddCurve(99.5, set), "Check:  m_measuredDepthDose0 && m_measuredDepthDose1");
    EXPECT_CONTRACT_DEATH(IddCurve(139.5, set), "Check:  m_measuredDepthDose0 && m_measuredDepthDose1");
    const IddCurve curve(110., set);
    EXPECT_CONTRACT_DEATH(curve.getDose(-0.1), "Require:  depth >= 0");
}
