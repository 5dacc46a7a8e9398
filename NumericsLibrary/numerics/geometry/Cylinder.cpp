#include "numerics/geometry/Cylinder.h"

#include "diagnostics/Contract.h"

#include <algorithm>

namespace numerics {

Cylinder::Cylinder(const Line3D& axis, const Interval1D& axialInterval, double radius)
    : m_axis(axis), m_axialInterval(axialInterval), m_radius(radius)
{
    Require(radius > 0.0) << Note(radius);
}

boost::optional<std::pair<double, double>> Cylinder::cylinderCoordinates(const Point3D& point) const
{
    const double t = lineParameter(point, m_axis);
    if (m_axialInterval.min() > t || m_axialInterval.max() < t)
        return boost::none;
    const double r = Vector3D(point, m_axis.pointAt(t)).norm();
    if (r > m_radius)
        return boost::none;
    return std::make_pair(r, t);
}

Interval3D Cylinder::boundingBox() const
{
    const Point3D start = m_axis.pointAt(m_axialInterval.min());
    const Point3D stop = m_axis.pointAt(m_axialInterval.max());
    const Vector3D d(m_axis.direction());
    // |e_i x d| is the sine of the angle between the axis and coordinate axis i: the half-extent
    // of an end disc along that axis per unit radius.
    const Vector3D extent(m_radius * Vector3D(1, 0, 0).cross(d).norm(), m_radius * Vector3D(0, 1, 0).cross(d).norm(),
                          m_radius * Vector3D(0, 0, 1).cross(d).norm());
    Point3D lower(std::min(start.x(), stop.x()), std::min(start.y(), stop.y()), std::min(start.z(), stop.z()));
    Point3D upper(std::max(start.x(), stop.x()), std::max(start.y(), stop.y()), std::max(start.z(), stop.z()));
    lower -= extent;
    upper += extent;
    return Interval3D(lower, upper);
}

}  // namespace numerics
