#pragma once
#include "numerics/function/Lerp.h"
#include "numerics/function/SampledFunction3D.h"
#include "numerics/geometry/UniformGrid3D.h"

#include <boost/multi_array.hpp>

#include <algorithm>
#include <memory>

namespace numerics {

// Trilinear interpolation between voxel centres, 0 outside the grid's cell-edge box and linearly
// extrapolated from the two outermost voxel centres in the outer half cells. Needs at least two
// voxels on every axis. Read-only after construction; copies share the samples they interpolate.
template <typename T>
class Spline3DOrder1 {
public:
    // Interpolates a copy of the samples.
    explicit Spline3DOrder1(const SampledFunction3D<T>& samples);
    // Interpolates the caller's samples in place, without copying them: they must keep their
    // place and values for as long as the spline is used. The array must match the grid's shape
    // and be stored first index fastest, as a SampledFunction3D's.
    Spline3DOrder1(const UniformGrid3D& grid, const boost::const_multi_array_ref<T, 3>& samples);

    const UniformGrid3D& grid() const { return m_grid; }

    T operator()(const Point3D& p) const
    {
        if (!m_grid.interval().isInside(p))
            return T();
        const Index3D nearest = m_grid.clampedIndex(p);
        const Point3D centre = m_grid.position(nearest);
        Index3D lower;
        for (int axis = 0; axis < 3; ++axis) {
            const shape_int below = p[axis] >= centre[axis] ? nearest[axis] : nearest[axis] - 1;
            lower[axis] = std::max<shape_int>(std::min<shape_int>(below, m_grid.shape()[axis] - 2), 0);
        }
        const Point3D origin = m_grid.position(lower);
        const double tx = (p.x() - origin.x()) / m_grid.spacing();
        const double ty = (p.y() - origin.y()) / m_grid.spacing();
        const double tz = (p.z() - origin.z()) / m_grid.spacing();

        const T* base = m_samples + lower.dot(m_grid.strides());
        T corner[8];
        for (int c = 0; c < 8; ++c)
            corner[c] = base[cornerIndexOffset(c).dot(m_grid.strides())];
        const T a0 = lerp(tx, corner[0], corner[1]);
        const T a1 = lerp(tx, corner[2], corner[3]);
        const T a2 = lerp(tx, corner[4], corner[5]);
        const T a3 = lerp(tx, corner[6], corner[7]);
        const T b0 = lerp(ty, a0, a1);
        const T b1 = lerp(ty, a2, a3);
        return lerp(tz, b0, b1);
    }

private:
    UniformGrid3D m_grid;
    std::shared_ptr<const Array3D<T>> m_owned;  // empty when the samples are the caller's
    const T* m_samples;
};

extern template class Spline3DOrder1<double>;

}  // namespace numerics
