/*
 * Works out probabilities of centred normal distributions. Gaussian1D divides interval edges by
 * sqrt(2 sigma^2) to get erf arguments, and returns half the difference of two libraryErf values.
 * Gaussian2D multiplies its two independent axes, and RadialGaussian2D uses the closed form for a
 * disc. The residual intervals invert erf with boost::math::erf_inv. Both grid overloads of
 * cellProbabilities end in the ranged one, which walks the cell edges once.
 */
#include "numerics/mathematics/Gaussians.h"

#include "numerics/mathematics/LibraryErf.h"

#include "diagnostics/Contract.h"

#include <boost/math/special_functions/erf.hpp>

#include <cmath>
#include <cstddef>
#include <vector>

namespace numerics {

// For sigmaSquared 2 the scale is 2, so the interval [-2, 2] becomes the erf arguments -1 and 1.
Gaussian1D::Gaussian1D(double sigmaSquared) : m_sigmaSquared(sigmaSquared), m_scale(std::sqrt(2.0 * sigmaSquared)) {}

double Gaussian1D::probability(double a, double b) const
{
    return 0.5 * (libraryErf(b / m_scale) - libraryErf(a / m_scale));
}

double Gaussian1D::probability(const Interval1D& interval) const { return probability(interval.min(), interval.max()); }

double Gaussian1D::probabilityOutside(const Interval1D& interval) const { return 1.0 - probability(interval); }

Interval1D Gaussian1D::residualComplementInterval(double residual) const
{
    Require(residual > 0 && residual <= 1.) << Note(residual);
    // P(|X| <= b) = erf(b / scale), so b = scale * erf_inv(1 - residual). A residual of 1 gives
    // erf_inv(0) = 0, which is an interval of zero width.
    const double b = m_scale * boost::math::erf_inv(1.0 - residual);
    return Interval1D(-b, b);
}

SampledFunction1D<double> Gaussian1D::cellProbabilities(const UniformGrid1D& grid) const
{
    std::vector<double> values;
    cellProbabilities(grid, values);
    return SampledFunction1D<double>(grid, std::move(values));
}

void Gaussian1D::cellProbabilities(const UniformGrid1D& grid, std::vector<double>& values) const
{
    cellProbabilities(grid, 0, static_cast<std::size_t>(grid.size()) - 1, values);
}

void Gaussian1D::cellProbabilities(const UniformGrid1D& grid, std::size_t first, std::size_t last,
                                   std::vector<double>& values) const
{
    // The cumulative probability up to an edge is 0.5 + probability(0, edge); erf(0) is exactly 0,
    // so only the edge's own erf is evaluated, once per edge.
    const auto cumulative = [this](double edge) { return 0.5 + 0.5 * libraryErf(edge / m_scale); };
    // Cells outside first..last keep the 0 written here, and the vector takes the grid's size
    // whatever it held before.
    values.assign(static_cast<std::size_t>(grid.size()), 0.0);
    double edge = grid.interval().min();
    // Reaches the lower edge of cell first by the same repeated addition the main loop uses. A
    // cell's edges therefore round the same way whichever range is asked for.
    for (std::size_t i = 0; i < first; ++i)
        edge += grid.spacing();
    double cdf = cumulative(edge);
    // Each cell is the difference of two consecutive cumulative values, so n cells cost n + 1 erf
    // evaluations.
    for (std::size_t i = first; i <= last; ++i) {
        const double previous = cdf;
        edge += grid.spacing();
        cdf = cumulative(edge);
        values[i] = cdf - previous;
    }
}

Gaussian2D::Gaussian2D(double sigmaSquaredX, double sigmaSquaredY) : m_x(sigmaSquaredX), m_y(sigmaSquaredY) {}

double Gaussian2D::probability(double ax, double bx, double ay, double by) const
{
    return m_x.probability(ax, bx) * m_y.probability(ay, by);
}

double Gaussian2D::probability(const Interval1D& xInterval, const Interval1D& yInterval) const
{
    return m_x.probability(xInterval) * m_y.probability(yInterval);
}

double Gaussian2D::probabilityOutside(const Interval1D& xInterval, const Interval1D& yInterval) const
{
    return 1.0 - probability(xInterval, yInterval);
}

std::pair<Interval1D, Interval1D> Gaussian2D::residualComplementInterval(double residual) const
{
    Require(residual > 0 && residual <= 1.) << Note(residual);
    // Independent axes multiply, and each axis keeps sqrt(1 - residual) inside, so the rectangle
    // keeps 1 - residual. For residual 0.19 each axis keeps 0.9 and leaves 0.1 outside.
    const double axisResidual = 1.0 - std::sqrt(1.0 - residual);
    return {m_x.residualComplementInterval(axisResidual), m_y.residualComplementInterval(axisResidual)};
}

// For equal variances on both axes, P(R <= r) = 1 - exp(-r^2 / (2 sigma^2)); r = 0 gives 0.
double RadialGaussian2D::probabilityInsideRadius(double r) const { return 1.0 - std::exp(-r * r / m_twoSigmaSquared); }

}  // namespace numerics
