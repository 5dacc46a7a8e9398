/*
 * Implements the 4x4 transform on a row-major array of 16 doubles, with element (i, j) at 4i + j.
 * Products go through product: operator*= multiplies on the right and preMultiply on the left, and
 * translate and translateOrigin can build a pure shift and compose it on one side. setRotation
 * writes rotations starting from the identity. invert assumes an orthonormal rotation block; only
 * invertRotationBlock computes a general inverse. Points use the full homogeneous product, and
 * directions use rowDot with w = 0.
 */
#include "numerics/transforms/TransformMatrix.h"

#include "numerics/geometry/Tolerances.h"
#include "numerics/mathematics/LuDecomposition.h"

#include <cmath>
#include <iomanip>
#include <ostream>
#include <utility>
#include <vector>

namespace numerics {

namespace {
// Ten-digit pi, not the full double value: the rotation matrices, and every dose computed
// through them, are defined with this value (it differs from M_PI by about 4e-10).
constexpr double DEGREES_TO_RADIANS = 3.141592654 / 180.0;

// Quarter turns come out as exact zeros.
double snappedToZero(double value) { return std::fabs(value) < 1e-9 ? 0.0 : value; }
}  // namespace

double TransformMatrix::operator()(int row, int col) const
{
    // The public indices start at 1 and element's start at 0, so (1, 1) reads the first stored
    // value.
    if (row < 1 || row > 4 || col < 1 || col > 4) {
        throw std::out_of_range("Matrix element does not exist. ");
    }
    return element(row - 1, col - 1);
}

bool TransformMatrix::operator==(const TransformMatrix& other) const
{
    for (std::size_t i = 0; i < m_matrix.size(); ++i) {
        if (!componentsEqual(m_matrix[i], other.m_matrix[i])) {
            return false;
        }
    }
    return true;
}

HomogeneousVector TransformMatrix::operator*(const HomogeneousVector& v) const
{
    return {rowDot(0, v.x(), v.y(), v.z(), v.w()), rowDot(1, v.x(), v.y(), v.z(), v.w()),
            rowDot(2, v.x(), v.y(), v.z(), v.w()), rowDot(3, v.x(), v.y(), v.z(), v.w())};
}

TransformMatrix::Elements TransformMatrix::product(const Elements& left, const Elements& right)
{
    // product fills a fresh array, so operator*= and preMultiply can pass their own m_matrix as an
    // operand without overwriting values that are still being read.
    Elements result{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) {
                sum += left[index(i, k)] * right[index(k, j)];
            }
            result[index(i, j)] = sum;
        }
    }
    return result;
}

TransformMatrix& TransformMatrix::operator*=(const TransformMatrix& b)
{
    m_matrix = product(m_matrix, b.m_matrix);
    return *this;
}

void TransformMatrix::preMultiply(const TransformMatrix& other) { m_matrix = product(other.m_matrix, m_matrix); }

Point2D TransformMatrix::transform(const Point2D& p) const { return (*this * HomogeneousVector(p)).toPoint2D(); }

Point3D TransformMatrix::transform(const Point3D& p) const { return (*this * HomogeneousVector(p)).toPoint3D(); }

Point2D TransformMatrix::project(const Point3D& p) const
{
    // w is the fourth row applied to (x, y, z, 1). With a last row of (0, 0, 0, 1) it equals 1,
    // and the image is the plain x and y.
    const double w = rowDot(3, p.x(), p.y(), p.z(), 1.0);
    if (w < 1e-9) {
        throw std::domain_error("Projection point not valid. ");
    }
    return {rowDot(0, p.x(), p.y(), p.z(), 1.0) / w, rowDot(1, p.x(), p.y(), p.z(), 1.0) / w};
}

HomogeneousVector TransformMatrix::translationColumn() const
{
    return {element(0, 3), element(1, 3), element(2, 3), element(3, 3)};
}

void TransformMatrix::setTranslationColumn(const HomogeneousVector& v)
{
    element(0, 3) = v.x();
    element(1, 3) = v.y();
    element(2, 3) = v.z();
    element(3, 3) = v.w();
}

