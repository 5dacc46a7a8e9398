/*
 * Holds a set's curves in shared, read-only form, together with a spline from their nominal to
 * their effective energies. The spline is built once, at construction, from the curves in the
 * given order. The queries take their range from the first and last curves, so they rely on both
 * energies ascending in that order.
 */
#include "radio_therapy/MeasuredIddSet.h"

#include "diagnostics/Contract.h"

namespace radio_therapy {

namespace {

numerics::PartitionedSpline1D energyFunction(const std::vector<MeasuredIddCurve>& curves)
{
    std::vector<double> nominal;
    std::vector<double> effective;
    nominal.reserve(curves.size());
    effective.reserve(curves.size());
    for (const auto& curve : curves) {
        nominal.push_back(curve.getNominalEnergy());
        effective.push_back(curve.getEffectiveEnergy());
    }
    return numerics::PartitionedSpline1D(numerics::PartitionedFunction1D<double>(nominal, effective), 1);
}

}  // namespace

MeasuredIddSet::MeasuredIddSet(const std::vector<MeasuredIddCurve>& curves)
    : m_energyFunction(energyFunction(curves))
{
    m_measuredDepthDoses.reserve(curves.size());
    for (const auto& curve : curves) {
        // Each curve is copied once; copies of the set share these copies.
        m_measuredDepthDoses.push_back(std::make_shared<const MeasuredIddCurve>(curve));
    }
}

double MeasuredIddSet::getEffectiveEnergy(double nominalEnergy) const
{
    Require(nominalEnergy >= m_measuredDepthDoses.front()->getNominalEnergy() &&
            nominalEnergy <= m_measuredDepthDoses.back()->getNominalEnergy());
    return m_energyFunction(nominalEnergy);
}

numerics::Interval1D MeasuredIddSet::getEffectiveEnergyInterval() const
{
    return numerics::Interval1D(m_measuredDepthDoses.front()->getEffectiveEnergy(),
                                m_measuredDepthDoses.back()->getEffectiveEnergy());
}

boost::optional<std::pair<std::int32_t, std::int32_t>> MeasuredIddSet::getBracketingIndices(
    double effectiveEnergy) const
{
    const auto count = static_cast<std::int32_t>(m_measuredDepthDoses.size());
    if (count < 2 || effectiveEnergy < m_measuredDepthDoses.front()->getEffectiveEnergy() ||
        effectiveEnergy > m_measuredDepthDoses.back()->getEffectiveEnergy()) {
        return boost::none;
    }
    // Stops at the last curve at the latest, since the energy is not above its effective energy.
    std::int32_t i = 0;
    // With effective energies 70, 100 and 150: 100 stops at i = 0 and gives (0, 1). 120 moves on
    // to i = 1 and gives (1, 2). 150 also gives (1, 2), because i + 2 < count ends the loop.
    while (i + 2 < count && effectiveEnergy > m_measuredDepthDoses[i + 1]->getEffectiveEnergy()) {
        ++i;
    }
    return std::make_pair(i, i + 1);
}

std::shared_ptr<const MeasuredIddCurve> MeasuredIddSet::getCurve(std::int32_t index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= m_measuredDepthDoses.size()) {
        return nullptr;
    }
    return m_measuredDepthDoses[static_cast<std::size_t>(index)];
}

}  // namespace radio_therapy
