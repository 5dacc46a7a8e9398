#pragma once
#include "numerics/geometry/Index3D.h"

namespace numerics {

// The index box of a block of voxels inside an enclosing grid: the block's shape, the
// enclosing-grid index of its first voxel and the enclosing grid's strides.
class IndexRange3D {
public:
    class Iterator;

    IndexRange3D(const Shape3D& shape, const Shape3D& enclosingShape, const Index3D& first)
        : m_shape(shape), m_first(first), m_strides(stridesOf(enclosingShape))
    {
    }
    // A block that covers a whole grid.
    explicit IndexRange3D(const Shape3D& shape) : IndexRange3D(shape, shape, Index3D(0)) {}

    const Shape3D& shape() const { return m_shape; }
    const Index3D& first() const { return m_first; }
    const Index3D& strides() const { return m_strides; }
    // first + shape - 1: the block's last voxel.
    Index3D lastIndex() const { return (m_first + m_shape.asIndex()) - 1; }
    // first + shape: where iteration ends.
    Index3D endIndex() const { return m_first + m_shape.asIndex(); }

    bool operator==(const IndexRange3D& o) const
    {
        return m_shape == o.m_shape && m_first == o.m_first && m_strides == o.m_strides;
    }
    bool operator!=(const IndexRange3D& o) const { return !(*this == o); }

    Iterator begin() const;
    Iterator end() const;

private:
    Shape3D m_shape;
    Index3D m_first;
    Index3D m_strides;
};

// Steps through a block x fastest, then y, then z, carrying one index instead of dividing linear
// indices. The linear index (in the enclosing grid) grows with every step and the end's exceeds
// that of every voxel of the block, so loops may also run while linearIndex() < end.linearIndex().
class IndexRange3D::Iterator {
public:
    Iterator(const IndexRange3D& range, IteratorPosition position) : m_range(range), m_current(range.first())
    {
        if (position == IteratorPosition::Last)
            m_current = range.lastIndex();
        else if (position == IteratorPosition::End)
            m_current = range.endIndex();
    }

    const Index3D& index() const { return m_current; }
    shape_int linearIndex() const { return m_current.dot(m_range.strides()); }

    // Stepping the end iterator leaves it at the end.
    Iterator& operator++()
    {
        const Index3D& first = m_range.first();
        const Shape3D& shape = m_range.shape();
        for (int axis = 0; axis < 3; ++axis) {
            if (m_current[axis] - first[axis] >= shape[axis])
                continue;
            if (++m_current[axis] < first[axis] + shape[axis])
                return *this;
            if (axis == 2) {
                m_current = m_range.endIndex();
                return *this;
            }
            m_current[axis] = first[axis];
        }
        return *this;
    }

    // Equal when the ranges agree exactly and the current indices are equal.
    bool operator==(const Iterator& o) const { return m_current == o.m_current && m_range == o.m_range; }
    bool operator!=(const Iterator& o) const { return !(*this == o); }

private:
    IndexRange3D m_range;
    Index3D m_current;
};

inline IndexRange3D::Iterator IndexRange3D::begin() const { return Iterator(*this, IteratorPosition::First); }
inline IndexRange3D::Iterator IndexRange3D::end() const { return Iterator(*this, IteratorPosition::End); }

}  // namespace numerics
