#pragma once
#include "numerics/geometry/UniformGrid3D.h"

#include "diagnostics/Contract.h"

#include <boost/multi_array.hpp>

#include <memory>
#include <utility>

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

// The same array made on the heap, to be handed to a SampledFunction3D without a copy:
// boost::multi_array has no move constructor, so an array returned or passed by value is copied.
template <typename T>
std::unique_ptr<Array3D<T>> newArray3D(const Shape3D& shape)
{
    return std::make_unique<Array3D<T>>(boost::extents[shape[0]][shape[1]][shape[2]],
                                        boost::fortran_storage_order());
}

// One value per voxel of a uniform 3-D grid. Built once, then only read, also by several threads.
// Copies share the values, which nothing changes after construction: a patient's material matrix
// is the largest block of memory a run holds, and it passes through several owners.
template <typename T>
class SampledFunction3D {
public:
    // Copies the values.
    SampledFunction3D(const UniformGrid3D& grid, const Array3D<T>& values)
        : SampledFunction3D(grid, std::make_unique<Array3D<T>>(values))
    {
    }

    // Takes the values over as they are.
    SampledFunction3D(const UniformGrid3D& grid, std::unique_ptr<Array3D<T>> values)
        : m_grid(grid), m_samples(std::move(values)), m_data(m_samples ? m_samples->data() : nullptr)
    {
        Require(m_samples != nullptr);
        const Array3D<T>& samples = *m_samples;
        Require(m_grid.shape()[0] == static_cast<shape_int>(samples.shape()[0]) &&
                m_grid.shape()[1] == static_cast<shape_int>(samples.shape()[1]) &&
                m_grid.shape()[2] == static_cast<shape_int>(samples.shape()[2]))
            << Note(m_grid.shape()[0]) << Note(m_grid.shape()[1]) << Note(m_grid.shape()[2])
            << Note(samples.shape()[0]) << Note(samples.shape()[1]) << Note(samples.shape()[2]);
        Require(samples.storage_order() == boost::general_storage_order<3>(boost::fortran_storage_order()));
    }

    SampledFunction3D(const SampledFunction3D&) = default;
    SampledFunction3D& operator=(const SampledFunction3D&) = default;
    // The function moved from keeps its grid but no values, and no pointer to the values it gave
    // away; it may be assigned again.
    SampledFunction3D(SampledFunction3D&& other) noexcept
        : m_grid(other.m_grid), m_samples(std::move(other.m_samples)), m_data(std::exchange(other.m_data, nullptr))
    {
    }
    SampledFunction3D& operator=(SampledFunction3D&& other) noexcept
    {
        m_grid = other.m_grid;
        m_samples = std::move(other.m_samples);
        m_data = std::exchange(other.m_data, nullptr);
        return *this;
    }

    const UniformGrid3D& grid() const { return m_grid; }
    const Array3D<T>& values() const { return *m_samples; }

    // The value of the voxel that holds the point, its upper faces included; a default value
    // outside the grid's box.
    T operator()(const Point3D& point) const
    {
        if (!m_grid.interval().isInside(point))
            return T();
        return m_data[m_grid.clampedIndex(point).dot(m_grid.strides())];
    }

private:
    UniformGrid3D m_grid;
    std::shared_ptr<const Array3D<T>> m_samples;
    // The first value of m_samples, which copies share: a point lookup, made for every sample of a
    // ray, then reads the values without going through the shared array first.
    const T* m_data;
};

}  // namespace numerics
