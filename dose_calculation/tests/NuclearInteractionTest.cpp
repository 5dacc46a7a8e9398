#include "dose_calculation/NuclearInteraction.h"

#include "../../physics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using dose_calculation::NuclearInteraction;
using numerics::SampledFunction1D;

namespace {

// Samples 1 mm apart along the ray, the first at 0.5 mm, with the given water-equivalent depths.
SampledFunction1D<double> depths(const std::vector<double>& values)
{
    return SampledFunction1D<double>(numerics::UniformGrid1D(0.5, 1.0, values.size()), values);
}

double position(std::size_t sample)
{
    return 0.5 + static_cast<double>(sample);
}

void expectRelative(double actual, double expected, const char* what, std::size_t sample)
{
    EXPECT_NEAR(actual, expected, 1e-12 * std::abs(expected) + 1e-15) << what << " at sample " << sample;
}

}  // namespace

TEST(NuclearInteraction, HaloWidthAndWeightAtABraggDepthOf200mm)
{
    struct Case {
        double depth;
        double sigmaSquared;
        double weight;
    };
    const std::vector<Case> cases{{0.0, 9.93701931726794, 0.005299884147372173},
                                  {50.0, 45.517040761728644, 0.10779553581305155},
                                  {100.0, 87.72581712095983, 0.13673868343021453},
                                  {150.0, 133.07240310570026, 0.15230795363136607},
                                  {200.0, 134.7945254105294, 0.12787113186719015},
                                  {260.0, 134.7945254105294, 0.12787113186719015}};  // flat beyond g
    std::vector<double> values;
    for (const Case& c : cases)
        values.push_back(c.depth);
    const NuclearInteraction nuclear(200.0, depths(values), boost::none, boost::none, 1, true);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        expectRelative(nuclear.sigmaSquared(position(i)), cases[i].sigmaSquared, "sigma squared", i);
        expectRelative(nuclear.weight(position(i)), cases[i].weight, "weight", i);
        // No range shifter: both range-shifter terms vanish, whatever the flag.
        EXPECT_EQ(nuclear.rangeShifterSigmaScaling(position(i)), 0.0);
        EXPECT_EQ(nuclear.rangeShifterWeight(position(i)), 0.0);
    }
    EXPECT_EQ(nuclear.sigmaSquared(position(5)), nuclear.sigmaSquared(position(4)));
    EXPECT_EQ(nuclear.weight(position(5)), nuclear.weight(position(4)));

    // The largest sigma squared, first reached at the Bragg-peak depth.
    EXPECT_EQ(nuclear.maxSigmaSquared(), nuclear.sigmaSquared(position(4)));
    EXPECT_EQ(nuclear.maxSigmaSquaredPosition(), position(4));

    // Linear between samples, 0 outside the grid's cell edges.
    EXPECT_DOUBLE_EQ(nuclear.sigmaSquared(1.0), (cases[0].sigmaSquared + cases[1].sigmaSquared) / 2.0);
    for (const double outside : {-0.1, 6.1}) {
        EXPECT_EQ(nuclear.sigmaSquared(outside), 0.0);
        EXPECT_EQ(nuclear.weight(outside), 0.0);
        EXPECT_EQ(nuclear.rangeShifterSigmaScaling(outside), 0.0);
        EXPECT_EQ(nuclear.rangeShifterWeight(outside), 0.0);
    }

    // Copies share the splines.
    const NuclearInteraction copy = nuclear;
    EXPECT_EQ(copy.sigmaSpline(), nuclear.sigmaSpline());
    EXPECT_EQ(copy.weightSpline(), nuclear.weightSpline());
}

TEST(NuclearInteraction, NegativeWeightFitsAreCutToZero)
{
    // A shallow beam (g = 20 mm) has a negative weight fit at the surface.
    const NuclearInteraction nuclear(20.0, depths({0.0, 10.0}), boost::none, boost::none, 1, true);
    EXPECT_EQ(nuclear.weight(position(0)), 0.0);
    EXPECT_GT(nuclear.weight(position(1)), 0.0);
}

TEST(NuclearInteraction, RangeShifterTermsWithAndWithoutTheCorrection)
{
    // A slab of 30 mm water-equivalent thickness, 100 mm from the patient; every depth includes it.
    const double t = 30.0;
    const double a = 100.0;
    const std::vector<double> values{30.0, 60.0, 120.0, 200.0, 260.0};
    const NuclearInteraction corrected(200.0, depths(values), t, a, 1, true);
    const NuclearInteraction uncorrected(200.0, depths(values), t, a, 1, false);
    const NuclearInteraction without(200.0, depths(values), boost::none, boost::none, 1, true);
    // Air-gap formula of the halo share of the slab when the correction is off.
    const std::vector<double> uncorrectedWeights{0.0625184207568084, 0.02274050927851706, 0.0075746020273637325,
                                                 0.0018071362439538482, 0.0018071362439538482};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double w = std::min(values[i], 200.0);
        const double x = position(i);
        // Flag on: the slab's share of the clamped depth and the widening of its halo.
        expectRelative(corrected.rangeShifterWeight(x), t / w, "share", i);
        expectRelative(corrected.rangeShifterSigmaScaling(x), (w - 0.7 * t + a) / (w - 0.7 * t), "scaling", i);
        // Flag off: no widening, the air-gap weight, never above 0.2.
        EXPECT_EQ(uncorrected.rangeShifterSigmaScaling(x), 0.0) << i;
        expectRelative(uncorrected.rangeShifterWeight(x), uncorrectedWeights[i], "air-gap weight", i);
        EXPECT_LE(uncorrected.rangeShifterWeight(x), 0.2);
        // The halo itself does not depend on the slab.
        EXPECT_EQ(corrected.sigmaSquared(x), without.sigmaSquared(x));
        EXPECT_EQ(uncorrected.weight(x), without.weight(x));
    }
}

