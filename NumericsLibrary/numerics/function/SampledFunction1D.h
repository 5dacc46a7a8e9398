#pragma once
#include "numerics/geometry/UniformGrid1D.h"

#include "diagnostics/Contract.h"

#include <cstddef>
#include <functional>
#include <vector>

namespace numerics {

// One value per point of a uniform 1-D grid, value i at grid point i.
template <typename T>
class SampledFunction1D {
public:
    SampledFunction1D(const UniformGrid1D& grid, std::vector<T> values) : m_grid(grid), m_values(std::move(values))
    {
        Require(static_cast<std::size_t>(m_grid.size()) == m_values.size()) << Note(m_grid.size())
                                                                              << Note(m_values.size());
    }

    // Tabulates a function at every grid point.
    SampledFunction1D(const UniformGrid1D& grid, const std::function<T(double)>& function) : m_grid(grid)
    {
        m_values.reserve(static_cast<std::size_t>(m_grid.size()));
        for (std::int32_t i = 0; i < m_grid.size(); ++i)
            m_values.push_back(function(m_grid[static_cast<std::uint64_t>(i)]));
    }

    const UniformGrid1D& grid() const { return m_grid; }
    const std::vector<T>& values() const { return m_values; }
    std::size_t size() const { return m_values.size(); }

private:
    UniformGrid1D m_grid;
    std::vector<T> m_values;
};

}  // namespace numerics
