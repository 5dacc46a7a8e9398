#pragma once
#include "physics/ICRU_Data.h"

#include <utility>
#include <vector>

// The effective energy of a measured depth-dose curve: the proton energy whose CSDA range in
// water equals the curve's distal 80 % depth.
class EffectiveEnergyDeterminator {
public:
    explicit EffectiveEnergyDeterminator(physics::ICRU_Data water);
    // With the built-in liquid-water table.
    EffectiveEnergyDeterminator();

    // depthDose: (depth mm, dose) pairs sorted, no depth twice. Throws std::runtime_error when
    // the curve never falls below 80 % of its maximum beyond it, or when its 80 % depth lies
    // outside the water table's ranges.
    double calculateEffectiveEnergy(const std::vector<std::pair<double, double>>& depthDose) const;

private:
    physics::ICRU_Data m_waterData;
};
