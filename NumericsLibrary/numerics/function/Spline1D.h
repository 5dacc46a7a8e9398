#pragma once
#include "numerics/function/Lerp.h"
#include "numerics/function/SampledFunction1D.h"
#include "numerics/function/SplineBoundaryCondition.h"
#include "numerics/geometry/UniformGrid1D.h"

#include "diagnostics/Contract.h"

#include <boost/optional.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace numerics {

namespace detail {

// The spline's value at the outer cell edge of one end: end is the end sample, next its
// neighbour.
template <typename T>
T boundaryEdgeValue(const SplineBoundaryCondition<T>& condition, const T& end, const T& next)
{
    switch (condition.type()) {
    case 0: return end - 0.5 * (next - end);
    case 2: return condition.value();
    default: return end;
    }
}

// Order 0: the samples. Order 1: a ghost, the samples, a ghost, each ghost chosen so that its
// mean with the neighbouring sample, the value at the outer cell edge, is the boundary value.
// Any other order: none.
template <typename T>
std::vector<T> calculateCoefficientsArrayWithBoundary(const std::vector<T>& sampleValues, std::int32_t order,
                                                      const SplineBoundaryConditions<T>& conditions)
{
    Require(sampleValues.size() >= 1);
    if (order == 0)
        return sampleValues;
    if (order != 1)
        return {};
    Require(sampleValues.size() >= 2) << Note(sampleValues.size());
    const std::size_t n = sampleValues.size();
    std::vector<T> coefficients;
    coefficients.reserve(n + 2);
    const T left = boundaryEdgeValue(conditions.left(), sampleValues[0], sampleValues[1]);
    const T right = boundaryEdgeValue(conditions.right(), sampleValues[n - 1], sampleValues[n - 2]);
    coefficients.push_back(2.0 * left - sampleValues[0]);
    coefficients.insert(coefficients.end(), sampleValues.begin(), sampleValues.end());
    coefficients.push_back(2.0 * right - sampleValues[n - 1]);
    return coefficients;
}

}  // namespace detail

// Where a position falls on a spline's grid: whether inside the grid's interval, the cell (order
// 0) or the coefficient before the position (order 1), and the position's fraction of the way to
// the next coefficient (order 1). One location serves every spline of the same grid and order,
// so that several are read at a position with one division.
struct SplineLocation {
    bool inside;
    std::int32_t cell;
    double fraction;
};

// What a spline reads to evaluate: its grid, order and coefficients, these not owned. A small
// value that an inner loop can keep in registers, where the spline itself would be read through
// memory that every store of the loop might change. Valid as long as the spline it came from.
template <typename T>
class SplineView {
public:
    // lastCell: the last coefficient that begins a cell of order 1, the count of coefficients
    // less 2.
    SplineView(const UniformGrid1D& grid, const T* coefficients, double lastCell, std::int32_t order)
        : m_grid(grid), m_coefficients(coefficients), m_lastCell(lastCell), m_order(order), m_offset((order + 1) / 2)
    {
    }

    SplineLocation locate(double x) const
    {
        if (!m_grid.interval().isInside(x))
            return {false, 0, 0.0};
        if (m_order == 0)
            return {true, m_grid.cellIndex(x), 0.0};
        const double u = (x - m_grid.interval().min()) / m_grid.spacing() - 0.5 + m_offset;
        // Clamped in double before converting: on a grid finer than the membership tolerance a
        // point accepted at an outer edge would otherwise address a coefficient outside the
        // vector. Within the edges truncation gives the same cell.
        const auto c = static_cast<std::int32_t>(std::min(std::max(u, 0.0), m_lastCell));
        return {true, c, u - c};
    }

    T operator()(const SplineLocation& at) const
    {
        if (!at.inside)
            return T();
        const auto c = static_cast<std::size_t>(at.cell);
        if (m_order == 0)
            return m_coefficients[c];
        if (m_order == 1)
            return lerp(at.fraction, m_coefficients[c], m_coefficients[c + 1]);
        return T();
    }

    T operator()(double x) const { return (*this)(locate(x)); }

private:
    UniformGrid1D m_grid;
    const T* m_coefficients;
    double m_lastCell;
    std::int32_t m_order;
    std::int32_t m_offset;
};

