/*
 * Rotations only. The 3-D constructor turns a false from setRotation into std::domain_error, and
 * the 2-D constructor always uses axis 3. Composing and inverting go through the detail helpers,
 * which work on a copy and return it, so the operand passed in stays as it was.
 */
#include "numerics/transforms/RotationalTransforms.h"

#include <stdexcept>

namespace numerics {

RotationalTransform3D::RotationalTransform3D(int axis, double angleDegrees)
{
    if (!setRotation(axis, angleDegrees)) {
        throw std::domain_error("Illegal rotational axis ");
    }
}

RotationalTransform3D& RotationalTransform3D::compose(const RotationalTransform3D& other)
{
    preMultiply(other);
    return *this;
}

// setRotation leaves the translation at zero, so for a rotation built that way invert only
// transposes the rotation block.
RotationalTransform3D RotationalTransform3D::inverse() const { return detail::inverted(*this); }

RotationalTransform3D operator*(const RotationalTransform3D& a, const RotationalTransform3D& b)
{
    return detail::appliedThen(a, b);
}

// Axis 3 is always in range, so setRotation's return value needs no check here.
RotationalTransform2D::RotationalTransform2D(double angleDegrees) { setRotation(3, angleDegrees); }

RotationalTransform2D& RotationalTransform2D::compose(const RotationalTransform2D& other)
{
    preMultiply(other);
    return *this;
}

RotationalTransform2D RotationalTransform2D::inverse() const { return detail::inverted(*this); }

RotationalTransform2D operator*(const RotationalTransform2D& a, const RotationalTransform2D& b)
{
    return detail::appliedThen(a, b);
}

}  // namespace numerics
