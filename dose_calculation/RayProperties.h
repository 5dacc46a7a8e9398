#pragma once
#include "numerics/function/SampledFunction1D.h"
#include "radio_therapy/MaterialRay.h"

#include <boost/optional.hpp>

namespace dose_calculation {

// What the patient material means for a proton beam along a material ray, one sample per used
// cell at the cell centre (the ray's interval grid).
struct RayProperties {
    numerics::SampledFunction1D<double> stoppingPowerRatios;      // linear, to water
    numerics::SampledFunction1D<double> massStoppingPowerRatios;  // to water
    numerics::SampledFunction1D<double> waterEquivalentDepths;    // mm
    numerics::SampledFunction1D<double> energies;                 // MeV
};

// mm of water; the energy of a proton never falls below the energy of this residual range.
inline constexpr double LOWEST_RESIDUAL_RANGE = 1.23;

// Slows a proton of initialEnergy (MeV) down along the ray, starting at the water-equivalent depth
// initialWaterEquivalentDepth (mm). A cell's stopping powers are taken at the energy on entering
// it; the residual range in water never drops below 1.23 mm. Empty when an energy leaves the
// stopping-power table of a cell's material or of water.
boost::optional<RayProperties> getPropertiesAlongRay(double initialEnergy, const radio_therapy::MaterialRay& materialRay,
                                                     double initialWaterEquivalentDepth);

}  // namespace dose_calculation
