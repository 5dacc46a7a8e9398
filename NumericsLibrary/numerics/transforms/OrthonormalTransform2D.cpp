/*
 * Implements a plane rotation as a 4 x 4 rotation about the z axis with its origin moved to a
 * centre, and maps 2-D points through the first two matrix rows with z = 0 and w = 1.
 */
#include "numerics/transforms/OrthonormalTransform2D.h"

namespace numerics {

OrthonormalTransform2D::OrthonormalTransform2D(double angleDegrees, const Point2D& centre)
{
    // A rotation in the x-y plane is a rotation about axis 3; the boolean setRotation returns is
    // not checked here, unlike in the 3-D constructor.
    setRotation(3, angleDegrees);
    translateOrigin(centre, false);
}

OrthonormalTransform2D::OrthonormalTransform2D(const TransformMatrix& matrix, const Point2D& centre)
    : TransformMatrix(matrix)
{
    // The copied matrix keeps its rotation; only its origin moves to the centre.
    translateOrigin(centre, false);
}

void OrthonormalTransform2D::translate(const Point2D& p, bool replace) { translate(HomogeneousVector(p), replace); }

void OrthonormalTransform2D::translateOrigin(const Point2D& p, bool premultiply)
{
    translateOrigin(HomogeneousVector(p), premultiply);
}

OrthonormalTransform2D& OrthonormalTransform2D::compose(const OrthonormalTransform2D& other)
{
    preMultiply(other);
    return *this;
}

OrthonormalTransform2D OrthonormalTransform2D::inverse() const { return detail::inverted(*this); }

Point2D OrthonormalTransform2D::transform(const Point2D& p) const
{
    double x = 0.0;
    double y = 0.0;
    transform(p.x(), p.y(), x, y);
    return {x, y};
}

void OrthonormalTransform2D::transform(double x, double y, double& xOut, double& yOut) const
{
    // w enters as 1, so the fourth column, the translation, is added.
    xOut = rowDot(0, x, y, 0.0, 1.0);
    yOut = rowDot(1, x, y, 0.0, 1.0);
}

OrthonormalTransform2D operator*(const OrthonormalTransform2D& a, const OrthonormalTransform2D& b)
{
    // Applies a, then b.
    return detail::appliedThen(a, b);
}

}  // namespace numerics
