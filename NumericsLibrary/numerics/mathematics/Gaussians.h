#pragma once
// Centred normal distributions for the lateral dose of a pencil beam: probabilities of
// intervals, rectangles and discs, and the interval that holds all but a given residual.
// erf is boost::math::erf's, bit for bit (libraryErf), its inverse boost::math::erf_inv; only
// the table-driven FastErf is faster.
#include "numerics/function/SampledFunction1D.h"
#include "numerics/geometry/Interval1D.h"
#include "numerics/geometry/UniformGrid1D.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace numerics {

class Gaussian1D {
public:
    // The variance (mm2); not tested.
    explicit Gaussian1D(double sigmaSquared);

    double sigmaSquared() const { return m_sigmaSquared; }
    // sqrt(2 sigma^2), the argument scale of erf.
    double scale() const { return m_scale; }

    // The probability of [a, b]; negative when b < a.
    double probability(double a, double b) const;
    double probability(const Interval1D& interval) const;
    double probabilityOutside(const Interval1D& interval) const;

    // The symmetric interval that holds the probability 1 - residual; the residual must lie in
    // (0, 1) (contract check; a residual of 1 would give an empty interval).
    Interval1D residualComplementInterval(double residual) const;

    // The probability of every cell of the grid. The cell edges are accumulated by repeated
    // addition of the spacing.
    SampledFunction1D<double> cellProbabilities(const UniformGrid1D& grid) const;
    // The same values into the caller's vector (resized to the grid's size), so that a caller
    // that integrates many grids reuses one buffer.
    void cellProbabilities(const UniformGrid1D& grid, std::vector<double>& values) const;
    // Only cells first to last (inclusive, within the grid) worked out, with the same values; the
    // others are left at 0. The edges before them are still accumulated one by one.
    void cellProbabilities(const UniformGrid1D& grid, std::size_t first, std::size_t last,
                           std::vector<double>& values) const;

private:
    double m_sigmaSquared;
    double m_scale;
};

// Independent x and y axes.
class Gaussian2D {
public:
    Gaussian2D(double sigmaSquaredX, double sigmaSquaredY);

    const Gaussian1D& x() const { return m_x; }
    const Gaussian1D& y() const { return m_y; }

    double probability(double ax, double bx, double ay, double by) const;
    double probability(const Interval1D& xInterval, const Interval1D& yInterval) const;
    double probabilityOutside(const Interval1D& xInterval, const Interval1D& yInterval) const;

    // The x and y intervals whose rectangle holds 1 - residual: each axis keeps
    // 1 - sqrt(1 - residual) outside.
    std::pair<Interval1D, Interval1D> residualComplementInterval(double residual) const;

private:
    Gaussian1D m_x;
    Gaussian1D m_y;
};

// A rotationally symmetric 2-D Gaussian with the given variance on each axis.
class RadialGaussian2D {
public:
    explicit RadialGaussian2D(double sigmaSquared) : m_twoSigmaSquared(2.0 * sigmaSquared) {}

    double sigmaSquared() const { return m_twoSigmaSquared / 2.0; }
    double probabilityInsideRadius(double r) const;
    double probabilityOutsideRadius(double r) const { return 1.0 - probabilityInsideRadius(r); }

private:
    double m_twoSigmaSquared;
};

}  // namespace numerics
