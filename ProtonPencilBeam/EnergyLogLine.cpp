#include "ProtonPencilBeam/EnergyLogLine.h"

std::string energyLogLine(double effectiveEnergy, double nominalEnergy)
{
    // std::to_string prints a double in fixed notation with six decimals.
    return "Effective energy: " + std::to_string(effectiveEnergy) + ", nominal energy: " +
           std::to_string(nominalEnergy) + ".";
}
