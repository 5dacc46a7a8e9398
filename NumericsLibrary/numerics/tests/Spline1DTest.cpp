/*
 * Tests a one-dimensional spline of order 0 (the cell's sample) or order 1 (linear between
 * samples) over uniformly spaced samples. The spline spans the samples' cells out to half a
 * spacing past each end and gives zero outside that span or for NaN. For order 1 the coefficients
 * hold one ghost beyond each end, set by the boundary condition. The tests also cover
 * record-valued interpolation, the position of the largest sample, monotony, inverse lookup and
 * the contract checks on order, sample count and monotony.
 */
#include "numerics/function/Spline1D.h"
#include "diagnostics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace numerics;

namespace {

// The grid starts at 0 with spacing 1, so positions equal indices; integer boundary types pick a
// condition kind.
Spline1D<double> spline(const std::vector<double>& samples, int order, int leftType = 0, int rightType = 0)
{
    const SampledFunction1D<double> sampled(UniformGrid1D(0, 1, samples.size()), samples);
    return Spline1D<double>(sampled, order,
                            SplineBoundaryConditions<double>(SplineBoundaryCondition<double>(leftType),
                                                             SplineBoundaryCondition<double>(rightType)));
}

// A record with component-wise arithmetic, interpolated like the residual-dose corrections.
struct Pair {
    double a = 0;
    double b = 0;
};
// Component-wise sum, difference and scaling, so each field of Pair interpolates independently.
Pair operator+(const Pair& x, const Pair& y) { return {x.a + y.a, x.b + y.b}; }
Pair operator-(const Pair& x, const Pair& y) { return {x.a - y.a, x.b - y.b}; }
Pair operator*(double s, const Pair& x) { return {s * x.a, s * x.b}; }

}  // namespace

TEST(Spline1D, BoundaryTypesSetTheGhosts)
{
    // Type 0 sets the ghost to 2·end − neighbour (2·1 − 3 = −1, 2·3 − 1 = 5), so the edge at −0.5
    // gets (−1 + 1)/2 = 0. Type 1 copies the end sample.
    const struct {
        int leftType, rightType;
        std::vector<double> coefficients;
        double atLowerEdge, atUpperEdge;
    } cases[] = {
        {0, 0, {-1, 1, 3, 5}, 0, 4},  // linear extrapolation half a cell outwards
        {1, 1, {1, 1, 3, 3}, 1, 3},   // the end sample
        {7, 1, {1, 1, 3, 3}, 1, 3},   // an unknown type acts as type 1
    };
    for (const auto& c : cases) {
        const auto s = spline({1, 3}, 1, c.leftType, c.rightType);
        EXPECT_EQ(s.coefficients(), c.coefficients);
        EXPECT_DOUBLE_EQ(s(-0.5), c.atLowerEdge);
        EXPECT_DOUBLE_EQ(s(1.5), c.atUpperEdge);
        EXPECT_DOUBLE_EQ(s(0), 1);
        EXPECT_DOUBLE_EQ(s(0.5), 2);
        EXPECT_DOUBLE_EQ(s(1), 3);
        // Points past the edges at −0.5 and 1.5, and NaN, give 0.
        EXPECT_EQ(s(1.6), 0);
        EXPECT_EQ(s(-0.6), 0);
        EXPECT_EQ(s(std::numeric_limits<double>::quiet_NaN()), 0);
    }

    const SampledFunction1D<double> sampled(UniformGrid1D(0, 1, 2), std::vector<double>{1, 3});
    // A double argument fixes the edge value: ghost 19 makes (19 + 1)/2 = 10 at −0.5, while the
    // right side with type 0 keeps the ghost at 5.
    const Spline1D<double> fixed(sampled, 1,
                                 SplineBoundaryConditions<double>(SplineBoundaryCondition<double>(10.0),
                                                                  SplineBoundaryCondition<double>(0)));
    EXPECT_EQ(fixed.coefficients(), (std::vector<double>{19, 1, 3, 5}));
    EXPECT_DOUBLE_EQ(fixed(-0.5), 10);
}

