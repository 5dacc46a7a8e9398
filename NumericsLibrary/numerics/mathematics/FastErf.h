#pragma once
// erf by table lookup for the inner loops of dose deposition.
//
// One table of 140,000 values of boost::math::erf on [0, 4) is shared by every instance and
// filled while the global instance tabulatedErf is constructed during static initialisation;
// afterwards it is only read, so any number of threads may call tabulatedErf without a lock.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace numerics {

class FastErf {
public:
    static constexpr int TABLE_MODE = 2;
    static constexpr int APPROXIMATION_MODE = 1;
    static constexpr std::size_t TABLE_SIZE = 140000;
    static constexpr double TABLE_RANGE = 4.0;

    // Mode 2: table lookup (fills the shared table); mode 1: Chebyshev approximation of erfc;
    // any other mode gives 0 for every argument.
    explicit FastErf(int mode);

    int mode() const { return m_mode; }

    // What the table mode returns, for inner loops that know the table is filled (tabulatedErf
    // fills it before main runs) and need not ask for the mode at every argument.
    static double tableLookup(double x) { return lookup(x); }
    // The table's TABLE_SIZE entries, for inner loops that look up several arguments at once the
    // way tableLookup looks up one.
    static const double* table() { return s_table.data(); }

    double operator()(double x) const
    {
        if (m_mode == TABLE_MODE) {
            return lookup(x);
        }
        if (m_mode == APPROXIMATION_MODE) {
            return approximation(x);
        }
        return 0.0;
    }

private:
    // Nearest table entry of |x| with the sign of x; 1 from the last half step below 4 on.
    // The position is compared as a double before it becomes an index, so huge arguments and
    // infinities cannot wrap into a bad index; NaN gives NaN.
    static double lookup(double x)
    {
        const double position = std::fabs(x) / TABLE_RANGE * static_cast<double>(TABLE_SIZE) + 0.5;
        double value = 1.0;
        if (position < static_cast<double>(TABLE_SIZE)) {
            // Below the table size the position converts exactly through the signed type, which
            // takes one instruction where the unsigned one takes several.
            value = s_table[static_cast<std::size_t>(static_cast<std::int64_t>(position))];
        } else if (std::isnan(x)) {  // a NaN position compares false
            return x;
        }
        return x < 0.0 ? -value : value;
    }

    static double approximation(double x);
    static void fillTable();

    static std::array<double, TABLE_SIZE> s_table;
    int m_mode;
};

// The one table-mode instance, ready before main runs.
extern const FastErf tabulatedErf;

}  // namespace numerics
