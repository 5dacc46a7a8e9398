#include "numerics/function/PartitionedSpline1D.h"

#include <algorithm>

namespace numerics {

PartitionedSpline1D::PartitionedSpline1D(const PartitionedFunction1D<double>& function, std::int32_t order)
    : m_grid(function.grid()), m_values(function.values()), m_order(order)
{
    if (m_order == 0) {
        if (m_values.size() >= m_grid.size())
            m_values.resize(m_grid.empty() ? 0 : m_grid.size() - 1);
        else if (m_values.size() + 1 < m_grid.size())
            m_grid.resize(m_values.size() + 1);
    } else if (m_order == 1) {
        const std::size_t common = std::min(m_grid.size(), m_values.size());
        m_grid.resize(common);
        m_values.resize(common);
    }
}

double PartitionedSpline1D::operator()(double x) const
{
    // A single break point has no interval to evaluate in; a NaN lies outside.
    if (m_grid.size() < 2 || !(x >= m_grid.front() && x <= m_grid.back()))
        return 0.0;
    // The first break point above x among all but the last: 1 <= k <= last index.
    const auto k = static_cast<std::size_t>(std::upper_bound(m_grid.begin(), m_grid.end() - 1, x) - m_grid.begin());
    return valueBelow(k, x);
}

}  // namespace numerics
