#include "numerics/function/PartitionedSpline1DOnConsecutiveSortedGrid.h"

#include "diagnostics/Contract.h"

#include <algorithm>

namespace numerics {

template <typename T>
PartitionedSpline1DOnConsecutiveSortedGrid<T>::PartitionedSpline1DOnConsecutiveSortedGrid(
    const PartitionedFunction1D<T>& function)
    : m_grid(function.grid()), m_values(function.values())
{
    Require(m_grid.size() > 1) << Note(m_grid.size());
    const std::size_t common = std::min(m_grid.size(), m_values.size());
    m_grid.resize(common);
    m_values.resize(common);
    // Taken after the cut, so the last break point always has a value.
    if (!m_grid.empty())
        m_lastBreakPoint = m_grid.back();
}

template <typename T>
T PartitionedSpline1DOnConsecutiveSortedGrid<T>::operator()(double x)
{
    const std::size_t n = m_grid.size();
    if (n > 0 && x == m_lastBreakPoint)
        return m_values.back();
    if (n < 2)
        return T();
    while (m_current < n - 1 && x >= m_grid[m_current])
        ++m_current;
    const std::size_t k = std::max<std::size_t>(m_current, 1);
    const double t = (m_grid[k] - x) / (m_grid[k] - m_grid[k - 1]);
    return (1 - t) * m_values[k] + t * m_values[k - 1];
}

template class PartitionedSpline1DOnConsecutiveSortedGrid<double>;

}  // namespace numerics
