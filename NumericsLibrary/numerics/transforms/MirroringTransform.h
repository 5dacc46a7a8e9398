#pragma once
#include "numerics/transforms/OrthonormalTransform3D.h"
#include "numerics/transforms/TransformMatrix.h"

namespace numerics {

// Reflection of one coordinate: axis 1 or -1 mirrors x, 2 or -2 y, 3 or -3 z; any other axis
// gives the identity.
class MirroringTransform : public TransformMatrix {
public:
    explicit MirroringTransform(int axis);

    // this = other x this: the result applies this first, then other.
    MirroringTransform& compose(const MirroringTransform& other);
    MirroringTransform& compose(const OrthonormalTransform3D& other);
};

}  // namespace numerics
