#pragma once
#include "numerics/function/PartitionedSpline1D.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace radio_therapy {

// An integral depth-dose curve measured in water at one nominal beam energy.
// Depths in mm of water, doses as the folder reader leaves them after its calibration.
class MeasuredIddCurve {
public:
    struct MeasurePoint {
        double depth;
        double dose;
    };

    // depthDose: (depth, dose) pairs, at least three, depths strictly increasing.
    MeasuredIddCurve(const std::vector<std::pair<double, double>>& depthDose, double nominalEnergy,
                     double effectiveEnergy);
    MeasuredIddCurve(const MeasuredIddCurve& other) = default;
    MeasuredIddCurve& operator=(const MeasuredIddCurve& other) = default;
    virtual ~MeasuredIddCurve() = default;

    double getNominalEnergy() const { return m_nominalEnergy; }
    double getEffectiveEnergy() const { return m_effectiveEnergy; }

    // Depth of the first point that carries the largest dose; 0 when no dose is above 0.
    double getBraggPeakDepth() const;

    // Linear interpolation of the points, 0 outside [first depth, last depth].
    double getDose(double depth) const { return m_depthDoseSpline(depth); }
    // The same for ascending depths: hint (start with 0) keeps the place from depth to depth.
    double getDose(double depth, std::size_t& hint) const { return m_depthDoseSpline(depth, hint); }

    double getMinDepth() const { return m_measuredDepthDose.front().depth; }
    double getMaxDepth() const { return m_measuredDepthDose.back().depth; }

private:
    std::vector<MeasurePoint> m_measuredDepthDose;
    double m_effectiveEnergy;
    double m_nominalEnergy;
    numerics::PartitionedSpline1D m_depthDoseSpline;
};

std::vector<double> getDepthVector(const std::vector<MeasuredIddCurve::MeasurePoint>& points);
std::vector<double> getDoseVector(const std::vector<MeasuredIddCurve::MeasurePoint>& points);

}  // namespace radio_therapy
