#pragma once
#include "numerics/geometry/Point3D.h"

namespace numerics {

// An axis-aligned box; it may be flat in one or two axes but is never a single point.
class Interval3D {
public:
    Interval3D(const Point3D& min, const Point3D& max);

    const Point3D& min() const { return m_min; }
    const Point3D& max() const { return m_max; }

    // Every bound widened by MEMBERSHIP_TOLERANCE; a NaN component is never inside.
    bool isInside(const Point3D& p) const
    {
        return insideOnAxis(m_min.x(), m_max.x(), p.x()) && insideOnAxis(m_min.y(), m_max.y(), p.y()) &&
               insideOnAxis(m_min.z(), m_max.z(), p.z());
    }

private:
    static bool insideOnAxis(double min, double max, double x)
    {
        return min <= x + MEMBERSHIP_TOLERANCE && max >= x - MEMBERSHIP_TOLERANCE;
    }

    Point3D m_min;
    Point3D m_max;
};

// Corner c (0 to 7) of the box from low to high: bit 0 takes high's x, bit 1 its y, bit 2 its z.
inline Point3D boxCorner(const Point3D& low, const Point3D& high, int corner)
{
    return {(corner & 1) != 0 ? high.x() : low.x(), (corner & 2) != 0 ? high.y() : low.y(),
            (corner & 4) != 0 ? high.z() : low.z()};
}

}  // namespace numerics
