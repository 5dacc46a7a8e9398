#include "numerics/function/PartitionedFunction1D.h"

#include "diagnostics/Contract.h"

#include <algorithm>

namespace numerics {

bool isVectorIncreasing(const std::vector<double>& values)
{
    // "Not below" rather than "at or above": a NaN is never below its neighbour, so it fails too.
    return std::adjacent_find(values.begin(), values.end(), [](double a, double b) { return !(a < b); }) ==
           values.end();
}

template <typename T>
PartitionedFunction1D<T>::PartitionedFunction1D(const std::vector<double>& breakPoints, const std::vector<T>& values)
    : m_grid(breakPoints), m_values(values)
{
    Require(isVectorIncreasing(m_grid)) << Note(m_grid.size());
}

template class PartitionedFunction1D<double>;

}  // namespace numerics
