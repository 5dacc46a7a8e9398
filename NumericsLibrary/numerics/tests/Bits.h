#pragma once
// A double as its bit pattern and back, so that tests compare results bit for bit: comparing the
// doubles would let -0 pass for +0 and fail a NaN even against the same NaN.
#include <cstdint>
#include <cstring>

namespace numerics_test {

inline std::uint64_t bitsOf(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline double fromBits(std::uint64_t bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace numerics_test
