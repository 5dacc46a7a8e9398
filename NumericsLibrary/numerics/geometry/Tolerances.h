#pragma once
#include <cmath>

namespace numerics {

// Interval and box membership widens every bound by this much, so that points computed on a
// boundary (ray entry points, grid edges) still count as inside.
constexpr double MEMBERSHIP_TOLERANCE = 1e-10;

// Points, vectors and unit vectors are equal when no component differs by more than this.
constexpr double COMPONENT_TOLERANCE = 1e-9;

// A NaN on either side is never equal.
inline bool componentsEqual(double a, double b) { return std::abs(a - b) <= COMPONENT_TOLERANCE; }

}  // namespace numerics
