#include "numerics/function/PartitionedFunction1D.h"
#include "numerics/function/PartitionedSpline1D.h"
#include "numerics/function/PartitionedSpline1DOnConsecutiveSortedGrid.h"
#include "diagnostics/tests/ContractDeath.h"
#include "numerics/tests/Bits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using namespace numerics;

namespace {

PartitionedFunction1D<double> function(const std::vector<double>& breakPoints, const std::vector<double>& values)
{
    return PartitionedFunction1D<double>(breakPoints, values);
}

}  // namespace

TEST(PartitionedSpline1D, LinearAndConstantPieces)
{
    const PartitionedSpline1D linear(function({0, 1, 3}, {0, 10, 30}), 1);
    const PartitionedSpline1D constant(function({0, 1, 3}, {7, 9}), 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const PartitionedSpline1D* f;
        double x, expected;
    } cases[] = {
        {&linear, 0, 0},     {&linear, 0.5, 5},    {&linear, 2, 20},  {&linear, 3, 30},
        {&linear, 3.1, 0},   {&linear, -0.1, 0},   {&linear, nan, 0}, {&constant, 0.5, 7},
        {&constant, 1, 9},   {&constant, 3, 9},    {&constant, 0, 7}, {&constant, 3.5, 0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ((*c.f)(c.x), c.expected) << c.x;
}

TEST(PartitionedSpline1D, MismatchedCountsAreCutToTheOrder)
{
    const PartitionedSpline1D linearMoreValues(function({0, 1}, {0, 10, 99}), 1);
    EXPECT_EQ(linearMoreValues.values(), (std::vector<double>{0, 10}));
    const PartitionedSpline1D linearMorePoints(function({0, 1, 2, 3}, {0, 10}), 1);
    EXPECT_EQ(linearMorePoints.grid(), (std::vector<double>{0, 1}));
    EXPECT_DOUBLE_EQ(linearMorePoints(2), 0);
    const PartitionedSpline1D constantEqualCounts(function({0, 1, 2}, {5, 6, 7}), 0);
    EXPECT_EQ(constantEqualCounts.values(), (std::vector<double>{5, 6}));
    const PartitionedSpline1D constantFewValues(function({0, 1, 2, 3}, {5}), 0);
    EXPECT_EQ(constantFewValues.grid(), (std::vector<double>{0, 1}));
    EXPECT_DOUBLE_EQ(constantFewValues(1), 5);

    // Too little left to evaluate: 0, and nothing read outside the vectors.
    EXPECT_EQ(PartitionedSpline1D(function({0, 1}, {}), 1)(0.5), 0);
    EXPECT_EQ(PartitionedSpline1D(function({2}, {4}), 1)(2), 0);
    EXPECT_EQ(PartitionedSpline1D(function({}, {}), 0)(0), 0);
}

// With the interval of the previous query as a hint: the same bits as a search, for queries in
// any order, on and between the break points and outside them.
TEST(PartitionedSpline1D, HintedQueriesGiveTheSameBits)
{
    const PartitionedSpline1D linear(function({0.1, 0.7, 1.3, 2.9, 3.0, 4.4}, {3, 1.7, 2.2, 9.1, 4.4, 0.3}), 1);
    const PartitionedSpline1D constant(function({0.1, 0.7, 1.3, 2.9, 3.0, 4.4}, {3, 1.7, 2.2, 9.1, 4.4}), 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::vector<double>> runs = {
        {-1, 0.1, 0.1, 0.2, 0.7, 0.71, 1.29, 1.3, 2.95, 3.0, 4.0, 4.4, 4.5},  // ascending
        {4.4, 3.0, 2.9, 1.0, 0.7, 0.1, 0.0},                                   // descending
        {2.0, 0.3, nan, 4.3, 4.3, 0.7, 3.0, -0.5, 1.3, 2.95, 0.2},             // any order
    };
    for (const PartitionedSpline1D* f : {&linear, &constant})
        for (const std::vector<double>& run : runs) {
            std::size_t hint = 0;
            for (const double x : run)
                EXPECT_EQ((*f)(x, hint), (*f)(x)) << "order " << f->order() << " at " << x;
        }
}

TEST(PartitionedSpline1DOnConsecutiveSortedGrid, AscendingQueries)
{
    PartitionedSpline1DOnConsecutiveSortedGrid<double> f(function({0, 1, 3}, {0, 10, 30}));
    const double queries[] = {0, 0.5, 1, 2, 3};
    const double expected[] = {0, 5, 10, 20, 30};
    for (int i = 0; i < 5; ++i)
        EXPECT_DOUBLE_EQ(f(queries[i]), expected[i]) << queries[i];
}

TEST(PartitionedSpline1DOnConsecutiveSortedGrid, StaysInsideItsVectors)
{
    // More break points than values: the last break point is the last one that keeps a value.
    PartitionedSpline1DOnConsecutiveSortedGrid<double> cut(function({0, 1, 3, 4}, {0, 10, 30}));
    EXPECT_DOUBLE_EQ(cut(2), 20);
    EXPECT_DOUBLE_EQ(cut(3), 30);
    EXPECT_DOUBLE_EQ(cut(4), 40);  // beyond: the last interval extrapolated

    // Queries at or above the last break point, below the first one, or going backwards.
    PartitionedSpline1DOnConsecutiveSortedGrid<double> f(function({0, 1, 3}, {0, 10, 30}));
    EXPECT_DOUBLE_EQ(f(-1), -10);
    EXPECT_DOUBLE_EQ(f(5), 50);
    EXPECT_DOUBLE_EQ(f(3), 30);
    EXPECT_DOUBLE_EQ(f(2), 20);
}

TEST(PartitionedSpline1DOnConsecutiveSortedGrid, SamplesAGridAsCallsAtEachPointDo)
{
    // Log-like break points; grids inside them, reaching beyond both ends, and one whose last
    // cell edge is the last break point, so that its points fall between the table's rows.
    const std::vector<double> breakPoints = {-6.9, -2.3, 0.0, 2.3, 4.6, 6.9, 9.2};
    const std::vector<double> values = {5.2, 4.1, 3.3, 2.6, 2.0, 1.1, -0.4};
    const std::vector<UniformGrid1D> grids = {UniformGrid1D(Interval1D(-6.9, 9.2), 20000),
                                              UniformGrid1D(Interval1D(-8.0, 11.0), 997),
                                              UniformGrid1D(Interval1D(1.0, 2.0), 3)};
    for (const UniformGrid1D& grid : grids) {
        for (const double earlierQuery : {-10.0, 4.0}) {
            PartitionedSpline1DOnConsecutiveSortedGrid<double> byCalls(function(breakPoints, values));
            PartitionedSpline1DOnConsecutiveSortedGrid<double> bySample(function(breakPoints, values));
            // Both continue from the interval that an earlier query reached.
            byCalls(earlierQuery);
            bySample(earlierQuery);
            const std::vector<double> samples = bySample.sample(grid);
            ASSERT_EQ(samples.size(), static_cast<std::size_t>(grid.size()));
            for (std::int32_t i = 0; i < grid.size(); ++i) {
                const double x = grid[static_cast<std::uint64_t>(i)];
                ASSERT_EQ(numerics_test::bitsOf(samples[static_cast<std::size_t>(i)]), numerics_test::bitsOf(byCalls(x))) << "x " << x;
            }
            // Where the sampling left off is where the calls left off.
            EXPECT_EQ(numerics_test::bitsOf(bySample(earlierQuery)), numerics_test::bitsOf(byCalls(earlierQuery)));
        }
    }
    // A grid point exactly on the last break point takes its value.
    PartitionedSpline1DOnConsecutiveSortedGrid<double> f(function({0, 1, 3}, {0, 10, 30}));
    EXPECT_EQ(f.sample(UniformGrid1D(Interval1D(2.0, 4.0), 1)), std::vector<double>{30.0});
}

TEST(PartitionedFunction1DDeathTest, BreakPointsMustIncreaseStrictly)
{
    EXPECT_TRUE(isVectorIncreasing({1}));
    EXPECT_FALSE(isVectorIncreasing({0, 2, 1}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(isVectorIncreasing({0, nan, 1}));
    EXPECT_FALSE(isVectorIncreasing({nan, 1}));
    EXPECT_CONTRACT_DEATH(function({0, 1, 1}, {0, 1, 2}), "Require:  isVectorIncreasing\\(m_grid\\)");
    EXPECT_CONTRACT_DEATH(PartitionedSpline1DOnConsecutiveSortedGrid<double>(function({0}, {1})),
        "Require:  m_grid\\.size\\(\\) > 1");
}
