#pragma once
#include "numerics/geometry/IndexRange3D.h"
#include "numerics/geometry/Interval3D.h"
#include "numerics/geometry/UniformGrid3D.h"

namespace numerics {

// The block of voxels of a master grid that covers a box; positions and linear indices are
// those of the master grid.
class SubGrid3D {
public:
    class Iterator;

    // Both box corners are clamped to the master grid, so the block holds at least one voxel per
    // axis: the boundary voxels nearest to a box outside the grid, and the whole voxel around a
    // corner inside one.
    SubGrid3D(const Interval3D& box, const UniformGrid3D& master);
    // The block of the given shape from the given master index, neither clamped nor tested.
    SubGrid3D(const Index3D& first, const Shape3D& shape, const UniformGrid3D& master);

    const UniformGrid3D& masterGrid() const { return m_masterGrid; }
    const IndexRange3D& indexRange() const { return m_indexRange; }
    const Index3D& firstIndex() const { return m_indexRange.first(); }
    const Shape3D& shape() const { return m_indexRange.shape(); }
    // The cell edges of the block's voxels.
    const Interval3D& interval() const { return m_interval; }
    double spacing() const { return m_masterGrid.spacing(); }
    Point3D first() const { return m_masterGrid.position(firstIndex()); }
    Point3D last() const { return m_masterGrid.position(m_indexRange.lastIndex()); }
    Point3D position(shape_int i, shape_int j, shape_int k) const { return m_masterGrid.position(i, j, k); }
    Point3D position(const Index3D& index) const { return m_masterGrid.position(index); }

    // Iterators point into this object, so a temporary hands out none: a loop over a temporary
    // is still fine (range-for keeps it alive), SubGrid3D(box, grid).begin() is not.
    Iterator begin() const&;
    Iterator end() const&;
    Iterator begin() const&& = delete;
    Iterator end() const&& = delete;

private:
    IndexRange3D m_indexRange;
    Interval3D m_interval;
    UniformGrid3D m_masterGrid;
};

// Walks the block's voxels x fastest; dereferencing gives the master position of the current
// voxel. Iterators compare by their index-range iterators alone. The sub-grid must outlive it.
class SubGrid3D::Iterator {
public:
    Iterator(const SubGrid3D& subGrid, IteratorPosition position)
        : m_subGrid(&subGrid), m_rangeIterator(subGrid.indexRange(), position)
    {
    }

    Point3D operator*() const { return m_subGrid->position(m_rangeIterator.index()); }
    const Index3D& index() const { return m_rangeIterator.index(); }
    shape_int linearIndex() const { return m_rangeIterator.linearIndex(); }

    Iterator& operator++()
    {
        ++m_rangeIterator;
        return *this;
    }

    bool operator==(const Iterator& o) const { return m_rangeIterator == o.m_rangeIterator; }
    bool operator!=(const Iterator& o) const { return !(*this == o); }

private:
    const SubGrid3D* m_subGrid;
    IndexRange3D::Iterator m_rangeIterator;
};

inline SubGrid3D::Iterator SubGrid3D::begin() const& { return Iterator(*this, IteratorPosition::First); }
inline SubGrid3D::Iterator SubGrid3D::end() const& { return Iterator(*this, IteratorPosition::End); }

}  // namespace numerics
