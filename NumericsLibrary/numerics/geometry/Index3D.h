#pragma once
#include <array>
#include <cstdint>

namespace numerics {

using shape_int = std::int64_t;

namespace detail {

// Three signed 64-bit values indexed 0 (x), 1 (y), 2 (z); a component outside 0 to 2 is a
// programming error and is not tested.
class ShapeIntTriple {
public:
    shape_int operator[](int axis) const { return m_values[axis]; }
    shape_int& operator[](int axis) { return m_values[axis]; }

protected:
    ShapeIntTriple() = default;
    ShapeIntTriple(shape_int x, shape_int y, shape_int z) : m_values{{x, y, z}} {}
    explicit ShapeIntTriple(shape_int fill) : m_values{{fill, fill, fill}} {}

    bool sameValues(const ShapeIntTriple& o) const { return m_values == o.m_values; }

    std::array<shape_int, 3> m_values{};
};

}  // namespace detail

// A voxel index or a set of strides; any signed values, also ones beyond a grid.
class Index3D : public detail::ShapeIntTriple {
public:
    Index3D() = default;
    Index3D(shape_int i, shape_int j, shape_int k) : ShapeIntTriple(i, j, k) {}
    explicit Index3D(shape_int fill) : ShapeIntTriple(fill) {}

    Index3D& operator+=(const Index3D& o)
    {
        for (int axis = 0; axis < 3; ++axis)
            m_values[axis] += o.m_values[axis];
        return *this;
    }
    Index3D operator+(const Index3D& o) const { return Index3D(*this) += o; }

    // One value subtracted from every component.
    Index3D& operator-=(shape_int s)
    {
        for (auto& v : m_values)
            v -= s;
        return *this;
    }
    Index3D operator-(shape_int s) const { return Index3D(*this) -= s; }

    // The linear index under the given strides.
    shape_int dot(const Index3D& strides) const
    {
        return m_values[0] * strides.m_values[0] + m_values[1] * strides.m_values[1] + m_values[2] * strides.m_values[2];
    }

    bool operator==(const Index3D& o) const { return sameValues(o); }
    bool operator!=(const Index3D& o) const { return !(*this == o); }
};

// The extents (nx, ny, nz) of a 3-D grid.
class Shape3D : public detail::ShapeIntTriple {
public:
    Shape3D() = default;
    Shape3D(shape_int nx, shape_int ny, shape_int nz) : ShapeIntTriple(nx, ny, nz) {}
    explicit Shape3D(shape_int fill) : ShapeIntTriple(fill) {}

    shape_int totalSize() const { return m_values[0] * m_values[1] * m_values[2]; }

    // The extents as an index, for index arithmetic such as first + shape.
    Index3D asIndex() const { return {m_values[0], m_values[1], m_values[2]}; }

    bool operator==(const Shape3D& o) const { return sameValues(o); }
    bool operator!=(const Shape3D& o) const { return !(*this == o); }
};

// Where a voxel iterator starts: at the first voxel, at the last one, or one past the last.
enum class IteratorPosition { First, Last, End };

// The offset (bit 0, bit 1, bit 2) of corner c of a voxel; any c outside 0 to 7 throws the
// wide string L"Index is out of range. Max 7!".
inline Index3D cornerIndexOffset(int corner)
{
    if (corner < 0 || corner > 7)
        throw L"Index is out of range. Max 7!";
    return {corner & 1, (corner >> 1) & 1, (corner >> 2) & 1};
}

// (1, nx, nx * ny): linear indices run x fastest.
inline Index3D stridesOf(const Shape3D& shape) { return {1, shape[0], shape[0] * shape[1]}; }

// Splits a linear index into (i, j, k) under the given strides, z first; the quotient rounds
// towards zero.
inline Index3D linearToIndex(shape_int linear, const Index3D& strides)
{
    Index3D index;
    for (int axis = 2; axis >= 0; --axis) {
        index[axis] = linear / strides[axis];
        linear = linear % strides[axis];
    }
    return index;
}

}  // namespace numerics
