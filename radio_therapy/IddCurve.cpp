/*
 * Builds the depth-dose curve at any effective energy from the two measured curves that bracket
 * it. The constructor interpolates a Bragg depth between their peak depths and gives each curve a
 * depth scale that maps its own peak onto that depth. From these it fixes the common depth range,
 * the nominal energy and the 80 % depth. getDose and getDoses read each measured curve at the
 * scaled depth and blend the two doses linearly with the energy fraction.
 */
#include "radio_therapy/IddCurve.h"

#include "diagnostics/Contract.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>

namespace radio_therapy {

namespace {

constexpr double DEPTH_STEP = 0.01;  // mm, search step for the distal 80 % depth
constexpr double DISTAL_LEVEL = 0.8;

}  // namespace

std::pair<std::shared_ptr<const MeasuredIddCurve>, std::shared_ptr<const MeasuredIddCurve>> findBracketingCurves(
    double effectiveEnergy, const MeasuredIddSet& set)
{
    const auto indices = set.getBracketingIndices(effectiveEnergy);
    // No bracketing pair when getBracketingIndices finds none, for example at an energy outside
    // the set.
    if (!indices) {
        return {};
    }
    return {set.getCurve(indices->first), set.getCurve(indices->second)};
}

IddCurve::IddCurve(double effectiveEnergy, const MeasuredIddSet& set)
    : m_effectiveEnergy(effectiveEnergy)
{
    std::tie(m_measuredDepthDose0, m_measuredDepthDose1) = findBracketingCurves(effectiveEnergy, set);
    Check(m_measuredDepthDose0 && m_measuredDepthDose1);

    m_energy0 = m_measuredDepthDose0->getEffectiveEnergy();
    m_energy1 = m_measuredDepthDose1->getEffectiveEnergy();
    // Positive energies and depths keep the logarithms and the power law defined.
    Check(0 < m_energy0 && m_energy0 <= m_energy1);

    m_depth0 = m_measuredDepthDose0->getBraggPeakDepth();
    m_depth1 = m_measuredDepthDose1->getBraggPeakDepth();
    Check(0 < m_depth0 && 0 < m_depth1);

    // Power law through (energy0, depth0) and (energy1, depth1); for equal energies the base
    // is exactly 1 and the power 1 whatever the exponent.
    m_BraggDepth = m_depth0 * std::pow(m_effectiveEnergy / m_energy0,
                                       std::log(m_depth1 / m_depth0) / std::log(m_energy1 / m_energy0));
    // Example: energies 100 and 150 MeV with peaks at 75 and 150 mm give an exponent ln 2 / ln 1.5
    // ≈ 1.71, so 120 MeV gives 75·1.2^1.71 ≈ 102.4 mm.
    Check(0 < m_BraggDepth);

    // A depth z on this curve is read at z·scale on the measured curve. With the example, 75/102.4
    // ≈ 0.73 maps 102.4 mm onto curve 0's peak at 75 mm.
    m_depthScale0 = m_depth0 / m_BraggDepth;
    m_depthScale1 = m_depth1 / m_BraggDepth;

    // The deeper of the two first depths and the shallower of the two last depths, so that both
    // curves are measured across [m_minDepth, m_maxDepth].
    m_minDepth = std::max(m_measuredDepthDose0->getMinDepth() / m_depthScale0,
                          m_measuredDepthDose1->getMinDepth() / m_depthScale1);
    m_maxDepth = std::min(m_measuredDepthDose0->getMaxDepth() / m_depthScale0,
                          m_measuredDepthDose1->getMaxDepth() / m_depthScale1);

    const double nominal0 = m_measuredDepthDose0->getNominalEnergy();
    const double nominal1 = m_measuredDepthDose1->getNominalEnergy();
    // Same fraction as the doses: 120 MeV between 100 and 150 gives 0.4.
    m_nominalEnergy = nominal0 + interpolationFraction() * (nominal1 - nominal0);

    // Must come last: it calls getDose and getMaxDepth, which need the scales and the depth limits
    // set above.
    m_depth80Percent = find80PercentDepth();
}

double IddCurve::interpolationFraction() const
{
    // Equal energies would divide by 0. Fraction 0 gives curve 0 alone.
    if (m_energy1 == m_energy0) {
        return 0.;
    }
    return (m_effectiveEnergy - m_energy0) / (m_energy1 - m_energy0);
}

double IddCurve::getDose(double depth) const
{
    Require(depth >= 0);
    const double z = std::max(depth, m_minDepth);
    const double dose0 = m_measuredDepthDose0->getDose(z * m_depthScale0);
    const double dose1 = m_measuredDepthDose1->getDose(z * m_depthScale1);
    return dose0 + interpolationFraction() * (dose1 - dose0);
}

double IddCurve::getDoseEndDepth() const
{
    return std::max(m_measuredDepthDose0->getMaxDepth() / m_depthScale0,
                    m_measuredDepthDose1->getMaxDepth() / m_depthScale1);
}

std::vector<double> IddCurve::getDoses(const std::vector<double>& depths) const
{
    const double fraction = interpolationFraction();
    // Each hint is passed by reference and carried to the next depth, so each curve's search
    // resumes where the last one ended.
    std::size_t hint0 = 0;
    std::size_t hint1 = 0;
    std::vector<double> doses;
    doses.reserve(depths.size());
    for (const double depth : depths) {
        Require(depth >= 0);
        const double z = std::max(depth, m_minDepth);
        const double dose0 = m_measuredDepthDose0->getDose(z * m_depthScale0, hint0);
        const double dose1 = m_measuredDepthDose1->getDose(z * m_depthScale1, hint1);
        doses.push_back(dose0 + fraction * (dose1 - dose0));
    }
    return doses;
}

double IddCurve::find80PercentDepth() const
{
    // The level is taken from the dose at the interpolated Bragg depth, not from a searched
    // maximum of the blended curve.
    const double level = DISTAL_LEVEL * getDose(m_BraggDepth);
    double depth = m_BraggDepth;
    do {
        depth += DEPTH_STEP;
    } while (getDose(depth) > level && getMaxDepth() > depth);
    const double depth1 = depth;
    // Measured data decide this (a measurement that stops at the distal fall-off), so it is an
    // error of the machine's data, not of the program.
    if (!(depth1 < getMaxDepth())) {
        throw std::runtime_error("IddCurve: at the effective energy " + std::to_string(m_effectiveEnergy) +
                                 " MeV the dose does not fall to 80 % of its peak within the measured depths.");
    }

    // The previous step still lay above the level, or was the Bragg depth itself.
    const double depth0 = depth1 - DEPTH_STEP;
    const double dose0 = getDose(depth0);
    const double dose1 = getDose(depth1);
    Check(dose0 != dose1);
    // Example: 85 at 110.00 mm and 79 at 110.01 mm with level 80 give 110.00 + 0.01·(−5)/(−6) ≈
    // 110.0083 mm.
    return depth0 + (depth1 - depth0) * (level - dose0) / (dose1 - dose0);
}

}  // namespace radio_therapy
