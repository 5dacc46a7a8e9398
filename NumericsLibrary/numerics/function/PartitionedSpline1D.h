#pragma once
#include "numerics/function/PartitionedFunction1D.h"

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

private:
    std::vector<double> m_grid;
    std::vector<double> m_values;
    std::int32_t m_order;
};

}  // namespace numerics
