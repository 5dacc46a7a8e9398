#pragma once
// boost::math::erf of a double, bit for bit, at three quarters of its cost.
//
// For a double, boost::math::erf runs its 53-bit algorithm in long double (x87) arithmetic: a
// rational approximation per interval of |x| and, from 1.5 on, exp(-x^2) as the product of two
// exponentials of an exact split of x^2 (the high part of x keeps 26 significant bits), then rounds
// to double. libraryErf takes the same steps with the same constants, the library's own polynomial
// evaluation and the same exponential, so every result has the same bits; only the split is made
// by masking the double's low significand bits where the library calls frexp, ldexp and floor, the
// floor switching the x87 rounding mode twice. Those calls took a quarter of its time. A test
// holds it to boost::math::erf bit for bit, so a Boost whose erf changes fails it.

namespace numerics {

double libraryErf(double x);

}  // namespace numerics
