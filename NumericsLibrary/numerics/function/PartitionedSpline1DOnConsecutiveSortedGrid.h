#pragma once
#include "numerics/function/PartitionedFunction1D.h"
#include "numerics/geometry/UniformGrid1D.h"

#include <cstddef>
#include <vector>

namespace numerics {

// Piecewise linear over strictly increasing break points for queries in ascending order: the
// current interval only moves forward, so a whole ascending table is sampled in linear time.
// Evaluation changes that cached interval: one thread per object.
template <typename T>
class PartitionedSpline1DOnConsecutiveSortedGrid {
public:
    // Needs at least two break points; when the counts of break points and values differ, the
    // longer is cut to the shorter.
    explicit PartitionedSpline1DOnConsecutiveSortedGrid(const PartitionedFunction1D<T>& function);

    // Queries are meant to be non-decreasing and within the break points. Others never read
    // outside the break points: below the first or beyond the last they extrapolate the
    // outermost interval, and a query below an earlier one uses the interval reached so far.
    T operator()(double x);
    // The value at every point of the grid, point 0 first: what calling the object at each point
    // in turn gives, bit for bit, without a call per point. Continues from the interval reached.
    std::vector<T> sample(const UniformGrid1D& grid);

private:
    std::vector<double> m_grid;
    std::vector<T> m_values;
    std::size_t m_current = 0;
    double m_lastBreakPoint = 0.0;
};

extern template class PartitionedSpline1DOnConsecutiveSortedGrid<double>;

}  // namespace numerics
