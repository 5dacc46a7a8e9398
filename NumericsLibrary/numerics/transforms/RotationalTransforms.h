#pragma once
// Rotations about the origin in three and two dimensions. No part of the dose engine uses
// them; the beam geometry rotates through OrthonormalTransform3D.
#include "numerics/transforms/TransformMatrix.h"

namespace numerics {

class RotationalTransform3D : public TransformMatrix {
public:
    // Axis 1, 2 or 3 (negative: the angle negated), angle in degrees; any other axis throws
    // std::domain_error "Illegal rotational axis ".
    RotationalTransform3D(int axis, double angleDegrees);

    // this = other x this: the result applies this first, then other.
    RotationalTransform3D& compose(const RotationalTransform3D& other);
    RotationalTransform3D inverse() const;
};

// a, then b.
RotationalTransform3D operator*(const RotationalTransform3D& a, const RotationalTransform3D& b);

class RotationalTransform2D : public TransformMatrix {
public:
    // Rotation in the x-y plane, angle in degrees.
    explicit RotationalTransform2D(double angleDegrees);

    RotationalTransform2D& compose(const RotationalTransform2D& other);
    RotationalTransform2D inverse() const;
};

RotationalTransform2D operator*(const RotationalTransform2D& a, const RotationalTransform2D& b);

}  // namespace numerics
