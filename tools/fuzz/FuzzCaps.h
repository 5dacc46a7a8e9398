#pragma once
// The request fuzzers' own caps on what they compute, so that a run stays well under a second under
// the sanitizers. The program itself takes far larger requests; an input over the caps is only
// validated, and the structured inputs' edits stay within them.
namespace request_fuzzing {

// Voxels of the patient grid and of the dose grid, each.
constexpr double MAXIMUM_VOXELS = 20.0 * 20.0 * 20.0;
constexpr int MAXIMUM_CONTROL_POINTS = 4;
constexpr int MAXIMUM_DOSE_SPOTS = 4;
constexpr int MAXIMUM_SEARCH_SPOTS = 8;
constexpr int MAXIMUM_BRAGG_PEAK_POSITIONS = 8;
constexpr int MAXIMUM_AIR_ENERGIES = 4;
constexpr int MAXIMUM_AIR_DISTANCES = 16;
// A spot's lateral spread (sigma, mm) anywhere between the isocentre and the farthest corner of
// the patient and dose grids. A spot of a few hundred mm is far from any clinic's, but the aligned
// algorithm's memory once grew with it without bound: the cap lets such spots through, and keeps
// out those whose standard calculation alone takes seconds.
constexpr double MAXIMUM_SPOT_SIGMA = 1000.0;
// The distance of the moments' definition plane from the isocentre, mm.
constexpr double MAXIMUM_DEFINITION_PLANE = 1e6;

}  // namespace request_fuzzing
