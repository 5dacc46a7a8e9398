#include "numerics/mathematics/Gaussians.h"
#include "diagnostics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <boost/math/special_functions/erf.hpp>

#include <cmath>
#include <numeric>
#include <vector>

namespace {

using numerics::Gaussian1D;
using numerics::Gaussian2D;
using numerics::Interval1D;
using numerics::RadialGaussian2D;
using numerics::UniformGrid1D;

TEST(Gaussian1D, ProbabilityOfIntervals)
{
    const Gaussian1D unit(1.0);
    EXPECT_EQ(unit.scale(), std::sqrt(2.0));
    EXPECT_NEAR(unit.probability(-1.0, 1.0), 0.6827, 5e-5);
    EXPECT_DOUBLE_EQ(unit.probability(-1.0, 1.0), boost::math::erf(1.0 / std::sqrt(2.0)));
    EXPECT_DOUBLE_EQ(unit.probability(1.0, -1.0), -unit.probability(-1.0, 1.0));
    EXPECT_DOUBLE_EQ(unit.probability(Interval1D(-1.0, 1.0)) + unit.probabilityOutside(Interval1D(-1.0, 1.0)), 1.0);

    // Variance 4: two sigma is 4 mm.
    const Gaussian1D wide(4.0);
    EXPECT_DOUBLE_EQ(wide.probability(-4.0, 4.0), boost::math::erf(std::sqrt(2.0)));
}

TEST(Gaussian1D, ResidualComplementIntervalHoldsAllButTheResidual)
{
    const Gaussian1D unit(1.0);
    const Interval1D oneSigma = unit.residualComplementInterval(0.3173);
    EXPECT_NEAR(oneSigma.min(), -1.0, 1e-4);
    EXPECT_NEAR(oneSigma.max(), 1.0, 1e-4);

    const Gaussian1D g(2.5);
    for (double residual : {1e-6, 0.01, 0.5, 0.99}) {
        EXPECT_NEAR(g.probabilityOutside(g.residualComplementInterval(residual)), residual, 1e-12) << residual;
    }
}

TEST(Gaussian1D, CellProbabilitiesFollowTheCellEdges)
{
    const Gaussian1D g(1.5);
    // Centred on 0 and wide against sigma: the values sum to nearly 1 and are symmetric.
    const UniformGrid1D centred(-10.0, 0.5, 41);
    const auto cells = g.cellProbabilities(centred);
    ASSERT_EQ(cells.values().size(), 41u);
    EXPECT_EQ(cells.grid().spacing(), 0.5);
    EXPECT_NEAR(std::accumulate(cells.values().begin(), cells.values().end(), 0.0), 1.0, 1e-12);
    EXPECT_NEAR(cells.values()[20], g.probability(-0.25, 0.25), 1e-15);
    EXPECT_NEAR(cells.values()[17], cells.values()[23], 1e-15);

    // Off centre: each value is its own cell's probability and the sum is the grid range's.
    const UniformGrid1D offCentre(Interval1D(0.3, 2.8), 5);
    const auto right = g.cellProbabilities(offCentre);
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(right.values()[static_cast<std::size_t>(i)], g.probability(0.3 + 0.5 * i, 0.8 + 0.5 * i), 1e-15)
            << "cell " << i;
    }
    EXPECT_NEAR(std::accumulate(right.values().begin(), right.values().end(), 0.0), g.probability(0.3, 2.8), 1e-15);

    // Into a reused buffer, longer than the grid: the same values, the buffer cut to the grid.
    std::vector<double> buffer(100, -1.0);
    g.cellProbabilities(offCentre, buffer);
    EXPECT_EQ(buffer, right.values());
}

// Only some cells worked out: the same bits there, the edges before them still accumulated one by
// one, 0 elsewhere.
TEST(Gaussian1D, CellProbabilitiesOfSomeCells)
{
    const Gaussian1D g(2.3);
    const UniformGrid1D grid(-7.3, 0.01 * 130, 13);
    const std::vector<double> all = g.cellProbabilities(grid).values();
    struct Range {
        std::size_t first, last;
    };
    for (const Range& r : {Range{0, 12}, Range{3, 9}, Range{5, 5}, Range{0, 0}, Range{12, 12}}) {
        std::vector<double> some(3, -1.0);
        g.cellProbabilities(grid, r.first, r.last, some);
        ASSERT_EQ(some.size(), all.size());
        for (std::size_t i = 0; i < all.size(); ++i)
            EXPECT_EQ(some[i], i >= r.first && i <= r.last ? all[i] : 0.0) << r.first << " to " << r.last << ": " << i;
    }
}

