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

namespace {

// The value at x over n break points, with current the interval reached so far. The pointers are
// locals of the callers, so that writing a result cannot change them and the loop of sample()
// keeps them in registers.
template <typename T>
inline T interpolate(const double* grid, const T* values, std::size_t n, double lastBreakPoint, double x,
                     std::size_t& current)
{
    if (n > 0 && x == lastBreakPoint)
        return values[n - 1];
    if (n < 2)
        return T();
    while (current < n - 1 && x >= grid[current])
        ++current;
    const std::size_t k = std::max<std::size_t>(current, 1);
    const double t = (grid[k] - x) / (grid[k] - grid[k - 1]);
    return (1 - t) * values[k] + t * values[k - 1];
}

}  // namespace

template <typename T>
T PartitionedSpline1DOnConsecutiveSortedGrid<T>::operator()(double x)
{
    return interpolate(m_grid.data(), m_values.data(), m_grid.size(), m_lastBreakPoint, x, m_current);
}

template <typename T>
std::vector<T> PartitionedSpline1DOnConsecutiveSortedGrid<T>::sample(const UniformGrid1D& grid)
{
    const UniformGrid1D points = grid;
    const double* const breakPoints = m_grid.data();
    const T* const values = m_values.data();
    const std::size_t n = m_grid.size();
    const double lastBreakPoint = m_lastBreakPoint;
    std::size_t current = m_current;
    std::vector<T> samples(static_cast<std::size_t>(points.size()));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = interpolate(breakPoints, values, n, lastBreakPoint, points[i], current);
    m_current = current;
    return samples;
}

template class PartitionedSpline1DOnConsecutiveSortedGrid<double>;

}  // namespace numerics
