#pragma once
#include <string>

// "Effective energy: E, nominal energy: N." with both energies (MeV) in fixed notation with six
// decimals, as the calculators log the energy of a control point or of a found Bragg peak.
std::string energyLogLine(double effectiveEnergy, double nominalEnergy);
