#include "numerics/geometry/UniformGrid1D.h"

#include "diagnostics/Contract.h"

#include <stdexcept>

namespace numerics {

// The interval is built first, so a zero count or a spacing of 0 or below is reported by the
// interval's own check.
UniformGrid1D::UniformGrid1D(double first, double spacing, std::uint64_t count)
    : m_interval(first - 0.5 * spacing, first + (static_cast<double>(count) - 0.5) * spacing),
      m_spacing(spacing),
      m_size(count)
{
    Require(m_spacing > 0) << Note(m_spacing);
}

UniformGrid1D::UniformGrid1D(const Interval1D& interval, std::uint64_t count)
    : m_interval(interval), m_spacing((interval.max() - interval.min()) / static_cast<double>(count)), m_size(count)
{
}

double UniformGrid1D::at(std::uint64_t i) const
{
    if (i >= m_size)
        throw std::out_of_range("UniformGrid1D::at index is out of range.");
    return (*this)[i];
}

}  // namespace numerics
