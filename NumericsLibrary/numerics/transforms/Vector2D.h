#pragma once

namespace numerics {

// A free 2-D vector, a type of its own beside Point2D; the transforms use it for 2-D directions.
class Vector2D {
public:
    Vector2D() = default;
    Vector2D(double x, double y) : m_x(x), m_y(y) {}

    double x() const { return m_x; }
    double y() const { return m_y; }

    double dot(const Vector2D& o) const { return m_x * o.m_x + m_y * o.m_y; }

private:
    double m_x = 0.0;
    double m_y = 0.0;
};

}  // namespace numerics
