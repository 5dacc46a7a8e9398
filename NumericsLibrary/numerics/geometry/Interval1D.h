#pragma once
#include "numerics/geometry/Tolerances.h"

#include <boost/optional.hpp>

#include <iosfwd>

namespace numerics {

// A closed interval of doubles, never a single point.
class Interval1D {
public:
    Interval1D(double min, double max);

    double min() const { return m_min; }
    double max() const { return m_max; }

    // Both ends belong to the interval, widened by MEMBERSHIP_TOLERANCE; a NaN is never inside.
    bool isInside(double x) const { return m_min <= x + MEMBERSHIP_TOLERANCE && m_max >= x - MEMBERSHIP_TOLERANCE; }

    // Exact comparison of both bounds.
    bool operator==(const Interval1D& other) const { return m_min == other.m_min && m_max == other.m_max; }
    bool operator!=(const Interval1D& other) const { return !(*this == other); }

private:
    double m_min;
    double m_max;
};

// The common part of two intervals; empty when they only touch or do not meet.
boost::optional<Interval1D> intersection(const Interval1D& a, const Interval1D& b);

// "[min,max]" in the stream's current number format.
std::ostream& operator<<(std::ostream& out, const Interval1D& interval);

}  // namespace numerics
