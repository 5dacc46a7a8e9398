#pragma once
#include "dose_calculation/proton_spot_base/ProtonSpotData.h"
#include "dose_calculation/proton_spot_base/ProtonSubSpotData.h"

#include <vector>

namespace dose_calculation {

// Splits a spot into a square lattice of narrower subspots. Level 0 keeps the spot as its only
// subspot (weight 1, its own moments as halo moments); level n (1 to 5) gives (2n + 1)^2 subspots,
// numbered i * (2n + 1) + j with i the x index, each with its own offset, tilt, weight and
// narrower moments; only the middle one carries the spot's nuclear-halo moments. The subspots
// share the spot's curve and range shifter and get their own copies of its geometry; the spot's
// own geometry is left as it was, so decomposing the same spot twice gives the same subspots.
std::vector<proton_spot_base::ProtonSubSpotData> decomposeSpot(int spotDecompositionLevel,
                                                               const proton_spot_base::ProtonSpotData& spot);

// The probability of [lower, upper] under a centred 1-D Gaussian of standard deviation sigma.
double gaussianCellIntegral(double lower, double upper, double sigma);

}  // namespace dose_calculation
