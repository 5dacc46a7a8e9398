/*
 * Checks the tabulated erf and the FastErf modes against boost::math::erf: the table's entry
 * points, its ends and sign, non-finite and huge arguments, the approximation mode's accuracy and
 * oddness, the zero result of any other mode, and that a further table-mode instance leaves
 * earlier lookups unchanged. The tests take the table as entries at 4k/140000 for k below 140,000.
 * Each argument is answered by its nearest entry, with ±1 past the last one.
 */
#include "numerics/mathematics/FastErf.h"

#include <gtest/gtest.h>

#include <boost/math/special_functions/erf.hpp>

#include <cmath>
#include <limits>

namespace {

using numerics::FastErf;
using numerics::tabulatedErf;

// Half a table step times the largest slope of erf (2 / sqrt(pi) at 0).
constexpr double kNearestEntryError = 0.5 * 4.0 / 140000.0 * 1.1283791670955126;

// 3.99998 × 35000 is 139999.3 and rounds to the last entry, 139999. 3.99999 gives 139999.65 and
// rounds to 140,000, one past the table, which must read as 1.0. Negative arguments mirror
// positive ones.
TEST(FastErf, TableEdgesAndSign)
{
    struct Case {
        double x;
        double expected;
    };
    const Case cases[] = {
        {0.0, 0.0},
        {4.0, 1.0},
        {-10.0, -1.0},
        {3.99998, boost::math::erf(4.0 * 139999 / 140000.0)},  // last entry
        {3.99999, 1.0},                                         // index 140,000
        {-3.99998, -boost::math::erf(4.0 * 139999 / 140000.0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tabulatedErf(c.x), c.expected) << "x = " << c.x;
        // The inner loops' direct lookup is the table mode itself.
        EXPECT_EQ(FastErf::tableLookup(c.x), c.expected) << "x = " << c.x;
    }
}

// Infinities, 1e300 and the largest double overflow any index computed from them, so they must
// give ±1 by sign. NaN must come back as NaN.
TEST(FastErf, NonFiniteAndHugeArgumentsNeverIndexOutsideTheTable)
{
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(tabulatedErf(inf), 1.0);
    EXPECT_EQ(tabulatedErf(-inf), -1.0);
    EXPECT_EQ(tabulatedErf(1e300), 1.0);
    EXPECT_EQ(tabulatedErf(-1e300), -1.0);
    EXPECT_EQ(tabulatedErf(std::numeric_limits<double>::max()), 1.0);
    EXPECT_TRUE(std::isnan(tabulatedErf(std::numeric_limits<double>::quiet_NaN())));
}

// At every seventh entry point, and at the last one, the lookup must return boost's erf bit for
// bit. So each entry is erf at exactly 4k/140000.
TEST(FastErf, EntryPointsReturnTheirEntryExactly)
{
    for (int k = 0; k < 140000; k += 7) {
        const double x = 4.0 * k / 140000.0;
        ASSERT_EQ(tabulatedErf(x), boost::math::erf(x)) << "k = " << k;
    }
    const double last = 4.0 * 139999 / 140000.0;
    EXPECT_EQ(tabulatedErf(last), boost::math::erf(last));
}

TEST(FastErf, TableAgreesWithBoostOverItsRange)
{
    double worst = 0.0;
    for (int i = 0; i < 400000; ++i) {
        // The 0.37 offset keeps every argument off the entry points, so each lookup carries a real
        // nearest-entry error.
        const double x = 4.0 * (i + 0.37) / 400000.0;  // off the entry points
        worst = std::max(worst, std::fabs(tabulatedErf(x) - boost::math::erf(x)));
        worst = std::max(worst, std::fabs(tabulatedErf(-x) + boost::math::erf(x)));
    }
    EXPECT_LE(worst, kNearestEntryError);
    // The lower bound fails if erf were worked out exactly instead of looked up.
    EXPECT_GT(worst, 0.5 * kNearestEntryError);  // it is a lookup, not a recomputation
}

TEST(FastErf, ApproximationModeIsOddAndClose)
{
    const FastErf approximation(FastErf::APPROXIMATION_MODE);
    for (double x : {0.0, 0.1, 0.5, 1.0, 2.0, 3.5, 6.0}) {
        EXPECT_NEAR(approximation(x), boost::math::erf(x), 2e-7) << "x = " << x;
        if (x > 0.0) {  // -0.0 takes the branch of +0.0
            EXPECT_NEAR(approximation(-x), -approximation(x), 1e-15) << "x = " << x;
        }
    }
}

// Any mode other than the two named ones gives 0 for every argument.
TEST(FastErf, OtherModesGiveZero)
{
    for (int mode : {0, 3, -2}) {
        const FastErf off(mode);
        for (double x : {-3.0, 0.0, 0.7, 100.0}) {
            EXPECT_EQ(off(x), 0.0) << "mode " << mode << ", x = " << x;
        }
    }
}

// The free function and a new table instance must agree with a value read before that instance was
// built.
TEST(FastErf, SecondTableInstanceRefillsTheSameValues)
{
    const double before = tabulatedErf(1.2345);
    const FastErf another(FastErf::TABLE_MODE);
    EXPECT_EQ(another(1.2345), before);
    EXPECT_EQ(tabulatedErf(1.2345), before);
}

}  // namespace
