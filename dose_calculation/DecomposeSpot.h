#pragma once
#include "dose_calculation/proton_spot_base/ProtonSpotData.h"
#include "dose_calculation/proton_spot_base/ProtonSubSpotData.h"

#include "numerics/geometry/Interval3D.h"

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

// How far the subspots of a level run from the spot's axis and along their own over the stretch of
// the spot's axis that a box of the patient system spans, widened by a margin (mm) on either side.
// Nothing is decomposed: the subspots start on the plane across the spot's axis where it crosses
// the X moments' plane, at most a lattice corner's offset from it, and turn by at most the corner
// subspots' angles. Each angle is widened by a relative margin of 1e-9: the geometry turns a
// subspot by 1.3e-10 of its angle more than asked, and rounds it as the compiler orders it.
struct SubspotReach {
    double low;     // the stretch, in the spot's z (mm)
    double high;
    double offset;  // the farthest that a subspot's axis lies from the spot's over the stretch (mm)
    double chord;   // the longest part of a subspot's axis over the stretch (mm)
    double turn;    // the largest angle between a subspot's axis and the gantry's z (rad)
    // The farthest that a point of a subspot's axis over the stretch lies along it from where the
    // axis crosses the gantry plane z = plane (mm); infinity where a subspot may turn parallel to it.
    double travel;
};
SubspotReach subspotReach(int spotDecompositionLevel, const proton_spot_base::ProtonSpotData& spot,
                          const numerics::Interval3D& box, double margin, double plane);

// The probability of [lower, upper] under a centred 1-D Gaussian of standard deviation sigma.
double gaussianCellIntegral(double lower, double upper, double sigma);

}  // namespace dose_calculation
