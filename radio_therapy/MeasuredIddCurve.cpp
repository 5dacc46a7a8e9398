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

}  // namespace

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
    Require(boost::range::is_sorted(getDepthVector(m_measuredDepthDose)))
        << Note("Measured IDD data input is not sorted.");
}

double MeasuredIddCurve::getBraggPeakDepth() const
{
    double bestDose = 0.;
    double bestDepth = 0.;
    for (const auto& point : m_measuredDepthDose) {
        if (point.dose > bestDose) {
            bestDose = point.dose;
            bestDepth = point.depth;
        }
    }
    return bestDepth;
}

std::vector<double> getDepthVector(const std::vector<MeasuredIddCurve::MeasurePoint>& points)
{
    std::vector<double> depths;
    depths.reserve(points.size());
    for (const auto& point : points) {
        depths.push_back(point.depth);
    }
    return depths;
}

std::vector<double> getDoseVector(const std::vector<MeasuredIddCurve::MeasurePoint>& points)
{
    std::vector<double> doses;
    doses.reserve(points.size());
    for (const auto& point : points) {
        doses.push_back(point.dose);
    }
    return doses;
}

}  // namespace radio_therapy
