#pragma once
#include <cstdint>

namespace numerics {

class Point2D {
public:
    Point2D() = default;
    Point2D(double x, double y) : m_x(x), m_y(y) {}

    double x() const { return m_x; }
    double y() const { return m_y; }

    // Component 0 or 1; any other index throws std::out_of_range.
    double operator[](std::int32_t index) const;
    double& operator[](std::int32_t index);

private:
    double m_x = 0.0;
    double m_y = 0.0;
};

}  // namespace numerics
