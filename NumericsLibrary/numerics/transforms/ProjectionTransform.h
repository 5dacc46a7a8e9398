#pragma once
#include "numerics/geometry/Point2D.h"
#include "numerics/geometry/Point3D.h"
#include "numerics/transforms/OrthonormalTransform3D.h"
#include "numerics/transforms/TransformMatrix.h"

namespace numerics {

// Perspective projection onto the x-y plane from a centre at the given distance (w = z /
// distance), the image shifted by minus the 2-D centre; distance 0 is the parallel projection.
// Points are projected with the inherited project().
class ProjectionTransform : public TransformMatrix {
public:
    // |1 / distance| < 1e-9 throws std::domain_error "Projection distance cannot be infinity. ".
    ProjectionTransform(double distance, const Point2D& centre);

    using TransformMatrix::translate;
    using TransformMatrix::translateOrigin;
    // Always post-multiplies the translation (replace false).
    virtual void translate(const Point3D& p);
    // Always shifts the image (premultiply true).
    virtual void translateOrigin(const Point2D& p);

    // this = other x this: the result applies this first, then other.
    ProjectionTransform& compose(const TransformMatrix& other);
};

// Each applies its left operand first.
ProjectionTransform operator*(const ProjectionTransform& a, const ProjectionTransform& b);
ProjectionTransform operator*(const ProjectionTransform& a, const OrthonormalTransform3D& b);
ProjectionTransform operator*(const OrthonormalTransform3D& a, const ProjectionTransform& b);

}  // namespace numerics
