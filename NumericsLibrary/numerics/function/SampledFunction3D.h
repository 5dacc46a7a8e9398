#pragma once
#include "numerics/geometry/UniformGrid3D.h"

#include "diagnostics/Contract.h"

#include <boost/multi_array.hpp>

namespace numerics {

// The 3-D array behind sampled functions and dose grids: element (i, j, k) for voxel (i, j, k),
// stored first index fastest so that the grid's linear index addresses it directly.
template <typename T>
using Array3D = boost::multi_array<T, 3>;

// An array of the given extents in first-index-fastest order, every element value-initialised.
template <typename T>
Array3D<T> makeArray3D(const Shape3D& shape)
{
    return Array3D<T>(boost::extents[shape[0]][shape[1]][shape[2]], boost::fortran_storage_order());
}

// Copies the source whole. boost::multi_array assigns element-wise into its own extents and
// checks them only in debug builds, so the target takes the source's extents first.
template <typename T>
void assignArray3D(Array3D<T>& target, const Array3D<T>& source)
{
    target.resize(boost::extents[source.shape()[0]][source.shape()[1]][source.shape()[2]]);
    target = source;
}

// One value per voxel of a uniform 3-D grid. Built once, then only read, also by several threads.
template <typename T>
class SampledFunction3D {
public:
    SampledFunction3D(const UniformGrid3D& grid, const Array3D<T>& values) : m_grid(grid), m_values(values)
    {
        Require(m_grid.shape()[0] == static_cast<shape_int>(m_values.shape()[0]) &&
                m_grid.shape()[1] == static_cast<shape_int>(m_values.shape()[1]) &&
                m_grid.shape()[2] == static_cast<shape_int>(m_values.shape()[2]))
            << Note(m_grid.shape()[0]) << Note(m_grid.shape()[1]) << Note(m_grid.shape()[2])
            << Note(m_values.shape()[0]) << Note(m_values.shape()[1]) << Note(m_values.shape()[2]);
        Require(m_values.storage_order() == boost::general_storage_order<3>(boost::fortran_storage_order()));
    }

    SampledFunction3D(const SampledFunction3D&) = default;
    SampledFunction3D& operator=(const SampledFunction3D& other)
    {
        if (this != &other) {
            m_grid = other.m_grid;
            assignArray3D(m_values, other.m_values);
        }
        return *this;
    }

    const UniformGrid3D& grid() const { return m_grid; }
    const Array3D<T>& values() const { return m_values; }

    // The value of the voxel that holds the point, its upper faces included; a default value
    // outside the grid's box.
    T operator()(const Point3D& point) const
    {
        if (!m_grid.interval().isInside(point))
            return T();
        return m_values.data()[m_grid.clampedIndex(point).dot(m_grid.strides())];
    }

private:
    UniformGrid3D m_grid;
    Array3D<T> m_values;
};

}  // namespace numerics
