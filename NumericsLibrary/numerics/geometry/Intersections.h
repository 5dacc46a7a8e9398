#pragma once
#include "numerics/geometry/Interval3D.h"
#include "numerics/geometry/Line3D.h"
#include "numerics/geometry/Plane3D.h"

#include <boost/optional.hpp>

#include <utility>

namespace numerics {

// Entry and exit parameters (smaller first) of the whole line, not just a ray, through the box
// including its 1e-10 tolerance; empty when the line misses it. A line that touches the box in
// one point gives two equal parameters.
boost::optional<std::pair<double, double>> intersectLineWithBox(const Line3D& line, const Interval3D& box);

// The line parameter of the crossing point; empty when the line runs parallel to the plane
// (|direction . normal| <= 1e-8).
boost::optional<double> intersectLineWithPlane(const Line3D& line, const Plane3D& plane);

}  // namespace numerics
