#include "numerics/function/Spline3DOrder1.h"

#include "diagnostics/Contract.h"

#include <algorithm>
#include <cmath>

namespace numerics {

template <typename T>
Spline3DOrder1<T>::Spline3DOrder1(const SampledFunction3D<T>& samples) : Spline3DOrder1(samples.grid(), samples.values())
{
    m_owned = std::make_shared<const Array3D<T>>(samples.values());
    m_samples = m_owned->data();
}

template <typename T>
Spline3DOrder1<T>::Spline3DOrder1(const UniformGrid3D& grid, const boost::const_multi_array_ref<T, 3>& samples)
    : m_grid(grid),
      m_samples(samples.data()),
      m_blockFirst(samples.index_bases()[0], samples.index_bases()[1], samples.index_bases()[2]),
      m_lowerCornerEnd(static_cast<shape_int>(samples.shape()[0]) - 1, static_cast<shape_int>(samples.shape()[1]) - 1,
                       static_cast<shape_int>(samples.shape()[2]) - 1),
      m_strides(samples.strides()[0], samples.strides()[1], samples.strides()[2])
{
    // An empty block would make the bound of the lower corners wrap to the largest unsigned
    // value, and every point would seem to be held.
    Require(samples.shape()[0] > 0 && samples.shape()[1] > 0 && samples.shape()[2] > 0)
        << Note(samples.shape()[0]) << Note(samples.shape()[1]) << Note(samples.shape()[2]);
    const Index3D blockEnd = m_blockFirst + m_lowerCornerEnd + Index3D(1);
    Require(m_blockFirst[0] >= 0 && m_blockFirst[1] >= 0 && m_blockFirst[2] >= 0 &&
            blockEnd[0] <= m_grid.shape()[0] && blockEnd[1] <= m_grid.shape()[1] && blockEnd[2] <= m_grid.shape()[2])
        << Note(samples.index_bases()[0]) << Note(samples.index_bases()[1]) << Note(samples.index_bases()[2])
        << Note(samples.shape()[0]) << Note(samples.shape()[1]) << Note(samples.shape()[2]);
    Require(samples.storage_order() == boost::general_storage_order<3>(boost::fortran_storage_order()));
    Require(m_grid.shape()[0] > 1 && m_grid.shape()[1] > 1 && m_grid.shape()[2] > 1)
        << Note(m_grid.shape()[0]) << Note(m_grid.shape()[1]) << Note(m_grid.shape()[2]);
}

template <typename T>
Index3D Spline3DOrder1<T>::lowerCornerAtTheGridsFaces(const Point3D& p, Index3D lower, Index3D& inBlock) const
{
    for (int axis = 0; axis < 3; ++axis) {
        lower[axis] = std::max<shape_int>(std::min<shape_int>(lower[axis], m_grid.shape()[axis] - 2), 0);
        inBlock[axis] = lower[axis] - m_blockFirst[axis];
    }
    Check(holdsLowerCorner(inBlock)) << Note(p);
    return lower;
}

template class Spline3DOrder1<double>;

namespace {

// The lower corner voxel of a point u cells above the first voxel centre is floor(u) in exact
// arithmetic; the spline's own rounding can move it by one, hence the extra voxel on each side.
shape_int firstVoxelRead(double u, shape_int extent)
{
    const double first = std::floor(u) - 1.0;
    if (!(first > 0.0))
        return 0;
    return first < static_cast<double>(extent - 1) ? static_cast<shape_int>(first) : extent - 1;
}

shape_int lastVoxelRead(double u, shape_int extent)
{
    const double last = std::floor(u) + 2.0;
    if (!(last < static_cast<double>(extent - 1)))
        return extent - 1;
    return last > 0.0 ? static_cast<shape_int>(last) : 0;
}

}  // namespace

IndexRange3D trilinearSamplesRead(const UniformGrid3D& grid, const Point3D& low, const Point3D& high)
{
    const Point3D first = grid.first();
    Index3D from;
    Shape3D shape;
    for (int axis = 0; axis < 3; ++axis) {
        const double a = (low[axis] - first[axis]) / grid.spacing();
        const double b = (high[axis] - first[axis]) / grid.spacing();
        const shape_int extent = grid.shape()[axis];
        // A NaN in either corner leaves the axis whole.
        const bool known = !std::isnan(a) && !std::isnan(b);
        from[axis] = known ? firstVoxelRead(std::min(a, b), extent) : 0;
        const shape_int to = known ? lastVoxelRead(std::max(a, b), extent) : extent - 1;
        shape[axis] = std::max(to, from[axis]) - from[axis] + 1;
    }
    return IndexRange3D(shape, grid.shape(), from);
}

}  // namespace numerics
