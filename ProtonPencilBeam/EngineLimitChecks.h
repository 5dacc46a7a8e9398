#pragma once
// Values that pass a request's field checks but that the dose engine cannot take: it treats them
// as broken invariants and would end the process. These checks run only after a request has
// passed all of its field checks, so a request that the field checks refuse keeps its message.
// Each throws validation_error with a fixed text. Each limit is applied only to what the
// calculation reads: a spare treatment machine that the beam does not name, or range shifters
// that a calculation never looks at, are no reason to refuse a request.
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/RequestChecks.h"

#include "dose_calculation/RangeShifter.h"
#include "dose_calculation/proton_spot_base/ProtonSpotData.h"
#include "numerics/transforms/ProtonSpotSetupGeometry.h"
#include "radio_therapy/PatientModel.h"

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
// never collapse into one value. Every other coordinate and distance of a request that places
// something in the patient system (isocentres, foci, the Bragg-peak search's points and offsets)
// keeps within the same reach, so that the lines and planes built from them stay resolved as well:
// an isocentre 1e300 mm out made the energy search's spot line a direction of no length.
constexpr double MINIMUM_GRID_SPACING = 0.001;
constexpr double MAXIMUM_GRID_COORDINATE = 1e9;

// Whether a coordinate or distance, in mm, lies within MAXIMUM_GRID_COORDINATE of 0 (NaN does not).
bool isWithinReach(double coordinate);

// The model grid takes the X spacing on every axis: the Y and Z spacings must equal it to within this
// relative difference, so that a grid is computed and reported at the spacing it asks for.
constexpr double GRID_SPACING_AXIS_TOLERANCE = 1e-6;

// The finest patient grid the patient model takes, in mm.
constexpr double MINIMUM_PATIENT_GRID_SPACING = 0.01;

// The longest air-scattering distance, in mm: the air ray is sampled whole, cell by cell.
constexpr double MAXIMUM_AIR_SCATTERING_DISTANCE = 1e6;

// The thickest range shifter, in mm: the slab is sampled whole in cells of 5 mm.
constexpr double MAXIMUM_RANGE_SHIFTER_THICKNESS = 1e6;

// The farthest plane from the isocenter, in mm, on which a spot's moments may be given: above any beam
// line (a few metres). The moments are carried through the air between their plane and the patient,
// and the scattering model holds only while that air is well within the beam's range: from some 145 m
// of air on at 100 MeV (its water-equivalent half near the Bragg peak's depth) the carried moments were
// no covariance, and the doses came out not a number or the run ended in a contract check. 10 m of air
// is some 11 mm of water. Far beyond, from some 1e10 mm on, the carried plane also misses the surface
// by more than the transport's 1e-6 mm.
constexpr double MAXIMUM_DEFINITION_PLANE_DISTANCE = 1e4;
// The farthest upstream face of a range shifter from the isocenter, in mm: the beam is carried from
// the slab to the patient through the air between, as from a definition plane, so the slab keeps
// within the same bound. At 1e6 mm a kilometre of air swamped every spot's own moments.
constexpr double MAXIMUM_RANGE_SHIFTER_POSITION = MAXIMUM_DEFINITION_PLANE_DISTANCE;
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
// A spot's moments describe the beam where it crosses their plane, and the transport carries them
// from there through the range shifter and the air to the patient. A slab upstream of that plane has
// already been passed by the beam they describe: carried back to it and through it, the beam would
// pass it twice (once in the moments, once in the transport). So the range shifter that a control
// point uses (the machine's first of that id, thicker than 0) must have its upstream face on or
// below the planes of both moments of each spot. For dose requests, after the spots' own limits.
void checkRangeShifterBelowMoments(const contract::ControlPoint& controlPoint,
                                   const contract::ProtonTreatmentMachine& machine);
