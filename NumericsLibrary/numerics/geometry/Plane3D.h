#pragma once
#include "numerics/geometry/Point3D.h"
#include "numerics/geometry/UnitVector3D.h"

namespace numerics {

// A plane through a point with a unit normal.
class Plane3D {
public:
    Plane3D(const Point3D& point, const UnitVector3D& normal) : m_point(point), m_normal(normal) {}

    const Point3D& point() const { return m_point; }
    const UnitVector3D& normal() const { return m_normal; }

private:
    Point3D m_point;
    UnitVector3D m_normal;
};

}  // namespace numerics
