#pragma once
#include "numerics/function/Spline1D.h"
#include "physics/material/MaterialPropertiesTable.h"
#include "physics/material/VoxelProperties.h"

namespace dose_calculation {

// The multiple-scattering variance sigma^2 (mm2) of a proton beam of the energy (MeV, above 0)
// in air, against the distance travelled (mm), up to the largest distance needed (at least 0,
// taken as at least 100). The beam keeps its energy; the path is cut into cells of about 100 mm,
// so the values depend on the largest distance. 0 at distance 0.
numerics::Spline1D<double> airScattering(double energy, double distance,
                                         const physics::material::MaterialPropertiesTable& materials,
                                         const physics::material::VoxelProperties& air);

}  // namespace dose_calculation
