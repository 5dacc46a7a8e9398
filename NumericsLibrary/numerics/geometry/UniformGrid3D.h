#pragma once
#include "numerics/geometry/Index3D.h"
#include "numerics/geometry/Interval3D.h"
#include "numerics/geometry/Point3D.h"

namespace numerics {

// A cell-centred grid with one spacing on all axes. The centre of voxel (i, j, k) lies at
// interval().min() + spacing() * (index + 0.5) per axis; linear indices run x fastest.
class UniformGrid3D {
public:
    class Iterator;

    // The cell-edge box runs per axis from first - spacing / 2 to first + (n - 0.5) * spacing.
    UniformGrid3D(const Point3D& first, double spacing, const Shape3D& shape);

    Point3D first() const { return position(0, 0, 0); }
    Point3D last() const { return position(lastIndex()); }
    const Interval3D& interval() const { return m_interval; }
    double spacing() const { return m_spacing; }
    const Shape3D& shape() const { return m_shape; }
    const Index3D& strides() const { return m_strides; }
    shape_int totalSize() const { return m_shape.totalSize(); }
    Index3D lastIndex() const { return {m_shape[0] - 1, m_shape[1] - 1, m_shape[2] - 1}; }

    // Voxel centre without a range test.
    Point3D position(shape_int i, shape_int j, shape_int k) const
    {
        const Point3D& min = m_interval.min();
        return {min.x() + m_spacing * (static_cast<double>(i) + 0.5),
                min.y() + m_spacing * (static_cast<double>(j) + 0.5),
                min.z() + m_spacing * (static_cast<double>(k) + 0.5)};
    }
    Point3D position(const Index3D& index) const { return position(index[0], index[1], index[2]); }
    Point3D positionOfLinearIndex(shape_int linear) const { return position(linearToIndex(linear, m_strides)); }
    // The same as positionOfLinearIndex after a contract check that the voxel lies in the grid.
    Point3D at(shape_int linear) const;

    // The voxel whose cell holds the point, clamped on each axis to [0, n - 1]: every point,
    // also one far outside or a NaN, gets a voxel of the grid. Truncates towards zero.
    Index3D clampedIndex(const Point3D& p) const
    {
        const Point3D& min = m_interval.min();
        return {clampedAxisIndex((p.x() - min.x()) / m_spacing, m_shape[0]),
                clampedAxisIndex((p.y() - min.y()) / m_spacing, m_shape[1]),
                clampedAxisIndex((p.z() - min.z()) / m_spacing, m_shape[2])};
    }

    // Corners and spacing within (strictly less than) 1e-9, shapes and strides exactly equal.
    bool operator==(const UniformGrid3D& other) const;
    bool operator!=(const UniformGrid3D& other) const { return !(*this == other); }

    // Iterators point into this object, so a temporary hands out none: a loop over a temporary
    // is still fine (range-for keeps it alive), UniformGrid3D(...).begin() is not.
    Iterator begin() const&;
    Iterator end() const&;
    Iterator begin() const&& = delete;
    Iterator end() const&& = delete;

private:
    // The range is tested in floating point before converting, so no quotient overflows.
    static shape_int clampedAxisIndex(double cells, shape_int extent)
    {
        if (!(cells >= 0.0))
            return 0;
        if (cells >= static_cast<double>(extent - 1))
            return extent - 1;
        return static_cast<shape_int>(cells);
    }

    Interval3D m_interval;
    double m_spacing;
    Shape3D m_shape;
    Index3D m_strides;
};

// Walks the voxels of a grid x fastest; dereferencing gives the voxel centre. The grid must
// outlive the iterator.
class UniformGrid3D::Iterator {
public:
    Iterator(const UniformGrid3D& grid, IteratorPosition position);

    Point3D operator*() const { return m_grid->position(m_index); }
    const Index3D& index() const { return m_index; }
    shape_int linearIndex() const { return m_linearIndex; }

    Iterator& operator++();

    bool operator==(const Iterator& o) const { return m_linearIndex == o.m_linearIndex; }
    bool operator!=(const Iterator& o) const { return !(*this == o); }

private:
    const UniformGrid3D* m_grid;
    Shape3D m_shape;
    Index3D m_strides;
    Index3D m_index;
    shape_int m_linearIndex;
};

inline UniformGrid3D::Iterator UniformGrid3D::begin() const& { return Iterator(*this, IteratorPosition::First); }
inline UniformGrid3D::Iterator UniformGrid3D::end() const& { return Iterator(*this, IteratorPosition::End); }

}  // namespace numerics
