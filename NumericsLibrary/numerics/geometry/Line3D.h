#pragma once
#include "numerics/geometry/Point3D.h"
#include "numerics/geometry/UnitVector3D.h"
#include "numerics/geometry/Vector3D.h"

namespace numerics {

// An origin and a unit direction; line parameters are lengths along the direction.
class Line3D {
public:
    // The direction is normalised once more, so rounding never accumulates.
    Line3D(const Point3D& origin, const UnitVector3D& direction)
        : m_origin(origin), m_direction(direction.x(), direction.y(), direction.z())
    {
    }

    const Point3D& origin() const { return m_origin; }
    const UnitVector3D& direction() const { return m_direction; }

    Point3D pointAt(double t) const
    {
        return {m_origin.x() + t * m_direction.x(), m_origin.y() + t * m_direction.y(),
                m_origin.z() + t * m_direction.z()};
    }

private:
    Point3D m_origin;
    UnitVector3D m_direction;
};

// The parameter of the foot of the perpendicular from the point to the line.
inline double lineParameter(const Point3D& point, const Line3D& line)
{
    return Vector3D(line.origin(), point).dot(Vector3D(line.direction()));
}

inline Point3D closestPointOnLine(const Point3D& point, const Line3D& line)
{
    return line.pointAt(lineParameter(point, line));
}

}  // namespace numerics
