#pragma once
// A 4x4 homogeneous transform held by value. A point (x, y, z) is the column (x, y, z, 1), a
// direction (x, y, z, 0); the matrix multiplies from the left. Misuse throws standard
// exceptions with fixed texts.
#include "numerics/geometry/Point2D.h"
#include "numerics/geometry/Point3D.h"
#include "numerics/geometry/Vector3D.h"
#include "numerics/transforms/HomogeneousVector.h"
#include "numerics/transforms/Vector2D.h"

#include <array>
#include <cstddef>
#include <iosfwd>
#include <iterator>
#include <stdexcept>

namespace numerics {

class TransformMatrix {
public:
    // The identity.
    TransformMatrix() { setIdentity(); }
    // Exactly 16 values, row by row; any other count throws std::domain_error.
    template <typename Iterator>
    TransformMatrix(Iterator first, Iterator last)
    {
        if (std::distance(first, last) != 16) {
            throw std::domain_error("Could not construct Matrix due to inconsistent matrix dimensions. ");
        }
        std::copy(first, last, m_matrix.begin());
    }
    TransformMatrix(const TransformMatrix&) = default;
    TransformMatrix& operator=(const TransformMatrix&) = default;
    virtual ~TransformMatrix() = default;

    // Element (row - 1, col - 1); row and col run from 1 to 4, else std::out_of_range.
    double operator()(int row, int col) const;

    // Every pair of elements within 1e-9.
    bool operator==(const TransformMatrix& other) const;
    bool operator!=(const TransformMatrix& other) const { return !(*this == other); }

    // The full product M v.
    HomogeneousVector operator*(const HomogeneousVector& v) const;
    // this = this x b: the result applies b first, then the old matrix.
    TransformMatrix& operator*=(const TransformMatrix& b);

    // Points are divided by the resulting w (|w| < 1e-9 throws "Normalisation factor zero. ").
    Point2D transform(const Point2D& p) const;
    Point3D transform(const Point3D& p) const;
    // Directions: the translation column has no effect.
    Vector2D transform(const Vector2D& d) const { return {rowDot(0, d.x(), d.y(), 0.0), rowDot(1, d.x(), d.y(), 0.0)}; }
    Vector3D transform(const Vector3D& d) const
    {
        return {rowDot(0, d.x(), d.y(), d.z()), rowDot(1, d.x(), d.y(), d.z()), rowDot(2, d.x(), d.y(), d.z())};
    }

    // Perspective image in the x-y plane; a w below 1e-9 (the point at or behind the projection
    // centre) throws std::domain_error "Projection point not valid. ".
    Point2D project(const Point3D& p) const;

    HomogeneousVector translationColumn() const;
    // All four components, w included.
    void setTranslationColumn(const HomogeneousVector& v);
    void setIdentity();
    // Row 3 and the translation column stay.
    void transposeRotation();
    // Inverse of a rotation with translation, in place. The rotation block is transposed before
    // the translation's w is tested, so a failing call leaves it transposed.
    void invert();
    // General inverse of the rotation block through the LU decomposition; on failure the matrix
    // is unchanged.
    void invertRotationBlock();

    // replace: the translation column becomes v; otherwise this = this x T(v).
    virtual void translate(const HomogeneousVector& v, bool replace);
    // premultiply: this = T(-v) x this; otherwise the translation column becomes -(R v), R being
    // this matrix without its translation.
    virtual void translateOrigin(const HomogeneousVector& v, bool premultiply);

protected:
    double element(int row, int col) const { return m_matrix[index(row, col)]; }
    double& element(int row, int col) { return m_matrix[index(row, col)]; }

    // Row `row` of the rotation block dotted with (x, y, z), plus w times the translation.
    double rowDot(int row, double x, double y, double z, double w = 0.0) const
    {
        return element(row, 0) * x + element(row, 1) * y + element(row, 2) * z + element(row, 3) * w;
    }

    // this = other x this: the result applies this first, then other.
    void preMultiply(const TransformMatrix& other);

    // Rotation by an angle in degrees about axis 1, 2 or 3 (a negative axis negates the angle),
    // starting from the identity. Returns false, leaving the identity, for any other axis.
    bool setRotation(int axis, double degrees);

private:
    using Elements = std::array<double, 16>;

    static std::size_t index(int row, int col) { return static_cast<std::size_t>(4 * row + col); }
    static Elements product(const Elements& left, const Elements& right);

    Elements m_matrix;

    friend std::ostream& operator<<(std::ostream& out, const TransformMatrix& m);
};

// Precision 2, fixed notation, width 8 per element, one row per line.
std::ostream& operator<<(std::ostream& out, const TransformMatrix& m);

namespace detail {
// first, then second, as a copy of first's type.
template <typename T, typename U>
T appliedThen(T first, const U& second)
{
    first.compose(second);
    return first;
}

template <typename T>
T inverted(T transform)
{
    transform.invert();
    return transform;
}
}  // namespace detail

}  // namespace numerics
