#pragma once
#include "numerics/geometry/Point2D.h"
#include "numerics/geometry/Point3D.h"
#include "numerics/geometry/Vector3D.h"
#include "numerics/transforms/Vector2D.h"

#include <algorithm>
#include <array>
#include <iosfwd>
#include <iterator>
#include <stdexcept>

namespace numerics {

// Four doubles (x, y, z, w), addressed 1 to 4. Points and vectors alike enter with w = 1.
class HomogeneousVector {
public:
    HomogeneousVector() = default;
    HomogeneousVector(double x, double y, double z, double w) : m_values{x, y, z, w} {}
    // Exactly four values; any other count throws std::domain_error.
    template <typename Iterator>
    HomogeneousVector(Iterator first, Iterator last)
    {
        if (std::distance(first, last) != 4) {
            throw std::domain_error("Could not construct vector due to inconsistent data length. ");
        }
        std::copy(first, last, m_values.begin());
    }
    explicit HomogeneousVector(const Point2D& p) : m_values{p.x(), p.y(), 0.0, 1.0} {}
    explicit HomogeneousVector(const Point3D& p) : m_values{p.x(), p.y(), p.z(), 1.0} {}
    explicit HomogeneousVector(const Vector2D& v) : m_values{v.x(), v.y(), 0.0, 1.0} {}
    explicit HomogeneousVector(const Vector3D& v) : m_values{v.x(), v.y(), v.z(), 1.0} {}

    // Component 1 to 4; any other index throws std::out_of_range.
    double operator()(int i) const;
    void set(int i, double value);

    double x() const { return m_values[0]; }
    double y() const { return m_values[1]; }
    double z() const { return m_values[2]; }
    double w() const { return m_values[3]; }

    // Divided by w; |w| < 1e-9 throws std::domain_error "Normalisation factor zero. ".
    Point2D toPoint2D() const;
    Vector2D toVector2D() const;
    Point3D toPoint3D() const;
    Vector3D toVector3D() const;

    // Every component within 1e-9.
    bool operator==(const HomogeneousVector& other) const;
    bool operator!=(const HomogeneousVector& other) const { return !(*this == other); }

private:
    double normalisation() const;

    std::array<double, 4> m_values{0.0, 0.0, 0.0, 1.0};
};

// "( x, y, z, w, ) "
std::ostream& operator<<(std::ostream& out, const HomogeneousVector& v);

}  // namespace numerics
