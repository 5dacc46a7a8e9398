#pragma once
#include "numerics/geometry/Interval1D.h"
#include "numerics/geometry/Interval3D.h"
#include "numerics/geometry/Line3D.h"

#include <boost/optional.hpp>

#include <utility>

namespace numerics {

// A finite cylinder around an axis line; the axial interval is in line parameters.
class Cylinder {
public:
    Cylinder(const Line3D& axis, const Interval1D& axialInterval, double radius);

    const Line3D& axis() const { return m_axis; }
    const Interval1D& axialInterval() const { return m_axialInterval; }
    double radius() const { return m_radius; }

    // Both axial ends and the mantle belong to the cylinder, without tolerance.
    bool isInside(const Point3D& point) const { return static_cast<bool>(cylinderCoordinates(point)); }
    // (radial distance, axial parameter) of a point inside; empty outside.
    boost::optional<std::pair<double, double>> cylinderCoordinates(const Point3D& point) const;

    // The axis-aligned box around both end discs.
    Interval3D boundingBox() const;

private:
    Line3D m_axis;
    Interval1D m_axialInterval;
    double m_radius;
};

}  // namespace numerics
