/*
 * Intersects a line with an axis-aligned box and with a plane. Both return line parameters, which
 * pointAt turns into points.
 */
#include "numerics/geometry/Intersections.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace numerics {

boost::optional<std::pair<double, double>> intersectLineWithBox(const Line3D& line, const Interval3D& box)
{
    // Slab method that keeps only hits that lie on the box; an edge or corner may be hit twice.
    std::array<double, 6> hits{};
    std::size_t count = 0;
    const auto keepIfOnBox = [&](double t) {
        if (box.isInside(line.pointAt(t)))
            hits[count++] = t;
    };
    for (int axis = 0; axis < 3; ++axis) {
        const double d = line.direction()[axis];
        if (d == 0.0)
            continue;
        // Each axis with a nonzero direction component gives two face crossings. A crossing is
        // kept only if its point lies on the box within tolerance, so at most 6 are stored.
        keepIfOnBox((box.min()[axis] - line.origin()[axis]) / d);
        keepIfOnBox((box.max()[axis] - line.origin()[axis]) / d);
    }
    if (count == 0)
        return boost::none;
    // The extreme kept parameters are the entry and exit; for example, hits 3, 1 and 3 give (1,
    // 3).
    const auto range = std::minmax_element(hits.begin(), hits.begin() + count);
    return std::make_pair(*range.first, *range.second);
}

boost::optional<double> intersectLineWithPlane(const Line3D& line, const Plane3D& plane)
{
    const double denominator = line.direction().dot(plane.normal());
    if (std::abs(denominator) <= 1e-8)
        return boost::none;
    // This computes (plane point - origin) . normal / (direction . normal). Because the direction
    // is a unit vector, the result is a length along the line.
    return Vector3D(line.origin(), plane.point()).dot(Vector3D(plane.normal())) / denominator;
}

}  // namespace numerics
