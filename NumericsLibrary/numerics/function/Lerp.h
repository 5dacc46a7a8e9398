#pragma once

namespace numerics {

// (1 - t) a + t b; records blend component-wise through their own scaling and sum.
template <typename T>
T lerp(double t, const T& a, const T& b)
{
    return (1.0 - t) * a + t * b;
}

}  // namespace numerics