TEST(Gaussian1D, CellEdgesAccumulateBySpacing)
{
    // Results must be reproducible bit for bit: each edge is the previous one plus the spacing,
    // which on this grid differs in its last bits from min + (i + 1) * spacing in many cells.
    const Gaussian1D g(9.0);
    const UniformGrid1D grid(-9.0, 0.01, 1800);
    const auto cells = g.cellProbabilities(grid);
    ASSERT_EQ(cells.values().size(), 1800u);
    double edge = grid.interval().min();
    double cdf = 0.5 + g.probability(0.0, edge);
    int differingFromMultiplied = 0;
    for (std::size_t i = 0; i < 1800; ++i) {
        const double previous = cdf;
        edge += grid.spacing();
        cdf = 0.5 + g.probability(0.0, edge);
        ASSERT_EQ(cells.values()[i], cdf - previous) << "cell " << i;
        const double multiplied = grid.interval().min() + static_cast<double>(i + 1) * grid.spacing();
        const double previousMultiplied = grid.interval().min() + static_cast<double>(i) * grid.spacing();
        if (cells.values()[i] != (0.5 + g.probability(0.0, multiplied)) - (0.5 + g.probability(0.0, previousMultiplied)))
            ++differingFromMultiplied;
    }
    EXPECT_GT(differingFromMultiplied, 0) << "the grid does not tell the two forms apart";
}

TEST(Gaussian2D, RectangleIsTheProductOfItsAxes)
{
    const Gaussian2D g(1.0, 4.0);
    EXPECT_EQ(g.x().sigmaSquared(), 1.0);
    EXPECT_EQ(g.y().sigmaSquared(), 4.0);
    EXPECT_DOUBLE_EQ(g.probability(-1, 1, -2, 2), g.x().probability(-1, 1) * g.y().probability(-2, 2));
    EXPECT_DOUBLE_EQ(g.probabilityOutside(Interval1D(-1, 1), Interval1D(-2, 2)), 1.0 - g.probability(-1, 1, -2, 2));

    // The residual 0.19 leaves 0.1 outside on each axis, so the rectangle holds 0.81.
    const auto intervals = g.residualComplementInterval(0.19);
    EXPECT_NEAR(g.x().probabilityOutside(intervals.first), 0.1, 1e-12);
    EXPECT_NEAR(g.y().probabilityOutside(intervals.second), 0.1, 1e-12);
    EXPECT_NEAR(g.probability(intervals.first, intervals.second), 0.81, 1e-12);
    EXPECT_NEAR(intervals.second.max(), 2.0 * intervals.first.max(), 1e-12);
}

TEST(RadialGaussian2D, ProbabilityInsideAndOutsideARadius)
{
    const RadialGaussian2D g(1.0);
    EXPECT_EQ(g.sigmaSquared(), 1.0);
    EXPECT_EQ(g.probabilityInsideRadius(0.0), 0.0);
    EXPECT_DOUBLE_EQ(g.probabilityOutsideRadius(std::sqrt(2.0)), std::exp(-1.0));
    EXPECT_DOUBLE_EQ(RadialGaussian2D(2.0).probabilityInsideRadius(2.0), 1.0 - std::exp(-1.0));
}

TEST(GaussiansDeathTest, ResidualOutsideTheOpenUnitIntervalIsAContractViolation)
{
    const Gaussian1D g(1.0);
    EXPECT_CONTRACT_DEATH(g.residualComplementInterval(0.0), "Require:  residual > 0 && residual <= 1\\.");
    // A residual of exactly 1 passes the residual's own check but leaves an empty interval.
    EXPECT_CONTRACT_DEATH(g.residualComplementInterval(1.0), "Require:  m_min < m_max");
    EXPECT_CONTRACT_DEATH(Gaussian2D(1.0, 1.0).residualComplementInterval(1.5),
        "Require:  residual > 0 && residual <= 1\\.");
}

}  // namespace
