#include "numerics/transforms/ProjectionTransform.h"

#include <cmath>
#include <stdexcept>

namespace numerics {

ProjectionTransform::ProjectionTransform(double distance, const Point2D& centre)
{
    // Tested as "not below the threshold" so a NaN distance poisons the matrix instead of
    // passing for a parallel projection.
    if (!(std::fabs(distance) < 1e-9)) {
        const double inverseDistance = 1.0 / distance;
        if (std::fabs(inverseDistance) < 1e-9) {
            throw std::domain_error("Projection distance cannot be infinity. ");
        }
        element(3, 2) = inverseDistance;
        element(3, 3) = 0.0;
    }
    translateOrigin(centre);
}

void ProjectionTransform::translate(const Point3D& p) { translate(HomogeneousVector(p), false); }

void ProjectionTransform::translateOrigin(const Point2D& p) { translateOrigin(HomogeneousVector(p), true); }

ProjectionTransform& ProjectionTransform::compose(const TransformMatrix& other)
{
    preMultiply(other);
    return *this;
}

ProjectionTransform operator*(const ProjectionTransform& a, const ProjectionTransform& b)
{
    return detail::appliedThen(a, b);
}

ProjectionTransform operator*(const ProjectionTransform& a, const OrthonormalTransform3D& b)
{
    return detail::appliedThen(a, b);
}

ProjectionTransform operator*(const OrthonormalTransform3D& a, const ProjectionTransform& b)
{
    // The matrix b x a, kept as a projection.
    ProjectionTransform result(b);
    result *= a;
    return result;
}

}  // namespace numerics
