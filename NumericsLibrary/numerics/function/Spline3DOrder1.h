#pragma once
#include "numerics/function/Lerp.h"
#include "numerics/function/SampledFunction3D.h"
#include "numerics/geometry/IndexRange3D.h"
#include "numerics/geometry/UniformGrid3D.h"

#include <boost/multi_array.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace numerics {

// Trilinear interpolation between voxel centres, 0 outside the grid's cell-edge box and linearly
// extrapolated from the two outermost voxel centres in the outer half cells. Needs at least two
// voxels on every axis. Read-only after construction; copies share the samples they interpolate.
//
// The samples may cover a block of the grid's voxels only (see trilinearSamplesRead): positions,
// weights and the choice of the eight voxels are always those of the whole grid, so a value
// read from the block has the same bits as from the whole array. A point whose eight voxels
// are not all in the block breaks a contract check.
template <typename T>
class Spline3DOrder1 {
public:
    // Interpolates a copy of the samples.
    explicit Spline3DOrder1(const SampledFunction3D<T>& samples);
    // Interpolates the caller's samples in place, without copying them: they must keep their
    // place and values for as long as the spline is used. The array must be stored first index
    // fastest, as a SampledFunction3D's, and hold the grid's voxels: all of them, or a block whose
    // index bases are the grid index of its first voxel and whose extents are the block's shape,
    // at least one voxel on every axis.
    Spline3DOrder1(const UniformGrid3D& grid, const boost::const_multi_array_ref<T, 3>& samples);

    const UniformGrid3D& grid() const { return m_grid; }
    // The samples as the interpolation reads them, for loops that read them the same way: the
    // block's first sample, the grid index of that sample, the block's extents and its strides.
    const T* blockSamples() const { return m_samples; }
    const Index3D& blockFirst() const { return m_blockFirst; }
    Shape3D blockShape() const { return {m_lowerCornerEnd[0] + 1, m_lowerCornerEnd[1] + 1, m_lowerCornerEnd[2] + 1}; }
    const Index3D& blockStrides() const { return m_strides; }

    T operator()(const Point3D& p) const
    {
        if (!m_grid.interval().isInside(p))
            return T();
        const Index3D nearest = m_grid.clampedIndex(p);
        const Point3D centre = m_grid.position(nearest);
        // The lower corner voxel, and the same counted from the block's first voxel. Where it lies
        // in the block it lies within 0 to n - 2 as well; elsewhere (the outer half cells, or a
        // point the block does not serve) it is limited to the grid first.
        Index3D lower;
        Index3D inBlock;
        for (int axis = 0; axis < 3; ++axis) {
            lower[axis] = p[axis] >= centre[axis] ? nearest[axis] : nearest[axis] - 1;
            inBlock[axis] = lower[axis] - m_blockFirst[axis];
        }
        if (!holdsLowerCorner(inBlock))
            lower = lowerCornerAtTheGridsFaces(p, lower, inBlock);
        const Point3D origin = m_grid.position(lower);
        const double tx = (p.x() - origin.x()) / m_grid.spacing();
        const double ty = (p.y() - origin.y()) / m_grid.spacing();
        const double tz = (p.z() - origin.z()) / m_grid.spacing();

        const T* base = m_samples + inBlock.dot(m_strides);
        T corner[8];
        for (int c = 0; c < 8; ++c)
            corner[c] = base[cornerIndexOffset(c).dot(m_strides)];
        const T a0 = lerp(tx, corner[0], corner[1]);
        const T a1 = lerp(tx, corner[2], corner[3]);
        const T a2 = lerp(tx, corner[4], corner[5]);
        const T a3 = lerp(tx, corner[6], corner[7]);
        const T b0 = lerp(ty, a0, a1);
        const T b1 = lerp(ty, a2, a3);
        return lerp(tz, b0, b1);
    }

private:
    // Whether the block holds the voxel and the one above it on every axis; a negative index
    // wraps to a large unsigned one.
    bool holdsLowerCorner(const Index3D& inBlock) const
    {
        return static_cast<std::uint64_t>(inBlock[0]) < static_cast<std::uint64_t>(m_lowerCornerEnd[0]) &&
               static_cast<std::uint64_t>(inBlock[1]) < static_cast<std::uint64_t>(m_lowerCornerEnd[1]) &&
               static_cast<std::uint64_t>(inBlock[2]) < static_cast<std::uint64_t>(m_lowerCornerEnd[2]);
    }
    // The lower corner limited to 0 to n - 2 on every axis, and inBlock updated to it; a lower
    // corner that then still lies outside the block breaks a contract check. Kept out of the
    // interpolation so that it stays small.
    [[gnu::noinline]] Index3D lowerCornerAtTheGridsFaces(const Point3D& p, Index3D lower, Index3D& inBlock) const;

    UniformGrid3D m_grid;
    std::shared_ptr<const Array3D<T>> m_owned;  // empty when the samples are the caller's
    const T* m_samples;                         // the block's first voxel
    Index3D m_blockFirst;                       // grid index of the block's first voxel
    Index3D m_lowerCornerEnd;                   // the block's extents less one: lower corners lie below
    Index3D m_strides;                          // of the block
};

// The voxels whose samples trilinear interpolation on the grid reads at points of the box from
// low to high (corners of any order or place, also beyond the grid): per axis from the lower
// corner voxel of the lowest point to the upper corner voxel of the highest, one voxel wider on
// each side against rounding, clamped to the grid; at least one voxel per axis. Points outside
// the grid's box read nothing. A NaN corner gives the whole axis.
IndexRange3D trilinearSamplesRead(const UniformGrid3D& grid, const Point3D& low, const Point3D& high);

extern template class Spline3DOrder1<double>;

}  // namespace numerics
