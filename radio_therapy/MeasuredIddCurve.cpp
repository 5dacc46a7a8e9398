/*
 * Stores a curve's (depth, dose) pairs as measure points and builds its interpolating spline from
 * their depth and dose columns. The constructor checks the points only after the spline has been
 * built from them.
 */
#include "radio_therapy/MeasuredIddCurve.h"

#include "diagnostics/Contract.h"

#include <boost/range/algorithm_ext/is_sorted.hpp>

namespace radio_therapy {

namespace {

std::vector<MeasuredIddCurve::MeasurePoint> toPoints(const std::vector<std::pair<double, double>>& depthDose)
{
    std::vector<MeasuredIddCurve::MeasurePoint> points;
    points.reserve(depthDose.size());
    for (const auto& pair : depthDose) {
        points.push_back({pair.first, pair.second});
    }
    return points;
}

// Copies one field of every point, chosen by pointer to member, keeping point order.
std::vector<double> column(const std::vector<MeasuredIddCurve::MeasurePoint>& points,
                           double MeasuredIddCurve::MeasurePoint::*field)
{
    std::vector<double> values;
    values.reserve(points.size());
    for (const auto& point : points) {
        values.push_back(point.*field);
    }
    return values;
}

}  // namespace

// The spline is built from m_measuredDepthDose, which is declared before it and is therefore
// already filled.
MeasuredIddCurve::MeasuredIddCurve(const std::vector<std::pair<double, double>>& depthDose, double nominalEnergy,
                                   double effectiveEnergy)
    : m_measuredDepthDose(toPoints(depthDose))
    , m_effectiveEnergy(effectiveEnergy)
    , m_nominalEnergy(nominalEnergy)
    , m_depthDoseSpline(numerics::PartitionedFunction1D<double>(getDepthVector(m_measuredDepthDose),
                                                                getDoseVector(m_measuredDepthDose)),
                        1)
{
    Require(m_measuredDepthDose.size() >= 3) << Note("Measured IDD data input contains less than 3 depths.");
    // Rejects any two neighbouring depths that are in falling order.
    Require(boost::range::is_sorted(getDepthVector(m_measuredDepthDose)))
        << Note("Measured IDD data input is not sorted.");
}

double MeasuredIddCurve::getBraggPeakDepth() const
{
    double bestDose = 0.;
    double bestDepth = 0.;
    for (const auto& point : m_measuredDepthDose) {
        // The strict comparison keeps the first of equal maxima: doses 0.2, 0.9, 0.9 at 10, 20 and
        // 30 mm give 20.
        if (point.dose > bestDose) {
            bestDose = point.dose;
            bestDepth = point.depth;
        }
    }
    return bestDepth;
}

std::vector<double> getDepthVector(const std::vector<MeasuredIddCurve::MeasurePoint>& points)
{
    return column(points, &MeasuredIddCurve::MeasurePoint::depth);
}

std::vector<double> getDoseVector(const std::vector<MeasuredIddCurve::MeasurePoint>& points)
{
    return column(points, &MeasuredIddCurve::MeasurePoint::dose);
}

}  // namespace radio_therapy