// A piecewise constant (order 0) or piecewise linear (order 1) function over the samples of a
// uniform grid, defined on the grid's cell edges and 0 outside them. Order 1 keeps a ghost
// coefficient beyond each end, so evaluation runs to the outer cell edges without a special
// case. Read-only after construction.
template <typename T>
class Spline1D {
public:
    Spline1D(const SampledFunction1D<T>& samples, std::int32_t order, const SplineBoundaryConditions<T>& conditions)
        : m_grid(samples.grid()),
          m_coefficients(detail::calculateCoefficientsArrayWithBoundary(samples.values(), order, conditions)),
          m_order(order),
          m_offset((order + 1) / 2),
          m_lastCell(m_coefficients.size() >= 2 ? static_cast<double>(m_coefficients.size() - 2) : 0.0),
          m_boundaryConditions(conditions)
    {
        Require(order >= 0 && order <= 1) << Note(order);
    }

    const UniformGrid1D& grid() const { return m_grid; }
    // Where the spline is defined: the grid's cell edges.
    const Interval1D& interval() const { return m_grid.interval(); }
    // The samples, for order 1 with both ghosts.
    const std::vector<T>& coefficients() const { return m_coefficients; }
    std::int32_t order() const { return m_order; }

    // 0 (the zero record) outside the interval, the boundary value at the outer cell edges.
    T operator()(double x) const { return view()(x); }

    SplineLocation locate(double x) const { return view().locate(x); }

    // The value at a location on this spline's grid, of this spline's order.
    T operator()(const SplineLocation& at) const { return view()(at); }

    SplineView<T> view() const { return SplineView<T>(m_grid, m_coefficients.data(), m_lastCell, m_order); }

    // The grid position of the first largest sample (ghosts left out).
    double maxElementPosition() const
    {
        Require(m_order < 2) << Note(m_order);
        const auto samplesBegin = m_coefficients.begin() + m_offset;
        const auto samplesEnd = m_coefficients.end() - m_offset;
        const auto largest = std::max_element(samplesBegin, samplesEnd);
        return m_grid.first() + static_cast<double>(largest - samplesBegin) * m_grid.spacing();
    }

    // True when the coefficients, ghosts included, never change direction; equal neighbours
    // never fail.
    bool isMonotone() const
    {
        int direction = 0;
        for (std::size_t j = 1; j < m_coefficients.size(); ++j) {
            const T& a = m_coefficients[j - 1];
            const T& b = m_coefficients[j];
            if (b > a) {
                if (direction < 0)
                    return false;
                direction = 1;
            } else if (b < a) {
                if (direction > 0)
                    return false;
                direction = -1;
            }
        }
        return true;
    }

    // A position where the spline takes the value, also in the ghost regions of order 1; empty
    // when the value lies beyond the coefficients, equals the very first one, or the spline is
    // constant (it takes that value everywhere or nowhere).
    boost::optional<double> inverseLookup(double value) const
    {
        Require(isMonotone());
        const auto firstChange = std::adjacent_find(m_coefficients.begin(), m_coefficients.end(),
                                                    [](const T& a, const T& b) { return a != b; });
        if (firstChange == m_coefficients.end())
            return boost::none;
        const bool rising = *std::next(firstChange) > *firstChange;
        const auto e = rising ? std::find_if(m_coefficients.begin(), m_coefficients.end(),
                                             [value](const T& c) { return c >= value; })
                              : std::find_if(m_coefficients.begin(), m_coefficients.end(),
                                             [value](const T& c) { return c <= value; });
        if (e == m_coefficients.end() || e == m_coefficients.begin())
            return boost::none;
        const auto d = std::prev(e);
        const auto ei = static_cast<std::size_t>(e - m_coefficients.begin());
        if (m_order == 0) {
            const std::size_t closer = std::abs(*d - value) < std::abs(*e - value) ? ei - 1 : ei;
            return coefficientPosition(closer);
        }
        if (m_order == 1) {
            const double t = std::abs((value - *d) / (*e - *d));
            return lerp(t, coefficientPosition(ei - 1), coefficientPosition(ei));
        }
        return boost::none;
    }

private:
    // The position of coefficient j, continued past both ends for the ghosts.
    double coefficientPosition(std::size_t j) const
    {
        return m_grid.interval().min() +
               (static_cast<double>(j) - static_cast<double>(m_offset) + 0.5) * m_grid.spacing();
    }

    UniformGrid1D m_grid;
    std::vector<T> m_coefficients;
    std::int32_t m_order;
    std::int32_t m_offset;
    double m_lastCell;  // the last coefficient that begins a cell, for order 1
    SplineBoundaryConditions<T> m_boundaryConditions;
};

}  // namespace numerics
