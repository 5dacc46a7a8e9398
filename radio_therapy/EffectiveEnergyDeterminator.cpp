/*
 * Finds the depth where the curve, beyond its maximum, first falls below 80 % of that maximum, by
 * linear interpolation between the two points around that level. It scales that depth by the water
 * table's density into a range and looks up the water energy with that range. The constructors
 * only choose the water table, and calculateEffectiveEnergy keeps no state between calls.
 */
#include "radio_therapy/EffectiveEnergyDeterminator.h"

#include "diagnostics/Contract.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace {

constexpr int WATER_SAMPLES = 20000;
constexpr double DISTAL_LEVEL = 0.8;

}  // namespace

EffectiveEnergyDeterminator::EffectiveEnergyDeterminator(physics::ICRU_Data water)
    : m_waterData(std::move(water))
{
}

EffectiveEnergyDeterminator::EffectiveEnergyDeterminator()
    : m_waterData(WATER_SAMPLES)
{
}

double EffectiveEnergyDeterminator::calculateEffectiveEnergy(
    const std::vector<std::pair<double, double>>& depthDose) const
{
    // Pairs compare by depth first, so sorted means ascending depth.
    Require(std::is_sorted(depthDose.begin(), depthDose.end()));
    Require(std::adjacent_find(depthDose.begin(),depthDose.end(), [](std::pair<double, double> x, std::pair<double, double> y) {return x.first == y.first;}) == depthDose.end());

    const auto byDose = [](const std::pair<double, double>& a, const std::pair<double, double>& b) {
        return a.second < b.second;
    };
    // The first of equal maxima; the search for the 80 % level starts there.
    const auto maximum = std::max_element(depthDose.begin(), depthDose.end(), byDose);
    // An empty curve gives level 0, and then find_if starts at end and the call throws.
    const double level = maximum == depthDose.end() ? 0. : DISTAL_LEVEL * maximum->second;
    const auto level80 = std::find_if(maximum, depthDose.end(),
                                      [level](const std::pair<double, double>& point) { return point.second < level; });
    // Without a point below the level (no dose, or a curve cut in its peak) there is no 80 % depth.
    if (level80 == depthDose.end() || level80 == depthDose.begin()) {
        throw std::runtime_error(
            "EffectiveEnergyDeterminator::calculateEffectiveEnergy, The dose of the IDD does not fall below 80 % "
            "of its maximum");
    }
    const auto previous = std::prev(level80);
    // previous is at or above the level and level80 below it, so the denominator is never 0.
    // Example: (10 mm, 100) and (11 mm, 60) at the maximum 100 give level 80 and r80 = 10 +
    // 1·(−20)/(−40) = 10.5.
    const double r80 = previous->first + (level80->first - previous->first) * (level - previous->second) /
                                             (level80->second - previous->second);

    const double range = r80 * m_waterData.getDensity();
    // Ranges outside the table throw rather than being extrapolated by getEnergy.
    if (!m_waterData.validRangeInterval().isInside(range)) {
        throw std::runtime_error(
            "EffectiveEnergyDeterminator::calculateEffectiveEnergy, The range of the IDD is not within the "
            "interval of tabulated ICRU values");
    }
    return m_waterData.getEnergy(range);
}
