#include "dose_calculation/ResampleIdd.h"

#include "SampleData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using dose_calculation::resampleIdd;
using numerics::SampledFunction1D;

namespace {

SampledFunction1D<double> depths(const std::vector<double>& values)
{
    return SampledFunction1D<double>(numerics::UniformGrid1D(100.125, 0.25, values.size()), values);
}

}  // namespace

TEST(ResampleIdd, MovingAverageOverNineSamples)
{
    const auto curve = dose_calculation_test::sampleCurve(150.0);
    // Three samples: every output averages all three.
    const std::vector<double> three{10.0, 60.0, 140.0};
    const auto spline = resampleIdd(depths(three), curve, 1);
    const double mean = (curve->getDose(10.0) + curve->getDose(60.0) + curve->getDose(140.0)) / 3.0;
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(spline(100.125 + 0.25 * static_cast<double>(i)), mean) << i;

    // Twenty samples 1 mm deeper each: sample 10 averages depths 6 to 14, sample 1 depths 0 to 5.
    std::vector<double> ramp;
    for (int i = 0; i < 20; ++i)
        ramp.push_back(static_cast<double>(i));
    const auto smoothed = resampleIdd(depths(ramp), curve, 1);
    double inner = 0.0;
    for (int d = 6; d <= 14; ++d)
        inner += curve->getDose(d);
    double first = 0.0;
    for (int d = 0; d <= 5; ++d)
        first += curve->getDose(d);
    EXPECT_DOUBLE_EQ(smoothed(100.125 + 2.5), inner / 9.0);
    EXPECT_DOUBLE_EQ(smoothed(100.125 + 0.25), first / 6.0);
    // The curve's first sample value at the entry edge, 0 at the exit edge and beyond the grid.
    EXPECT_DOUBLE_EQ(smoothed(100.0), smoothed(100.125));
    EXPECT_EQ(smoothed(105.0), 0.0);
    EXPECT_EQ(smoothed(105.1), 0.0);
    EXPECT_EQ(smoothed(99.9), 0.0);
}

TEST(ResampleIdd, ConstantDoseStaysConstant)
{
    const auto curve = dose_calculation_test::sampleCurve(120.0);
    const auto spline = resampleIdd(depths(std::vector<double>(30, 42.0)), curve, 1);
    for (int i = 0; i < 30; ++i)
        EXPECT_DOUBLE_EQ(spline(100.125 + 0.25 * i), curve->getDose(42.0)) << i;
}

// The samples of a water ray 200 mm long behind 30 mm of water-equivalent slab, through the
// Bragg peak and beyond the curve's last depth: the same bits as each depth's dose averaged the
// plain way.
TEST(ResampleIdd, SameBitsAsThePlainAverageOfEachDepthsDose)
{
    const auto curve = dose_calculation_test::sampleCurve(150.0);
    std::vector<double> wed;
    for (int i = 0; i < 800; ++i)
        wed.push_back(30.0 + 0.25 * (i + 0.5) * (1.0 + 1e-3 * (i % 7)));
    const auto spline = resampleIdd(depths(wed), curve, 1);

    const auto n = static_cast<int>(wed.size());
    std::vector<double> expected;
    for (int j = 0; j < n; ++j) {
        double sum = 0.0;
        int count = 0;
        for (int k = std::max(j - 4, 0); k <= std::min(j + 4, n - 1); ++k, ++count)
            sum += curve->getDose(wed[static_cast<std::size_t>(k)]);
        expected.push_back(sum / count);
    }
    const std::vector<double>& coefficients = spline.coefficients();
    ASSERT_EQ(coefficients.size(), expected.size() + 2);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), coefficients.begin() + 1));
    EXPECT_GT(expected[500], 0.0);
    EXPECT_EQ(expected.back(), 0.0);
}
