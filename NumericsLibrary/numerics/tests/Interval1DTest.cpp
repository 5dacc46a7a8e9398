/*
 * Tests Interval1D's tolerant membership, intersection, printing and its min < max contract. It
 * tests Interval3D, which may be flat along axes but not a point. It also tests UniformGrid1D,
 * whose points sit at cell centres and whose cellIndex clamps every argument. An empty grid or one
 * with negative spacing fails through the interval check of its own range.
 */
#include "numerics/geometry/Interval1D.h"
#include "numerics/geometry/Interval3D.h"
#include "numerics/geometry/UniformGrid1D.h"
#include "diagnostics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <stdexcept>

using namespace numerics;

// The membership tolerance lies between 5e-11 and 2e-10 at each end, and NaN compares outside.
TEST(Interval1D, MembershipWidensBothEndsByTolerance)
{
    const Interval1D unit(0, 1);
    EXPECT_TRUE(unit.isInside(1 + 5e-11));
    EXPECT_TRUE(unit.isInside(-5e-11));
    EXPECT_FALSE(unit.isInside(1 + 2e-10));
    EXPECT_FALSE(unit.isInside(-2e-10));
    EXPECT_FALSE(unit.isInside(std::numeric_limits<double>::quiet_NaN()));
}

// Touching intervals share only one point, which an Interval1D (min < max) cannot hold, so the
// result is empty.
TEST(Interval1D, IntersectionIsEmptyForTouchingOrDisjointIntervals)
{
    const auto overlap = intersection(Interval1D(0, 2), Interval1D(1, 3));
    ASSERT_TRUE(overlap);
    EXPECT_EQ(*overlap, Interval1D(1, 2));
    EXPECT_FALSE(intersection(Interval1D(0, 1), Interval1D(1, 2)));
    EXPECT_FALSE(intersection(Interval1D(0, 1), Interval1D(2, 3)));
}

TEST(Interval1D, PrintsWithoutBlanks)
{
    std::ostringstream out;
    out << Interval1D(0.5, 2);
    EXPECT_EQ(out.str(), "[0.5,2]");
}

TEST(Interval1DDeathTest, RefusesPointAndReversedIntervals)
{
    EXPECT_CONTRACT_DEATH(Interval1D(1, 1), "Require:  m_min < m_max");
    EXPECT_CONTRACT_DEATH(Interval1D(2, 1), "Require:  m_min < m_max");
}

// The tolerance applies per axis: 5e-11 off a zero-width axis is inside, 2e-10 is not. Ends 5e-10
// apart are taken as equal, so that box counts as a point.
TEST(Interval3D, MayBeFlatButNotAPoint)
{
    const Interval3D flat(Point3D(0, 0, 0), Point3D(1, 0, 0));
    EXPECT_TRUE(flat.isInside(Point3D(0.5, 5e-11, -5e-11)));
    EXPECT_FALSE(flat.isInside(Point3D(0.5, 2e-10, 0)));
    EXPECT_CONTRACT_DEATH(Interval3D(Point3D(0, 0, 0), Point3D(5e-10, 0, 0)), "Require:  !\\(m_min == m_max\\)");
    EXPECT_CONTRACT_DEATH(Interval3D(Point3D(1, 0, 0), Point3D(0, 1, 1)),
        "Require:  m_min\\[0\\] <= m_max\\[0\\] && m_min\\[1\\] <= m_max\\[1\\] && m_min\\[2\\] <= m_max\\[2\\]");
}

// With first point 0, spacing 1 and 3 points, the range reaches half a spacing past each end,
// giving [-0.5, 2.5]. From [0, 10] with 4 cells the spacing is 10 / 4 = 2.5, and the centres are
// 1.25 + 2.5i.
TEST(UniformGrid1D, PointsLieAtCellCentres)
{
    const UniformGrid1D grid(0, 1, 3);
    EXPECT_EQ(grid.interval(), Interval1D(-0.5, 2.5));
    EXPECT_EQ(grid.size(), 3);
    EXPECT_DOUBLE_EQ(grid.first(), 0);
    EXPECT_DOUBLE_EQ(grid[1], 1);
    EXPECT_DOUBLE_EQ(grid.last(), 2);
    EXPECT_DOUBLE_EQ(grid.at(2), 2);
    EXPECT_THROW(grid.at(3), std::out_of_range);

    const UniformGrid1D fromInterval(Interval1D(0, 10), 4);
    EXPECT_DOUBLE_EQ(fromInterval.spacing(), 2.5);
    const double expected[] = {1.25, 3.75, 6.25, 8.75};
    for (int i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ(fromInterval[i], expected[i]) << i;
}

// Cell edges fall at 0.5 and 1.5: 0.49 is cell 0 and 0.5 starts cell 1. Out-of-range and infinite
// arguments clamp to the end cells, and NaN goes to cell 0.
TEST(UniformGrid1D, CellIndexClampsEveryArgument)
{
    const UniformGrid1D grid(0, 1, 3);
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double x;
        int cell;
    } cases[] = {{-7, 0},  {0.49, 0}, {0.5, 1}, {2.5, 2}, {100, 2}, {1e300, 2}, {-1e300, 0},
                 {inf, 2}, {-inf, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const auto& c : cases)
        EXPECT_EQ(grid.cellIndex(c.x), c.cell) << c.x;
}

// Size 0 from 5 gives the range [4.5, 4.5], and spacing -1 reverses it, so both fail min < max.
TEST(UniformGrid1DDeathTest, EmptyGridFailsItsIntervalCheck)
{
    EXPECT_CONTRACT_DEATH(UniformGrid1D(5, 1, 0), "Require:  m_min < m_max");
    EXPECT_CONTRACT_DEATH(UniformGrid1D(5, -1, 3), "Require:  m_min < m_max");
}
