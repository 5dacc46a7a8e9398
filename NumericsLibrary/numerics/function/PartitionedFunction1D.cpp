#include "numerics/function/PartitionedFunction1D.h"

#include "diagnostics/Contract.h"

#include <algorithm>
#include <functional>

namespace numerics {

bool isVectorIncreasing(const std::vector<double>& values)
{
    return std::adjacent_find(values.begin(), values.end(), std::greater_equal<double>()) == values.end();
}

template <typename T>
PartitionedFunction1D<T>::PartitionedFunction1D(const std::vector<double>& breakPoints, const std::vector<T>& values)
    : m_grid(breakPoints), m_values(values)
{
    Require(isVectorIncreasing(m_grid)) << Note(m_grid.size());
}

template class PartitionedFunction1D<double>;

}  // namespace numerics
