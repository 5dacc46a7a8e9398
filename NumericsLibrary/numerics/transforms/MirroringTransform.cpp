/*
 * Builds a reflection by negating one diagonal element of the matrix, and composes it with other
 * transforms by premultiplying.
 */
#include "numerics/transforms/MirroringTransform.h"

namespace numerics {

MirroringTransform::MirroringTransform(int axis)
{
    if (axis >= -3 && axis <= 3 && axis != 0) {
        const int mirrored = axis < 0 ? -axis : axis;
        // A negative axis mirrors the same coordinate, so -2 and 2 both negate element (1, 1).
        element(mirrored - 1, mirrored - 1) = -1.0;
    }
}

MirroringTransform& MirroringTransform::compose(const MirroringTransform& other)
{
    preMultiply(other);
    return *this;
}

MirroringTransform& MirroringTransform::compose(const OrthonormalTransform3D& other)
{
    preMultiply(other);
    return *this;
}

}  // namespace numerics
