#pragma once
#include <vector>

namespace numerics {

// True when every element lies strictly below the next (also for a single element or none).
bool isVectorIncreasing(const std::vector<double>& values);

// Strictly increasing break points and their values, evaluated by PartitionedSpline1D or
// PartitionedSpline1DOnConsecutiveSortedGrid.
template <typename T>
class PartitionedFunction1D {
public:
    PartitionedFunction1D(const std::vector<double>& breakPoints, const std::vector<T>& values);

    const std::vector<double>& grid() const { return m_grid; }
    const std::vector<T>& values() const { return m_values; }

private:
    std::vector<double> m_grid;
    std::vector<T> m_values;
};

extern template class PartitionedFunction1D<double>;

}  // namespace numerics
