#include "numerics/mathematics/LibraryErf.h"

#include <boost/math/tools/big_constant.hpp>
#include <boost/math/tools/rational.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace numerics {

namespace {

using boost::math::tools::evaluate_polynomial;

// On [1e-10, 0.5): erf(z) / z, of z squared.
long double ratioBelowHalf(long double x)
{
    static const long double Y = 1.044948577880859375f;
    static const long double P[] = {
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.0834305892146531832907),
        BOOST_MATH_BIG_CONSTANT(long double, 53, -0.338165134459360935041),
        BOOST_MATH_BIG_CONSTANT(long double, 53, -0.0509990735146777432841),
        BOOST_MATH_BIG_CONSTANT(long double, 53, -0.00772758345802133288487),
        BOOST_MATH_BIG_CONSTANT(long double, 53, -0.000322780120964605683831),
    };
    static const long double Q[] = {
        BOOST_MATH_BIG_CONSTANT(long double, 53, 1.0),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.455004033050794024546),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.0875222600142252549554),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.00858571925074406212772),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.000370900071787748000569),
    };
    return Y + evaluate_polynomial(P, x) / evaluate_polynomial(Q, x);
}

// On [0.5, 1.5): erfc(z) z exp(z^2), of z - 0.5.
long double tailFromHalf(long double x)
{
    static const long double Y = 0.405935764312744140625f;
    static const long double P[] = {
        BOOST_MATH_BIG_CONSTANT(long double, 53, -0.098090592216281240205),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.178114665841120341155),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.191003695796775433986),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.0888900368967884466578),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.0195049001251218801359),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.00180424538297014223957),
    };
    static const long double Q[] = {
        BOOST_MATH_BIG_CONSTANT(long double, 53, 1.0),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 1.84759070983002217845),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 1.42628004845511324508),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.578052804889902404909),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.12385097467900864233),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.0113385233577001411017),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.337511472483094676155e-5),
    };
    return Y + evaluate_polynomial(P, x) / evaluate_polynomial(Q, x);
}

// On [1.5, 2.5): the same, of z - 1.5.
long double tailFromOneAndAHalf(long double x)
{
    static const long double Y = 0.50672817230224609375f;
    static const long double P[] = {
        BOOST_MATH_BIG_CONSTANT(long double, 53, -0.0243500476207698441272),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.0386540375035707201728),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.04394818964209516296),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.0175679436311802092299),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.00323962406290842133584),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.000235839115596880717416),
    };
    static const long double Q[] = {
        BOOST_MATH_BIG_CONSTANT(long double, 53, 1.0),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 1.53991494948552447182),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.982403709157920235114),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.325732924782444448493),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.0563921837420478160373),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.00410369723978904575884),
    };
    return Y + evaluate_polynomial(P, x) / evaluate_polynomial(Q, x);
}

// On [2.5, 4.5): the same, of z - 3.5.
long double tailFromTwoAndAHalf(long double x)
{
    static const long double Y = 0.5405750274658203125f;
    static const long double P[] = {
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.00295276716530971662634),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.0137384425896355332126),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.00840807615555585383007),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.00212825620914618649141),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.000250269961544794627958),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.113212406648847561139e-4),
    };
    static const long double Q[] = {
        BOOST_MATH_BIG_CONSTANT(long double, 53, 1.0),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 1.04217814166938418171),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.442597659481563127003),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.0958492726301061423444),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.0105982906484876531489),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.000479411269521714493907),
    };
    return Y + evaluate_polynomial(P, x) / evaluate_polynomial(Q, x);
}

// On [4.5, 5.8): the same, of 1 / z.
long double tailFromFourAndAHalf(long double x)
{
    static const long double Y = 0.5579090118408203125f;
    static const long double P[] = {
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.00628057170626964891937),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 0.0175389834052493308818),
        BOOST_MATH_BIG_CONSTANT(long double, 53, -0.212652252872804219852),
        BOOST_MATH_BIG_CONSTANT(long double, 53, -0.687717681153649930619),
        BOOST_MATH_BIG_CONSTANT(long double, 53, -2.5518551727311523996),
        BOOST_MATH_BIG_CONSTANT(long double, 53, -3.22729451764143718517),
        BOOST_MATH_BIG_CONSTANT(long double, 53, -2.8175401114513378771),
    };
    static const long double Q[] = {
        BOOST_MATH_BIG_CONSTANT(long double, 53, 1.0),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 2.79257750980575282228),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 11.0567237927800161565),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 15.930646027911794143),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 22.9367376522880577224),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 13.5064170191802889145),
        BOOST_MATH_BIG_CONSTANT(long double, 53, 5.48409182238641741584),
    };
    return Y + evaluate_polynomial(P, x) / evaluate_polynomial(Q, x);
}

// x^2 as the two exponentials take it: the square rounded and its rounding error, worked out from
// the split of x into its high 26 significant bits (x is at least 1.5, so normal) and the rest.
long double expOfMinusSquare(double x)
{
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= ~((std::uint64_t{1} << 27) - 1);
    double high;
    std::memcpy(&high, &bits, sizeof high);
    const long double z = x;
    const long double hi = high;
    const long double lo = z - hi;
    const long double sq = z * z;
    const long double errorOfSquare = ((hi * hi - sq) + 2 * hi * lo) + lo * lo;
    return std::exp(-sq) * std::exp(-errorOfSquare);
}

}  // namespace

double libraryErf(double x)
{
    // A NaN comes back quiet, its sign and payload kept, as from the library's long double.
    if (std::isnan(x))
        return x + x;
    const long double z = x;
    if (z < 0)
        return -libraryErf(-x);
    // Below 0.5 erf itself; from there to 5.8 1 - erfc; beyond, 1.
    long double result = 0;
    bool complement = true;
    if (z < 0.5) {
        complement = false;
        if (z < 1e-10) {
            static const long double c =
                BOOST_MATH_BIG_CONSTANT(long double, 53, 0.003379167095512573896158903121545171688);
            result = z == 0 ? 0 : static_cast<long double>(z * 1.125f + z * c);
        } else {
            result = z * ratioBelowHalf(z * z);
        }
    } else if (z < 5.8f) {
        if (z < 1.5f)
            result = tailFromHalf(z - 0.5) * (std::exp(-z * z) / z);
        else if (z < 2.5f)
            result = tailFromOneAndAHalf(z - 1.5) * (expOfMinusSquare(x) / z);
        else if (z < 4.5f)
            result = tailFromTwoAndAHalf(z - 3.5) * (expOfMinusSquare(x) / z);
        else
            result = tailFromFourAndAHalf(1 / z) * (expOfMinusSquare(x) / z);
    }
    if (complement)
        result = 1 - result;
    return static_cast<double>(result);
}

}  // namespace numerics
