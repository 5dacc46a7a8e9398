#pragma once
#include "numerics/geometry/Point3D.h"
#include "numerics/geometry/UnitVector3D.h"
#include "numerics/geometry/Vector3D.h"
#include "numerics/transforms/TransformMatrix.h"

namespace numerics {

// A rotation about a coordinate axis through a centre: x maps to R (x - centre). The transform
// of the beam and spot geometry. Transforms compose left to right: a * b applies a, then b.
class OrthonormalTransform3D : public TransformMatrix {
public:
    // Axis 1, 2 or 3 (negative: the same axis with the angle negated), angle in degrees; any
    // other axis throws std::domain_error "Illegal rotational axis".
    OrthonormalTransform3D(int axis, double angleDegrees, const Point3D& centre);
    // The matrix with its origin moved to the centre (translateOrigin, not premultiplied).
    OrthonormalTransform3D(const TransformMatrix& matrix, const Point3D& centre);

    using TransformMatrix::transform;
    using TransformMatrix::translate;
    using TransformMatrix::translateOrigin;
    virtual void translate(const Point3D& p, bool replace);
    virtual void translateOrigin(const Point3D& p, bool premultiply);

    // this = other x this: the result applies this first, then other.
    OrthonormalTransform3D& compose(const OrthonormalTransform3D& other);
    OrthonormalTransform3D inverse() const;

    // Rows 0..2 of M (x, y, z, 1); row 3 is ignored.
    Point3D transformPoint(const Point3D& p) const
    {
        return {rowDot(0, p.x(), p.y(), p.z(), 1.0), rowDot(1, p.x(), p.y(), p.z(), 1.0),
                rowDot(2, p.x(), p.y(), p.z(), 1.0)};
    }
    // The rotated direction, normalised again.
    UnitVector3D transformDirection(const UnitVector3D& u) const
    {
        return {rowDot(0, u.x(), u.y(), u.z()), rowDot(1, u.x(), u.y(), u.z()), rowDot(2, u.x(), u.y(), u.z())};
    }
};

// a, then b: the matrix b x a.
OrthonormalTransform3D operator*(const OrthonormalTransform3D& a, const OrthonormalTransform3D& b);

}  // namespace numerics
