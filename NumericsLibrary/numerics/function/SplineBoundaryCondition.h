#pragma once
#include <cstdint>

namespace numerics {

// What a 1-D spline takes as its value at the outer cell edge of one end:
// type 0 the end sample extrapolated linearly half a cell outwards, type 1 the end sample
// itself, type 2 the condition's value. Any other type acts as type 1.
template <typename T>
class SplineBoundaryCondition {
public:
    // The value is 0 (every component 0 for a record).
    explicit SplineBoundaryCondition(std::int32_t type) : m_type(type), m_value() {}
    // Type 2 with the given edge value.
    explicit SplineBoundaryCondition(const T& value) : m_type(2), m_value(value) {}

    std::int32_t type() const { return m_type; }
    const T& value() const { return m_value; }

private:
    std::int32_t m_type;
    T m_value;
};

template <typename T>
class SplineBoundaryConditions {
public:
    SplineBoundaryConditions(const SplineBoundaryCondition<T>& left, const SplineBoundaryCondition<T>& right)
        : m_left(left), m_right(right)
    {
    }

    const SplineBoundaryCondition<T>& left() const { return m_left; }
    const SplineBoundaryCondition<T>& right() const { return m_right; }

private:
    SplineBoundaryCondition<T> m_left;
    SplineBoundaryCondition<T> m_right;
};

}  // namespace numerics
