#include "numerics/mathematics/LibraryErf.h"
#include "numerics/tests/Bits.h"

#include <gtest/gtest.h>

#include <boost/math/special_functions/erf.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

namespace {

using numerics_test::bitsOf;
using numerics_test::fromBits;

// Whether libraryErf gives boost::math::erf's bits at x; the first argument that differs is named
// with both results in hexadecimal.
::testing::AssertionResult sameAsBoost(double x)
{
    const double expected = boost::math::erf(x);
    const double actual = numerics::libraryErf(x);
    if (bitsOf(expected) == bitsOf(actual))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hexfloat << "at " << x << ": boost " << expected << ", libraryErf "
                                         << actual;
}

// Every interval of the library's algorithm begins or ends at one of these (5.8 is its float
// constant); around each, both signs, 64 doubles either side.
TEST(LibraryErf, SameBitsAsBoostAroundEveryIntervalEnd)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double ends[] = {0.0,
                           1e-10,
                           0.5,
                           1.5,
                           2.5,
                           4.5,
                           static_cast<double>(5.8f),
                           28.0,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::max(),
                           inf};
    for (const double end : ends) {
        double below = end;
        double above = end;
        for (int step = 0; step <= 64; ++step) {
            for (const double x : {below, above, -below, -above})
                ASSERT_TRUE(sameAsBoost(x));
            below = std::nextafter(below, -inf);
            above = std::nextafter(above, inf);
        }
    }
    EXPECT_EQ(bitsOf(0.0), bitsOf(numerics::libraryErf(-0.0)));
    EXPECT_TRUE(std::isnan(numerics::libraryErf(std::numeric_limits<double>::quiet_NaN())));
}

// Arguments spread over the intervals where erf is worked out (the deposit's lie within about
// 2.2 of 0), and random bit patterns: every double's sign, exponent and significand, NaNs too.
TEST(LibraryErf, SameBitsAsBoostOnRandomArguments)
{
    std::mt19937_64 random(20240531);
    std::uniform_real_distribution<double> spread(-6.5, 6.5);
    for (int n = 0; n < 1000000; ++n)
        ASSERT_TRUE(sameAsBoost(spread(random)));
    for (int n = 0; n < 200000; ++n)
        ASSERT_TRUE(sameAsBoost(fromBits(random())));
}

}  // namespace
