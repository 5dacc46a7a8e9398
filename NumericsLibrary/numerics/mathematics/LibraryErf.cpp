#include "numerics/mathematics/LibraryErf.h"

#include <boost/math/tools/big_constant.hpp>
#include <boost/math/tools/rational.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace numerics {

namespace {

// The library's constants of its 53-bit erf, converted to long double as it converts them.
#define ERF_CONSTANT(x) BOOST_MATH_BIG_CONSTANT(long double, 53, x)

constexpr long double TINY_C = ERF_CONSTANT(0.003379167095512573896158903121545171688);

// Its rational approximations, interval by interval of z = |x|.
// [1e-10, 0.5): erf(z) / z, of z^2: Y 1.044948577880859375f plus P / Q.
constexpr long double BELOW_HALF_P[] = {
    ERF_CONSTANT(0.0834305892146531832907), ERF_CONSTANT(-0.338165134459360935041),
    ERF_CONSTANT(-0.0509990735146777432841), ERF_CONSTANT(-0.00772758345802133288487),
    ERF_CONSTANT(-0.000322780120964605683831),
};
constexpr long double BELOW_HALF_Q[] = {
    ERF_CONSTANT(1.0), ERF_CONSTANT(0.455004033050794024546), ERF_CONSTANT(0.0875222600142252549554),
    ERF_CONSTANT(0.00858571925074406212772), ERF_CONSTANT(0.000370900071787748000569),
};

// [0.5, 1.5): erfc(z) z exp(z^2), of z - 0.5: Y 0.405935764312744140625f plus P / Q.
constexpr long double FROM_HALF_P[] = {
    ERF_CONSTANT(-0.098090592216281240205), ERF_CONSTANT(0.178114665841120341155),
    ERF_CONSTANT(0.191003695796775433986), ERF_CONSTANT(0.0888900368967884466578),
    ERF_CONSTANT(0.0195049001251218801359), ERF_CONSTANT(0.00180424538297014223957),
};
constexpr long double FROM_HALF_Q[] = {
    ERF_CONSTANT(1.0), ERF_CONSTANT(1.84759070983002217845), ERF_CONSTANT(1.42628004845511324508),
    ERF_CONSTANT(0.578052804889902404909), ERF_CONSTANT(0.12385097467900864233),
    ERF_CONSTANT(0.0113385233577001411017), ERF_CONSTANT(0.337511472483094676155e-5),
};

// [1.5, 2.5): the same, of z - 1.5: Y 0.50672817230224609375f plus P / Q.
constexpr long double FROM_ONE_AND_A_HALF_P[] = {
    ERF_CONSTANT(-0.0243500476207698441272), ERF_CONSTANT(0.0386540375035707201728),
    ERF_CONSTANT(0.04394818964209516296), ERF_CONSTANT(0.0175679436311802092299),
    ERF_CONSTANT(0.00323962406290842133584), ERF_CONSTANT(0.000235839115596880717416),
};
constexpr long double FROM_ONE_AND_A_HALF_Q[] = {
    ERF_CONSTANT(1.0), ERF_CONSTANT(1.53991494948552447182), ERF_CONSTANT(0.982403709157920235114),
    ERF_CONSTANT(0.325732924782444448493), ERF_CONSTANT(0.0563921837420478160373),
    ERF_CONSTANT(0.00410369723978904575884),
};

// [2.5, 4.5): the same, of z - 3.5: Y 0.5405750274658203125f plus P / Q.
constexpr long double FROM_TWO_AND_A_HALF_P[] = {
    ERF_CONSTANT(0.00295276716530971662634), ERF_CONSTANT(0.0137384425896355332126),
    ERF_CONSTANT(0.00840807615555585383007), ERF_CONSTANT(0.00212825620914618649141),
    ERF_CONSTANT(0.000250269961544794627958), ERF_CONSTANT(0.113212406648847561139e-4),
};
constexpr long double FROM_TWO_AND_A_HALF_Q[] = {
    ERF_CONSTANT(1.0), ERF_CONSTANT(1.04217814166938418171), ERF_CONSTANT(0.442597659481563127003),
    ERF_CONSTANT(0.0958492726301061423444), ERF_CONSTANT(0.0105982906484876531489),
    ERF_CONSTANT(0.000479411269521714493907),
};

// [4.5, 5.8): the same, of 1 / z: Y 0.5579090118408203125f plus P / Q.
constexpr long double FROM_FOUR_AND_A_HALF_P[] = {
    ERF_CONSTANT(0.00628057170626964891937), ERF_CONSTANT(0.0175389834052493308818),
    ERF_CONSTANT(-0.212652252872804219852), ERF_CONSTANT(-0.687717681153649930619),
    ERF_CONSTANT(-2.5518551727311523996), ERF_CONSTANT(-3.22729451764143718517), ERF_CONSTANT(-2.8175401114513378771),
};
constexpr long double FROM_FOUR_AND_A_HALF_Q[] = {
    ERF_CONSTANT(1.0), ERF_CONSTANT(2.79257750980575282228), ERF_CONSTANT(11.0567237927800161565),
    ERF_CONSTANT(15.930646027911794143), ERF_CONSTANT(22.9367376522880577224), ERF_CONSTANT(13.5064170191802889145),
    ERF_CONSTANT(5.48409182238641741584),
};

#undef ERF_CONSTANT

template <std::size_t N, std::size_t M>
long double rational(long double y, const long double (&p)[N], const long double (&q)[M], long double t)
{
    return y + boost::math::tools::evaluate_polynomial(p, t) / boost::math::tools::evaluate_polynomial(q, t);
}

// exp(-x^2) as the product of the exponentials of the rounded square and of its rounding error,
// worked out from the split of x into its high 26 significant bits (x is at least 1.5, so normal)
// and the rest.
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
    if (z < 0.5) {
        if (z < 1e-10)
            return z == 0 ? 0.0 : static_cast<double>(static_cast<long double>(z * 1.125f + z * TINY_C));
        return static_cast<double>(z * rational(1.044948577880859375f, BELOW_HALF_P, BELOW_HALF_Q, z * z));
    }
    long double complement = 0;
    if (z < 1.5f)
        complement = rational(0.405935764312744140625f, FROM_HALF_P, FROM_HALF_Q, z - 0.5) * (std::exp(-z * z) / z);
    else if (z < 2.5f)
        complement = rational(0.50672817230224609375f, FROM_ONE_AND_A_HALF_P, FROM_ONE_AND_A_HALF_Q, z - 1.5) *
                     (expOfMinusSquare(x) / z);
    else if (z < 4.5f)
        complement = rational(0.5405750274658203125f, FROM_TWO_AND_A_HALF_P, FROM_TWO_AND_A_HALF_Q, z - 3.5) *
                     (expOfMinusSquare(x) / z);
    else if (z < 5.8f)
        complement = rational(0.5579090118408203125f, FROM_FOUR_AND_A_HALF_P, FROM_FOUR_AND_A_HALF_Q, 1 / z) *
                     (expOfMinusSquare(x) / z);
    return static_cast<double>(1 - complement);
}

}  // namespace numerics