// For beam-dose runs, which report one value per dose-grid voxel: refuses a dose grid of more than
// MAXIMUM_BEAM_DOSE_VOXELS voxels. Part of validation, so that hours of spot calculations never end
// in a result that cannot be written.
void checkBeamDoseLimits(const contract::ProtonPencilBeamDoseRequest& request);
// For spot-dose runs: refuses a dose grid of more than MAXIMUM_BEAM_DOSE_VOXELS voxels as well.
// Each worker deposits a spot on a dense block of the dose grid, as large as the whole grid for a
// spot that reaches across it, and the spot's dose and record take more for every voxel it
// reaches: on grids near the 2147483647 voxels that a voxel index can name, the first spots ran
// out of memory after the spot-dose file had been opened. Part of validation, like the other
// refusals of the request alone.
void checkSpotDoseLimits(const contract::ProtonPencilBeamDoseRequest& request);
void checkSettingsLimits(const contract::ProtonPencilBeamSettings& settings);
// The nuclear halo's weight fit holds only for Bragg peaks less deep than
// dose_calculation::NuclearInteraction::MAXIMUM_BRAGG_PEAK_DEPTH. A control point whose doses read
// it (readsHaloWeights: the halo is switched on, or a range shifter's halo, weighted by the fit,
// is in the beam) and whose depth-dose curve peaks deeper (braggPeakDepth, mm) is refused. For
// every control point before the first spot is computed.
void checkHaloModelLimits(const contract::ControlPoint& controlPoint, double braggPeakDepth, bool readsHaloWeights);
// A range shifter stands in the air in front of the patient. The transport carries a beam through
// the slab and then through the air to where it enters the patient, and a slab that reached into
// the patient was applied in front of it all the same: a metre of PMMA at the isocentre stopped every
// spot before the patient, and the run ended with no dose and no word. So the slab's downstream face
// must lie no farther along each spot's central axis than where that axis enters the patient (its
// first voxel that is not outside air, as the dose calculation finds it); an overlap no longer than a
// material ray's shortest step is rounding. The entry depends on the patient's densities and on each
// spot, so this runs once the patient model stands, for every spot of every control point through a
// range shifter, before the first spot is computed. geometry is the control point's. For the
// Bragg-peak search, which follows the central axis alone.
void checkRangeShifterBeforePatient(const radio_therapy::PatientModel& patient,
                                    numerics::ProtonSpotSetupGeometry geometry,
                                    const radio_therapy::RangeShifter& rangeShifter,
                                    const contract::ControlPoint& controlPoint);
// The same for one spot of a dose request, along its central axis and then along the axis of each
// of its subspots at the request's decomposition level: the dose is the subspots', each carried
// through the slab to where its own axis enters the patient. A spot whose central axis passes
// through a gap in the patient's surface enters it, off that axis, where its subspots do: a column
// of air on the axis let 44 mm of the slab reach into the water beside it.
void checkRangeShifterBeforePatient(const radio_therapy::PatientModel& patient,
                                    const proton_spot_base::ProtonSpotData& spot, int decompositionLevel,
                                    const radio_therapy::RangeShifter& rangeShifter,
                                    const contract::ControlPoint& controlPoint,
                                    const contract::ScanSpotPosition& scanSpot);
// The longest way, in mm, along a spot's central axis or a subspot's from the planes of its moments
// to where it enters the patient (its first voxel that is not outside air). The transport carries the moments
// that way through the air (and a range shifter), and the scattering model holds only while that air
// is well within the beam's range (MAXIMUM_DEFINITION_PLANE_DISTANCE): the moments' plane may lie
// that far upstream of the isocenter, the patient's surface as far downstream, and a beam line
// is a few metres long. With the isocentre placed 1000000 mm from the patient, a kilometre of air
// spread each spot so wide that the aligned algorithm's grid across it outgrew its 2147483647 cells
// once the spot-dose file had been opened.
constexpr double MAXIMUM_PATH_TO_PATIENT = 2 * MAXIMUM_DEFINITION_PLANE_DISTANCE;
// For dose requests, once the patient model stands, for every spot before the first is computed:
// refuses a spot that enters the patient farther than MAXIMUM_PATH_TO_PATIENT beyond the plane of
// its X moments, where the transport starts: along its central axis, and then along the axis of each
// of its subspots at the request's decomposition level, each carried from where its own axis crosses
// that plane to where it enters the patient. A spot whose central axis misses the patient, or passes
// it through a gap, may reach it along its subspots: with the patient a kilometre beyond the
// isocentre and beside the axis, the standard names computed such a spot with exit 0, and the
// transport carried its subspots through more air than its scattering model holds for.
void checkPathToPatient(const radio_therapy::PatientModel& patient, const proton_spot_base::ProtonSpotData& spot,
                        int decompositionLevel, const contract::ControlPoint& controlPoint,
                        const contract::ScanSpotPosition& scanSpot);
void checkBraggPeakPositionLimits(const contract::Point& position);
void checkAirScatteringDistanceLimits(double distance);