TEST(Spline1D, PositionsFollowTheGridsFirstPointAndSpacing)
{
    // Points at 2, 2.5, 3 and 3.5; cell edges from 1.75 to 3.75. On a grid from 0 with spacing 1
    // a position and an index coincide, so only here a bare index shows.
    const auto on = [](const std::vector<double>& samples, int order) {
        return Spline1D<double>(SampledFunction1D<double>(UniformGrid1D(2, 0.5, samples.size()), samples), order,
                                SplineBoundaryConditions<double>(SplineBoundaryCondition<double>(0),
                                                                 SplineBoundaryCondition<double>(0)));
    };
    const auto peaked = on({1, 4, 9, 3}, 1);
    // The largest sample, 9, is at index 2, which sits at 2 + 2·0.5 = 3.
    EXPECT_EQ(peaked.maxElementPosition(), 3.0);
    EXPECT_EQ(on({1, 4, 9, 3}, 0).maxElementPosition(), 3.0);

    const struct {
        int order;
        double x;
        double value;
    } values[] = {
        {1, 2.0, 1},   {1, 2.25, 2.5}, {1, 3.0, 9},  {1, 3.25, 6},  {1, 1.75, -0.5}, {1, 1.7, 0},
        {0, 1.75, 1},  {0, 2.7, 4},    {0, 2.8, 9},  {0, 3.74, 3}, {0, 3.8, 0},
    };
    for (const auto& c : values)
        EXPECT_DOUBLE_EQ(on({1, 4, 9, 3}, c.order)(c.x), c.value) << c.order << " at " << c.x;

    // Rising samples 1, 3, 7; order 1 has the ghosts -1 at 1.5 and 11 at 3.5.
    const struct {
        int order;
        double value;
        double position;
    } lookups[] = {
        {1, 0, 1.75}, {1, 2, 2.25}, {1, 5, 2.75}, {1, 9, 3.25}, {0, 2.9, 2.5}, {0, 6, 3.0},
    };
    for (const auto& c : lookups) {
        const auto position = on({1, 3, 7}, c.order).inverseLookup(c.value);
        ASSERT_TRUE(position) << c.order << " of " << c.value;
        EXPECT_DOUBLE_EQ(*position, c.position) << c.order << " of " << c.value;
    }
}

TEST(Spline1D, GridFinerThanTheToleranceStaysInsideItsCoefficients)
{
    // Spacing 1e-11: the 1e-10 membership tolerance reaches several cells beyond each outer edge,
    // where the outermost piece (through a ghost) is continued.
    const SampledFunction1D<double> sampled(UniformGrid1D(0, 1e-11, 2), std::vector<double>{1, 3});
    const Spline1D<double> s(sampled, 1,
                             SplineBoundaryConditions<double>(SplineBoundaryCondition<double>(0),
                                                              SplineBoundaryCondition<double>(0)));
    ASSERT_EQ(s.coefficients(), (std::vector<double>{-1, 1, 3, 5}));
    // Nine cells below the lower edge and nine above the upper one.
    EXPECT_NEAR(s(s.interval().min() - 9e-11), -18, 1e-3);
    EXPECT_NEAR(s(s.interval().max() + 9e-11), 22, 1e-3);
}

TEST(Spline1D, OrderZeroTakesTheCellSample)
{
    // Order 0 keeps the samples as coefficients with no ghosts. The cell boundary at 0.5 belongs
    // to the upper cell.
    const auto s = spline({1, 3}, 0);
    EXPECT_EQ(s.coefficients(), (std::vector<double>{1, 3}));
    EXPECT_EQ(s(-0.5), 1);
    EXPECT_EQ(s(0.49), 1);
    EXPECT_EQ(s(0.5), 3);
    EXPECT_EQ(s(1.5), 3);
    EXPECT_EQ(s(1.6), 0);
    EXPECT_EQ(s.order(), 0);
    EXPECT_EQ(s.interval(), Interval1D(-0.5, 1.5));
}

