#pragma once
#include "numerics/geometry/Point2D.h"
#include "numerics/transforms/TransformMatrix.h"

namespace numerics {

// A rotation in the x-y plane about a centre: x maps to R (x - centre).
class OrthonormalTransform2D : public TransformMatrix {
public:
    OrthonormalTransform2D(double angleDegrees, const Point2D& centre);
    OrthonormalTransform2D(const TransformMatrix& matrix, const Point2D& centre);

    using TransformMatrix::transform;
    using TransformMatrix::translate;
    using TransformMatrix::translateOrigin;
    // The point enters as (x, y, 0, 1).
    virtual void translate(const Point2D& p, bool replace);
    virtual void translateOrigin(const Point2D& p, bool premultiply);

    // this = other x this: the result applies this first, then other.
    OrthonormalTransform2D& compose(const OrthonormalTransform2D& other);
    OrthonormalTransform2D inverse() const;

    // The first two rows, without division by w.
    Point2D transform(const Point2D& p) const;
    void transform(double x, double y, double& xOut, double& yOut) const;
};

OrthonormalTransform2D operator*(const OrthonormalTransform2D& a, const OrthonormalTransform2D& b);

}  // namespace numerics
