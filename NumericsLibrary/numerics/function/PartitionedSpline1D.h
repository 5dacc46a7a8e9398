#pragma once
#include "numerics/function/PartitionedFunction1D.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace numerics {

// Piecewise constant (order 0: one value per interval) or piecewise linear (order 1: one value
// per break point) over strictly increasing break points, 0 outside them. Read-only after
// construction.
class PartitionedSpline1D {
public:
    // Counts that do not fit the order are cut: order 0 keeps one value fewer than break points,
    // order 1 as many as both have.
    PartitionedSpline1D(const PartitionedFunction1D<double>& function, std::int32_t order);

    const std::vector<double>& grid() const { return m_grid; }
    const std::vector<double>& values() const { return m_values; }
    std::int32_t order() const { return m_order; }

    double operator()(double x) const;
    // The same value, bit for bit. The interval found is kept in hint for the next query (start
    // with 0), so that ascending queries walk the break points once instead of searching them.
    double operator()(double x, std::size_t& hint) const
    {
        if (m_grid.size() < 2 || !(x >= m_grid.front() && x <= m_grid.back()))
            return 0.0;
        const std::size_t last = m_grid.size() - 1;
        // The hint serves while x lies at or above the break point before it; else the walk
        // starts over from the first interval.
        std::size_t k = hint;
        if (k < 1 || k > last || !(m_grid[k - 1] <= x))
            k = 1;
        while (k < last && !(x < m_grid[k]))
            ++k;
        hint = k;
        return valueBelow(k, x);
    }

private:
    // The value at x inside the break points, k being the first break point above x among all
    // but the last.
    double valueBelow(std::size_t k, double x) const
    {
        if (m_order == 0)
            return m_values[k - 1];
        if (m_order == 1) {
            const double t = (m_grid[k] - x) / (m_grid[k] - m_grid[k - 1]);
            return (1 - t) * m_values[k] + t * m_values[k - 1];
        }
        return 0.0;
    }

    std::vector<double> m_grid;
    std::vector<double> m_values;
    std::int32_t m_order;
};

}  // namespace numerics
