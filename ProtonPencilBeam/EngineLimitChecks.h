#pragma once
// Values that pass a request's field checks but that the dose engine cannot take: it treats them
// as broken invariants and would end the process. These checks run only after a request has
// passed all of its field checks, so a request that the field checks refuse keeps its message.
// Each throws validation_error with a fixed text. Each limit is applied only to what the
// calculation reads: a spare treatment machine that the beam does not name, or range shifters
// that a calculation never looks at, are no reason to refuse a request.
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/RequestChecks.h"

#include <limits>

// The most voxels a dose or patient grid may hold: linear voxel indices are 32-bit in results
// and in the spot-dose file.
constexpr long long MAXIMUM_GRID_VOXELS = 2147483647LL;

// A beam-dose result is one protocol-buffers message, which the library refuses to write at 2 GiB
// or more. Each dose value is an element of an unpacked repeated float: a one-byte tag and four
// bytes. Everything else of the result (unit, beam number, grid, length prefixes) takes well under
// the bytes kept free for it.
constexpr long long MAXIMUM_RESULT_MESSAGE_BYTES = 2147483647LL;
constexpr long long BEAM_DOSE_VALUE_BYTES = 5;
constexpr long long BEAM_DOSE_RESULT_OTHER_BYTES = 1024;
constexpr long long MAXIMUM_BEAM_DOSE_VOXELS =
    (MAXIMUM_RESULT_MESSAGE_BYTES - BEAM_DOSE_RESULT_OTHER_BYTES) / BEAM_DOSE_VALUE_BYTES;

// The finest grid, and the farthest voxel face from the origin, in mm: within them every voxel
// lies at least 8000 units of the last place apart from the next, so a grid's voxels and its extent
// never collapse into one value.
constexpr double MINIMUM_GRID_SPACING = 0.001;
constexpr double MAXIMUM_GRID_COORDINATE = 1e9;

// The model grid takes the X spacing on every axis: the Y and Z spacings must equal it to within this
// relative difference, so that a grid is computed and reported at the spacing it asks for.
constexpr double GRID_SPACING_AXIS_TOLERANCE = 1e-6;

// The finest patient grid the patient model takes, in mm.
constexpr double MINIMUM_PATIENT_GRID_SPACING = 0.01;

// The longest air-scattering distance, in mm: the air ray is sampled whole, cell by cell.
constexpr double MAXIMUM_AIR_SCATTERING_DISTANCE = 1e6;

// The thickest range shifter, in mm: the slab is sampled whole in cells of 5 mm.
constexpr double MAXIMUM_RANGE_SHIFTER_THICKNESS = 1e6;
// The farthest range-shifter face from the isocenter, in mm: the beam is carried from the slab
// to the patient's surface to within 1e-6 mm, which positions far beyond it cannot resolve.
constexpr double MAXIMUM_RANGE_SHIFTER_POSITION = 1e6;

// The farthest plane from the isocenter, in mm, on which a spot's moments may be given: above any beam
// line (a few metres). The moments are carried through the air between their plane and the patient,
// and the scattering model holds only while that air is well within the beam's range: from some 145 m
// of air on at 100 MeV (its water-equivalent half near the Bragg peak's depth) the carried moments were
// no covariance, and the doses came out not a number or the run ended in a contract check. 10 m of air
// is some 11 mm of water. Far beyond, from some 1e10 mm on, the carried plane also misses the surface
// by more than the transport's 1e-6 mm.
constexpr double MAXIMUM_DEFINITION_PLANE_DISTANCE = 1e4;
// The largest theta squared, in rad^2: an angular spread of 0.1 rad, ten times that of any scanned
// beam. The decomposition tilts a subspot by up to about 2.4 times the spread; from a theta squared of
// about 0.4 on, the outer subspots turn 90 degrees and more and no longer advance along the beam; behind
// a range shifter far upstream the doses of such spots came out not a number, or the run ended in a
// contract check.
constexpr double MAXIMUM_THETA_SQUARED = 0.01;

// The spot-dose file holds each weight in single precision: a spot intensity must be below this in
// magnitude, the midpoint between the largest float and 2^128. Every value below it rounds to a finite
// float, among them 3.4028235e38, the largest float as it is usually printed; the midpoint itself
// rounds to infinity.
constexpr double SPOT_INTENSITY_LIMIT = double(std::numeric_limits<float>::max()) + 0x1p103;

void checkGridLimits(const contract::UniformPointGrid& grid);
void checkPatientLimits(const contract::PatientMaterialModel& model);
// What a calculation reads of the machine its beam names.
enum class MachineUse {
    GeometryAndRangeShifters,  // spot doses, Bragg-peak positions
    GeometryOnly,              // energies for Bragg-peak positions
};

void checkMachineLimits(const contract::ProtonTreatmentMachine& machine, MachineUse use);
void checkControlPointLimits(const contract::ControlPoint& controlPoint, ControlPointUse use);
// The scanning magnets deflect a spot about the machine's foci: a spot may lie no farther from the
// central axis (at the isocenter plane) than the focus of its direction lies from the isocenter, a
// deflection of at most 45 degrees. The engine follows every spot axis downstream through the
// patient; an axis turned near the perpendicular never crosses the planes it is followed to. For
// the requests whose spots are computed (spot doses, Bragg-peak positions), after the machine's
// and the control point's own limits.
void checkSpotDeflectionLimits(const contract::ControlPoint& controlPoint,
                               const contract::ProtonTreatmentMachine& machine);
// Only for beam-dose runs, which report one value per dose-grid voxel: refuses a dose grid of
// more than MAXIMUM_BEAM_DOSE_VOXELS voxels.
void checkBeamDoseLimits(const contract::ProtonPencilBeamDoseRequest& request);
// For spot-dose runs: refuses a dose grid of more than MAXIMUM_BEAM_DOSE_VOXELS voxels as well.
// Each worker deposits a spot on a dense block of the dose grid, as large as the whole grid for a
// spot that reaches across it, and the spot's dose and record take more for every voxel it
// reaches: on grids near the 2147483647 voxels that a voxel index can name, the first spots ran
// out of memory after the spot-dose file had been opened. Refused before anything is calculated.
void checkSpotDoseLimits(const contract::ProtonPencilBeamDoseRequest& request);
void checkSettingsLimits(const contract::ProtonPencilBeamSettings& settings);
// The nuclear halo's weight fit holds only for Bragg peaks less deep than
// dose_calculation::NuclearInteraction::MAXIMUM_BRAGG_PEAK_DEPTH. A control point whose doses read
// it (readsHaloWeights: the halo is switched on, or a range shifter's halo, weighted by the fit,
// is in the beam) and whose depth-dose curve peaks deeper (braggPeakDepth, mm) is refused. For
// every control point before the first spot is computed.
void checkHaloModelLimits(const contract::ControlPoint& controlPoint, double braggPeakDepth, bool readsHaloWeights);
void checkBraggPeakPositionLimits(const contract::Point& position);
void checkAirScatteringDistanceLimits(double distance);
