#pragma once
#include "radio_therapy/MeasuredIddCurve.h"
#include "radio_therapy/MeasuredIddSet.h"

#include <memory>
#include <utility>
#include <vector>

namespace radio_therapy {

// The depth-dose curve at an effective energy within a measured set: the two bracketing
// measured curves, each with its depth axis stretched so that both Bragg peaks fall on the
// power-law interpolated peak depth, blended linearly in energy.
class IddCurve {
public:
    // effectiveEnergy: within the set's effective-energy interval. Throws std::runtime_error when
    // the dose does not fall to 80 % of its peak before the deepest depth both curves reach.
    IddCurve(double effectiveEnergy, const MeasuredIddSet& set);
    virtual ~IddCurve() = default;

    // Dose at a depth (mm, at least 0); depths above the shallowest common measured depth
    // take the dose there.
    double getDose(double depth) const;
    // getDose at each depth, in ascending order: the measured curves are walked along once
    // instead of being searched at every depth.
    std::vector<double> getDoses(const std::vector<double>& depths) const;

    double getBraggDepth() const { return m_BraggDepth; }
    double getEffectiveEnergy() const { return m_effectiveEnergy; }
    double getNominalEnergy() const { return m_nominalEnergy; }
    double getMinDepth() const { return m_minDepth; }
    double getMaxDepth() const { return m_maxDepth; }
    // The depth (mm) beyond which every dose is 0: the deeper of the two measured curves' last
    // depths, each as its depth axis is stretched.
    double getDoseEndDepth() const;
    double get80PercentDepth() const { return m_depth80Percent; }
    double getDistalFalloff() const { return get80PercentDepth() - getBraggDepth(); }

private:
    double interpolationFraction() const;
    double find80PercentDepth() const;

    double m_effectiveEnergy;
    double m_nominalEnergy = 0.;
    double m_BraggDepth = 0.;
    double m_minDepth = 0.;
    double m_maxDepth = 0.;
    std::shared_ptr<const MeasuredIddCurve> m_measuredDepthDose0;
    std::shared_ptr<const MeasuredIddCurve> m_measuredDepthDose1;
    double m_energy0 = 0.;
    double m_energy1 = 0.;
    double m_depth0 = 0.;
    double m_depth1 = 0.;
    double m_depthScale0 = 0.;
    double m_depthScale1 = 0.;
    double m_depth80Percent = 0.;
};

// The pair of measured curves that bracket the effective energy; two empty pointers when the
// energy lies outside the set's effective energies.
std::pair<std::shared_ptr<const MeasuredIddCurve>, std::shared_ptr<const MeasuredIddCurve>> findBracketingCurves(
    double effectiveEnergy, const MeasuredIddSet& set);

}  // namespace radio_therapy
