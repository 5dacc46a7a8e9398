#pragma once
#include "numerics/geometry/Interval1D.h"

#include <cmath>
#include <cstdint>

namespace numerics {

// A cell-centred uniform grid: point i lies at the centre of cell i,
// interval().min() + (i + 0.5) * spacing(). Holds fewer than 2^31 points.
class UniformGrid1D {
public:
    // Cell edges from first - spacing / 2 to first + (count - 0.5) * spacing.
    UniformGrid1D(double first, double spacing, std::uint64_t count);
    // count cells over the given cell edges; a count of at least 1 is the caller's duty.
    UniformGrid1D(const Interval1D& interval, std::uint64_t count);

    double first() const { return (*this)[0]; }
    double last() const { return (*this)[m_size - 1]; }
    double spacing() const { return m_spacing; }
    // The cell edges, not the first and last points.
    const Interval1D& interval() const { return m_interval; }
    std::int32_t size() const { return static_cast<std::int32_t>(m_size); }

    // Position of point i without a range test.
    double operator[](std::uint64_t i) const { return m_interval.min() + (static_cast<double>(i) + 0.5) * m_spacing; }
    // Throws std::out_of_range for i >= size().
    double at(std::uint64_t i) const;

    // The cell that holds x, clamped to [0, size() - 1]: an inner cell edge belongs to the cell
    // above it, the upper grid edge to the last cell. The range is tested in floating point
    // before converting, so far-away points clamp like near ones and a NaN gives cell 0.
    std::int32_t cellIndex(double x) const
    {
        const double cell = std::floor((x - m_interval.min()) / m_spacing);
        const auto lastCell = static_cast<std::int32_t>(m_size) - 1;
        if (!(cell >= 0.0))
            return 0;
        if (cell >= static_cast<double>(lastCell))
            return lastCell;
        return static_cast<std::int32_t>(cell);
    }

private:
    Interval1D m_interval;
    double m_spacing;
    std::uint64_t m_size;
};

}  // namespace numerics