void TransformMatrix::setIdentity()
{
    m_matrix.fill(0.0);
    for (int i = 0; i < 4; ++i) {
        element(i, i) = 1.0;
    }
}

void TransformMatrix::transposeRotation()
{
    for (int i = 0; i < 3; ++i) {
        for (int j = i + 1; j < 3; ++j) {
            std::swap(element(i, j), element(j, i));
        }
    }
}

void TransformMatrix::invert()
{
    // The transposed block is the inverse rotation, and transform applies it to t as a direction,
    // giving -R^T t as the new translation. For example, setRotation(3, 90) with t = (5, 0, 0)
    // ends with translation (0, -5, 0).
    transposeRotation();
    const Vector3D t = translationColumn().toVector3D();
    const Vector3D p = transform(t);
    setTranslationColumn({-p.x(), -p.y(), -p.z(), 1.0});
}

void TransformMatrix::invertRotationBlock()
{
    std::vector<double> block;
    block.reserve(9);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            block.push_back(element(i, j));
        }
    }
    std::vector<double> inverse;
    invertMatrix(block, 3, inverse);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            element(i, j) = inverse[static_cast<std::size_t>(3 * i + j)];
        }
    }
}

void TransformMatrix::translate(const HomogeneousVector& v, bool replace)
{
    if (replace) {
        setTranslationColumn(v);
        return;
    }
    // A default-constructed matrix is the identity, so setting its column gives a pure shift T(v).
    // v's w lands in element (3, 3).
    TransformMatrix shift;
    shift.setTranslationColumn(v);
    *this *= shift;
}

void TransformMatrix::translateOrigin(const HomogeneousVector& v, bool premultiply)
{
    if (premultiply) {
        TransformMatrix shift;
        shift.setTranslationColumn({-v.x(), -v.y(), -v.z(), 1.0});
        preMultiply(shift);
        return;
    }
    // With its translation column zeroed, the copy is R alone, so p is R v without the old
    // translation. Element (3, 3) keeps its value.
    TransformMatrix rotation(*this);
    rotation.setTranslationColumn({0.0, 0.0, 0.0, 1.0});
    const HomogeneousVector p = rotation * v;
    setTranslationColumn({-p.x(), -p.y(), -p.z(), element(3, 3)});
}

bool TransformMatrix::setRotation(int axis, double degrees)
{
    setIdentity();
    // Axis 0 passes this range check but is refused by the switch's default, which also leaves the
    // identity.
    if (axis < -3 || axis > 3) {
        return false;
    }
    if (axis < 0) {
        axis = -axis;
        degrees = -degrees;
    }
    const double radians = degrees * DEGREES_TO_RADIANS;
    const double c = snappedToZero(std::cos(radians));
    const double s = snappedToZero(std::sin(radians));
    // The two axes of the rotated plane, in the order that puts +s above the diagonal for axes
    // 1 and 3 and below it for axis 2.
    int a = 0;
    int b = 0;
    switch (axis) {
    case 1: a = 1; b = 2; break;
    case 2: a = 2; b = 0; break;
    case 3: a = 0; b = 1; break;
    default: return false;
    }
    // For axis 3 at 90 degrees, c snaps to 0 and s is 1. Row 0 becomes (0, 1, 0) and row 1 becomes
    // (-1, 0, 0), taking (1, 0, 0) to (0, -1, 0).
    element(a, a) = c;
    element(a, b) = s;
    element(b, a) = -s;
    element(b, b) = c;
    return true;
}

std::ostream& operator<<(std::ostream& out, const TransformMatrix& m)
{
    // fixed and the precision of 2 stay set on the caller's stream after return. setw holds only
    // for the next output, so it is repeated for each element.
    out << std::setprecision(2) << '\n';
    for (int i = 0; i < 4; ++i) {
        out << '\n';
        for (int j = 0; j < 4; ++j) {
            out << std::fixed << std::setw(8) << m.element(i, j);
        }
    }
    return out << '\n';
}

}  // namespace numerics
