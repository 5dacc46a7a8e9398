/*
 * Builds a sub-grid of a master grid, either from a box or from an index block. Both constructors
 * set the index range first and then derive the cell-edge box from its first and last voxel.
 */
#include "numerics/geometry/SubGrid3D.h"

#include "numerics/geometry/Vector3D.h"

namespace numerics {

namespace {

// The cell edges of the voxels from lower to upper (master indices, both included).
Interval3D blockEdges(const UniformGrid3D& master, const Index3D& lower, const Index3D& upper)
{
    // Voxel centres lie half a spacing inside their cell edges. For example, spacing 2 and centres
    // 1 to 5 on an axis give edges 0 to 6.
    const double half = master.spacing() / 2;
    const Vector3D halfVoxel(half, half, half);
    Point3D min = master.position(lower);
    Point3D max = master.position(upper);
    min -= halfVoxel;
    max += halfVoxel;
    return Interval3D(min, max);
}

IndexRange3D clampedRange(const Interval3D& box, const UniformGrid3D& master)
{
    const Index3D lower = master.clampedIndex(box.min());
    const Index3D upper = master.clampedIndex(box.max());
    // Both ends count, so lower 2 and upper 4 give extent 3. Clamping is monotone and box min <=
    // max, so upper never falls below lower.
    const Shape3D shape(upper[0] - lower[0] + 1, upper[1] - lower[1] + 1, upper[2] - lower[2] + 1);
    return IndexRange3D(shape, master.shape(), lower);
}

}  // namespace

// m_interval reads m_indexRange, which is declared first and therefore initialised before it.
SubGrid3D::SubGrid3D(const Interval3D& box, const UniformGrid3D& master)
    : m_indexRange(clampedRange(box, master)),
      m_interval(blockEdges(master, m_indexRange.first(), m_indexRange.lastIndex())),
      m_masterGrid(master)
{
}

SubGrid3D::SubGrid3D(const Index3D& first, const Shape3D& shape, const UniformGrid3D& master)
    : m_indexRange(shape, master.shape(), first),
      m_interval(blockEdges(master, m_indexRange.first(), m_indexRange.lastIndex())),
      m_masterGrid(master)
{
}

}  // namespace numerics
