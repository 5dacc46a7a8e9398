/*
 * Builds rotations about a coordinate axis through a centre, and composes or inverts them through
 * the shared TransformMatrix helpers while keeping the result typed as an orthonormal transform.
 */
#include "numerics/transforms/OrthonormalTransform3D.h"

#include <stdexcept>

namespace numerics {

OrthonormalTransform3D::OrthonormalTransform3D(int axis, double angleDegrees, const Point3D& centre)
{
    // setRotation signals an axis it cannot use by returning false, which becomes an exception
    // here.
    if (!setRotation(axis, angleDegrees)) {
        throw std::domain_error("Illegal rotational axis");
    }
    // Not premultiplied: the centre is subtracted before the rotation, giving R (x - centre).
    translateOrigin(centre, false);
}

OrthonormalTransform3D::OrthonormalTransform3D(const TransformMatrix& matrix, const Point3D& centre)
    : TransformMatrix(matrix)
{
    translateOrigin(centre, false);
}

void OrthonormalTransform3D::translate(const Point3D& p, bool replace) { translate(HomogeneousVector(p), replace); }

void OrthonormalTransform3D::translateOrigin(const Point3D& p, bool premultiply)
{
    translateOrigin(HomogeneousVector(p), premultiply);
}

OrthonormalTransform3D& OrthonormalTransform3D::compose(const OrthonormalTransform3D& other)
{
    preMultiply(other);
    return *this;
}

OrthonormalTransform3D OrthonormalTransform3D::inverse() const { return detail::inverted(*this); }

OrthonormalTransform3D operator*(const OrthonormalTransform3D& a, const OrthonormalTransform3D& b)
{
    return detail::appliedThen(a, b);
}

}  // namespace numerics
