/*
 * Fills the shared erf table and evaluates the closed-form approximation. Every table-mode
 * construction rewrites the whole shared table, and the global tabulatedErf is one such
 * construction. Approximation mode never touches the table.
 */
#include "numerics/mathematics/FastErf.h"

#include <boost/math/special_functions/erf.hpp>

namespace numerics {

std::array<double, FastErf::TABLE_SIZE> FastErf::s_table{};

// Defined after the table in this translation unit, so the table exists when it is filled.
const FastErf tabulatedErf(FastErf::TABLE_MODE);

FastErf::FastErf(int mode) : m_mode(mode)
{
    if (m_mode == TABLE_MODE) {
        fillTable();
    }
}

void FastErf::fillTable()
{
    for (std::size_t i = 0; i < TABLE_SIZE; ++i) {
        // Entry i holds erf(4 i / 140000), so entries are 1/35000 apart; entry 35000 is erf(1).
        s_table[i] = boost::math::erf(TABLE_RANGE * static_cast<double>(i) / static_cast<double>(TABLE_SIZE));
    }
}

double FastErf::approximation(double x)
{
    const double m = std::fabs(x);
    const double t = 1.0 / (1.0 + 0.5 * m);
    const double p =
        t * (1.00002368 +
             t * (0.37409196 +
                  t * (0.09678418 +
                       t * (-0.18628806 +
                            t * (0.27886807 + t * (-1.13520398 + t * (1.48851587 + t * (-0.82215223 + t * 0.17087277))))))));
    // With t = 1 / (1 + |x| / 2), the product t * c approximates erfc(|x|).
    const double c = std::exp(-m * m - 1.26551223 + p);
    // For negative x the reflection erfc(x) = 2 - erfc(|x|) applies, so the result keeps the sign
    // of x.
    const double erfc = x >= 0.0 ? t * c : 2.0 - t * c;
    return 1.0 - erfc;
}

}  // namespace numerics