TEST(NuclearInteraction, SlabAtLeastAsThickAsTheBraggDepthGivesFiniteTerms)
{
    // 70 MeV (g about 40 mm) behind 40 mm of PMMA (about 46 mm of water): the depth in the patient
    // is taken as 0 instead of negative, where the terms used to be NaN or divide by zero.
    const double g = 40.0;
    const double t = 46.0;
    const double a = 50.0;
    const std::vector<double> values{46.0, 50.0, 60.0};
    const NuclearInteraction corrected(g, depths(values), t, a, 1, true);
    const NuclearInteraction uncorrected(g, depths(values), t, a, 1, false);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double x = position(i);
        EXPECT_EQ(corrected.rangeShifterWeight(x), 1.0) << i;
        expectRelative(corrected.rangeShifterSigmaScaling(x), (0.3 * t + a) / (0.3 * t), "scaling", i);
        // d = 0: exp(0) = 1, so the weight is W(g) (1 - 1 / (1 + (0.016 a)^2)).
        expectRelative(uncorrected.rangeShifterWeight(x), 0.012214068358620347, "air-gap weight", i);
        EXPECT_TRUE(std::isfinite(corrected.sigmaSquared(x)));
    }
}

TEST(NuclearInteraction, TheWeightFitHoldsForBraggPeaksLessDeepThanItsLimit)
{
    // Depths from the surface to beyond the peak, behind no slab and behind a slab of 20 mm water
    // equivalent with the correction on and off: every weight the doses read is a finite fraction.
    const double limit = NuclearInteraction::MAXIMUM_BRAGG_PEAK_DEPTH;
    for (const double g : {300.0, 480.0, 489.0, std::nextafter(limit, 0.0)}) {
        EXPECT_TRUE(NuclearInteraction::holdsFor(g)) << g;
        std::vector<double> values;
        for (double depth = 20.0; depth < g + 30.0; depth += 2.5)
            values.push_back(depth);
        for (const bool correction : {true, false}) {
            const NuclearInteraction bare(g, depths(values), boost::none, boost::none, 1, correction);
            const NuclearInteraction slab(g, depths(values), 20.0, 280.0, 1, correction);
            for (std::size_t i = 0; i < values.size(); ++i) {
                for (const double weight : {bare.weight(position(i)), slab.weight(position(i)),
                                            slab.rangeShifterWeight(position(i))}) {
                    EXPECT_TRUE(weight >= 0.0 && weight <= 1.0) << g << " at " << values[i] << ": " << weight;
                }
            }
        }
    }
    // A hair beyond the limit the fit has no value from the first millimetres on.
    EXPECT_FALSE(NuclearInteraction::holdsFor(limit));
    for (const double g : {489.68, 520.0, 600.0}) {
        EXPECT_FALSE(NuclearInteraction::holdsFor(g)) << g;
        const NuclearInteraction beyond(g, depths({0.0, 50.0, g}), boost::none, boost::none, 1, true);
        EXPECT_TRUE(std::isnan(beyond.weight(position(1)))) << g;
    }
}

// The layout of spots ahead of their computation takes the widest halo of a Bragg peak's depth:
// no depth of a ray, up to the peak and far beyond, gives a wider one, for every peak depth the
// halo model takes and beyond.
TEST(NuclearInteraction, NoDepthGivesAWiderHaloThanTheWidest)
{
    for (double g = 0.0; g < 1000.0; g += 7.3) {
        std::vector<double> values;
        for (double w = 0.0; w < 2.0 * g + 10.0; w += 0.2)
            values.push_back(w);
        const NuclearInteraction nuclear(g, depths(values), boost::none, boost::none, 1, true);
        EXPECT_LE(nuclear.maxSigmaSquared(), NuclearInteraction::widestSigmaSquared(g)) << g;
    }
}

TEST(NuclearInteractionDeathTest, NegativeDepthsEndTheProcess)
{
    EXPECT_CONTRACT_DEATH(NuclearInteraction(-1.0, depths({0.0, 1.0}), boost::none, boost::none, 1, true),
                          "braggPeakDepthInWater >= 0");
    EXPECT_CONTRACT_DEATH(NuclearInteraction(100.0, depths({0.0, -1.0}), boost::none, boost::none, 1, true),
                          "Check.*waterEquivalentDepth >= 0");
}