TEST(Spline1D, InterpolatesRecordsComponentWise)
{
    // Samples at 0 and 2. The fixed zero at the lower edge −1 makes the ghost {−1, −10}, and the
    // midpoint 1 gives {2, 20}.
    const SampledFunction1D<Pair> samples(UniformGrid1D(0, 2, 2), std::vector<Pair>{{1, 10}, {3, 30}});
    const Spline1D<Pair> s(samples, 1,
                           SplineBoundaryConditions<Pair>(SplineBoundaryCondition<Pair>(Pair{}),
                                                          SplineBoundaryCondition<Pair>(0)));
    const Pair middle = s(1);
    EXPECT_DOUBLE_EQ(middle.a, 2);
    EXPECT_DOUBLE_EQ(middle.b, 20);
    const Pair lowerEdge = s(-1);
    EXPECT_DOUBLE_EQ(lowerEdge.a, 0);
    EXPECT_DOUBLE_EQ(lowerEdge.b, 0);
    const Pair outside = s(10);
    EXPECT_EQ(outside.a, 0);
    EXPECT_EQ(outside.b, 0);
}

TEST(Spline1D, MaxElementAndMonotony)
{
    // The tie between the two 5s resolves to the first, at position 1. Monotony allows equal
    // neighbours in either direction.
    const auto bump = spline({1, 5, 5, 2}, 1);
    EXPECT_DOUBLE_EQ(bump.maxElementPosition(), 1);
    EXPECT_FALSE(bump.isMonotone());
    EXPECT_TRUE(spline({1, 1, 2, 2, 3}, 1).isMonotone());
    EXPECT_TRUE(spline({3, 2, 2, 1}, 0).isMonotone());
    // The largest sample, not a ghost beyond it.
    EXPECT_DOUBLE_EQ(spline({1, 2, 3}, 1).maxElementPosition(), 2);
}

TEST(Spline1D, InverseLookupIncludesGhostRegions)
{
    const auto rising = spline({0, 10, 20}, 1);
    ASSERT_EQ(rising.coefficients(), (std::vector<double>{-10, 0, 10, 20, 30}));
    const auto rising0 = spline({0, 10, 20}, 0);
    const auto falling = spline({20, 10, 0}, 1);
    const double none = std::numeric_limits<double>::quiet_NaN();
    // Lookups extend into the pieces through the ghosts: −1 solves to −0.1 between −10 at −1 and 0
    // at 0, and falling 25 lands on the lower edge −0.5.
    const struct {
        const Spline1D<double>* s;
        double value;
        double position;  // NaN: empty
    } cases[] = {
        {&rising, 5, 0.5},   {&rising, 15, 1.5}, {&rising, 19, 1.9},   {&rising, 25, 2.5},
        {&rising, -1, -0.1}, {&rising, -10, none}, {&rising, 31, none}, {&rising, 30, 3},
        {&rising0, 14, 1},   {&rising0, 16, 2},    {&rising0, 15, 2},   // a tie goes to the upper
        {&falling, 5, 1.5},  {&falling, 25, -0.5}, {&falling, 30, none},
    };
    for (const auto& c : cases) {
        const auto found = c.s->inverseLookup(c.value);
        if (std::isnan(c.position)) {
            EXPECT_FALSE(found) << c.value;
        } else {
            ASSERT_TRUE(found) << c.value;
            EXPECT_NEAR(*found, c.position, 1e-12) << c.value;
        }
    }
}

TEST(Spline1D, InverseLookupOfAConstantSplineIsEmpty)
{
    // The spline takes its one value everywhere or never: no single position answers.
    const auto flat = spline({4, 4, 4}, 1, 1, 1);
    EXPECT_FALSE(flat.inverseLookup(4));
    EXPECT_FALSE(flat.inverseLookup(7));
    EXPECT_FALSE(spline({4}, 0).inverseLookup(4));
}

TEST(Spline1DDeathTest, RefusesBadOrdersAndNonMonotoneLookups)
{
    // Order 1 needs two samples. Inverse lookup needs a monotone spline, and {1, 5, 2} rises then
    // falls.
    EXPECT_CONTRACT_DEATH(spline({1, 3}, 2), "Require:  order >= 0 && order <= 1");
    EXPECT_CONTRACT_DEATH(spline({1}, 1), "Require:  sampleValues\\.size\\(\\) >= 2");
    EXPECT_CONTRACT_DEATH(spline({1, 5, 2}, 1).inverseLookup(3), "Require:  isMonotone\\(\\)");
}
