/*
 * Builds uniform grids from a first voxel centre, a spacing and a shape. It also checks linear
 * indices, compares grids and steps grid iterators. The iterator advances a linear index and an
 * (i, j, k) index together, so stepping needs no division; only its constructor splits a linear
 * index.
 */
#include "numerics/geometry/UniformGrid3D.h"

#include "diagnostics/Contract.h"

#include <cmath>

namespace numerics {

namespace {

Interval3D cellEdges(const Point3D& first, double spacing, const Shape3D& shape)
{
    Point3D min;
    Point3D max;
    for (int axis = 0; axis < 3; ++axis) {
        // Example: first x 1.0, spacing 0.5 and nx 4 give edges 0.75 to 2.75 and centres 1.0, 1.5,
        // 2.0 and 2.5.
        min[axis] = first[axis] - 0.5 * spacing;
        max[axis] = first[axis] + (static_cast<double>(shape[axis]) - 0.5) * spacing;
    }
    return Interval3D(min, max);
}

}  // namespace

// The box is built first, so a spacing of 0 or below is already reported by its checks.
UniformGrid3D::UniformGrid3D(const Point3D& first, double spacing, const Shape3D& shape)
    : m_interval(cellEdges(first, spacing, shape)), m_spacing(spacing), m_shape(shape), m_strides(stridesOf(shape))
{
    Require(spacing > 0) << Note(spacing);
    // A zero extent on any axis makes the product 0 and is rejected here.
    Require(shape.totalSize() != 0) << Note(shape[0]) << Note(shape[1]) << Note(shape[2]);
}

Point3D UniformGrid3D::at(shape_int linear) const
{
    // Example: shape (4, 3, 2) has strides (1, 4, 12), and linear 17 splits into (1, 1, 1). Linear
    // 24 gives k = 2 >= nz, and -1 gives (-1, 0, 0), so both fail the check.
    const Index3D index = linearToIndex(linear, m_strides);
    Check(index[0] >= 0 && index[0] < m_shape[0] && index[1] >= 0 && index[1] < m_shape[1] && index[2] >= 0 &&
          index[2] < m_shape[2])
        << Note(linear) << Note(totalSize());
    return position(index);
}

bool UniformGrid3D::operator==(const UniformGrid3D& other) const
{
    // This test is strict (< 1e-9), unlike componentsEqual, which uses <=.
    const auto near = [](double a, double b) { return std::abs(a - b) < 1e-9; };
    for (int axis = 0; axis < 3; ++axis) {
        if (!near(m_interval.min()[axis], other.m_interval.min()[axis]) ||
            !near(m_interval.max()[axis], other.m_interval.max()[axis]))
            return false;
    }
    return near(m_spacing, other.m_spacing) && m_shape == other.m_shape && m_strides == other.m_strides;
}

UniformGrid3D::Iterator::Iterator(const UniformGrid3D& grid, IteratorPosition position)
    : m_grid(&grid), m_shape(grid.shape()), m_strides(grid.strides())
{
    switch (position) {
    case IteratorPosition::First: m_linearIndex = 0; break;
    // End's linear index is totalSize, which splits into (0, 0, nz). That is the same index
    // operator++ reaches after the last voxel.
    case IteratorPosition::Last: m_linearIndex = grid.totalSize() - 1; break;
    case IteratorPosition::End: m_linearIndex = grid.totalSize(); break;
    }
    m_index = linearToIndex(m_linearIndex, m_strides);
}

UniformGrid3D::Iterator& UniformGrid3D::Iterator::operator++()
{
    ++m_linearIndex;
    // Carry over x and y; past the last voxel the index reads (0, 0, nz), one past the end.
    for (int axis = 0; axis < 2; ++axis) {
        // Example in a 4x3x2 grid: from (3, 2, 0), linear 11, x and y wrap to 0 and the step ends
        // at (0, 0, 1), linear 12.
        if (++m_index[axis] < m_shape[axis])
            return *this;
        m_index[axis] = 0;
    }
    // This line runs only when both x and y wrapped, so z grows once every nx * ny steps.
    ++m_index[2];
    return *this;
}

}  // namespace numerics
