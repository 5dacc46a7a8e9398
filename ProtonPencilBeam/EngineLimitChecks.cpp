#include "ProtonPencilBeam/EngineLimitChecks.h"

#include "dose_calculation/BeamLineTransport.h"
#include "dose_calculation/DecomposeSpot.h"
#include "dose_calculation/NuclearInteraction.h"
#include "numerics/geometry/Intersections.h"
#include "radio_therapy/MaterialRay.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>

namespace {

constexpr double COVARIANCE_ROUNDING = 1e-9;

bool isFinitePoint(const contract::Point& point)
{
    return isFiniteNumber(point.x()) && isFiniteNumber(point.y()) && isFiniteNumber(point.z());
}

bool isPointWithinReach(const contract::Point& point)
{
    return isWithinReach(point.x()) && isWithinReach(point.y()) && isWithinReach(point.z());
}

long long voxelCount(const contract::GridSize& size)
{
    // Each extent is at least 1 and below 2^31, so the product of two fits; the third factor is
    // compared by division so that no product can overflow.
    const long long xy = static_cast<long long>(size.x()) * size.y();
    if (xy > MAXIMUM_GRID_VOXELS / size.z()) {
        return MAXIMUM_GRID_VOXELS + 1;
    }
    return xy * size.z();
}

// Both kinds of dose run take dose grids of at most MAXIMUM_BEAM_DOSE_VOXELS voxels; use says what
// for, in the refusal.
void refuseLargerDoseGrid(const contract::ProtonPencilBeamDoseRequest& request, const std::string& use)
{
    const contract::DoseGrid& doseGrid = request.dosegrid();
    const contract::UniformPointGrid& grid =
        usesPatientGrid(doseGrid) ? request.patientmaterialmodel().discretepatientmaterialmodel().uniformpointgrid()
                                  : doseGrid.uniformpointgrid();
    if (voxelCount(grid.gridsize()) > MAXIMUM_BEAM_DOSE_VOXELS) {
        throw validation_error("Request dose grid is too large " + use + ": more than " +
                               std::to_string(MAXIMUM_BEAM_DOSE_VOXELS) + " voxels.");
    }
}

void checkMomentsLimits(const contract::FermiEygesMoments& moments)
{
    refuseUnless(isFiniteNumber(moments.thetasquared()) && isFiniteNumber(moments.radiustheta()) &&
                     isFiniteNumber(moments.radiussquare()) && isFiniteNumber(moments.definitionplane()),
                 "Request scan spot position Fermi/Eyges moments are not finite numbers.");
    refuseUnless(moments.radiussquare() > 0, "Request scan spot position Fermi/Eyges moments radius square is negative.");
    refuseUnless(!(moments.thetasquared() < 0), "Request scan spot position Fermi/Eyges moments theta squared is negative.");
    refuseUnless(moments.thetasquared() <= MAXIMUM_THETA_SQUARED,
                 "Request scan spot position Fermi/Eyges moments theta squared must not be above 0.01 (an angular "
                 "spread of 0.1 rad).");
    // The moments are a covariance: radius-theta squared may exceed radius square times theta
    // squared only by the rounding of values that were meant to be equal.
    const double correlation = moments.radiustheta() * moments.radiustheta();
    const double bound = moments.radiussquare() * moments.thetasquared();
    refuseUnless(correlation <= bound + COVARIANCE_ROUNDING * bound,
                 "Request scan spot position Fermi/Eyges moments are not a covariance: radius theta squared exceeds "
                 "radius square times theta squared.");
    refuseUnless(std::abs(moments.definitionplane()) <= MAXIMUM_DEFINITION_PLANE_DISTANCE,
                 "Request scan spot position Fermi/Eyges moments definition plane must lie within 10000 mm of the "
                 "isocenter.");
}

// How far, in mm, a slab whose downstream face lies on the gantry plane z = downstreamFace reaches
// beyond where an axis enters the patient (its first voxel that is not outside air); 0 where the
// axis misses the patient or meets its grid only beyond the face. Both lines are the same axis,
// with the same line parameter, in the gantry and the patient system.
double rangeShifterOverlap(const radio_therapy::PatientModel& patient, const numerics::Line3D& axisInGantry,
                           const numerics::Line3D& axisInPatient, double downstreamFace)
{
    const boost::optional<double> face = dose_calculation::planeIntersection(downstreamFace, axisInGantry);
    // Only an axis that meets the patient's grid before the face can enter the patient there.
    const auto crossing = numerics::intersectLineWithBox(axisInPatient, patient.materialMatrix().grid().interval());
    if (!face || !crossing || !(crossing->first < *face - radio_therapy::MaterialRay::MIN_STEP_LENGTH))
        return 0.0;
    const boost::optional<radio_therapy::MaterialRay> ray = patient.rayTrace(axisInPatient);
    if (!ray)
        return 0.0;
    return std::max(0.0, *face - ray->interval().min());
}

// where: empty for the spot's central axis, else how the slab was found in the patient.
[[noreturn]] void refuseRangeShifterInPatient(const contract::ControlPoint& controlPoint,
                                              const contract::ScanSpotPosition& spot, double overlap,
                                              const std::string& where)
{
    std::ostringstream message;
    message << "Request control point " << controlPoint.controlpointindex()
            << " uses a range shifter that reaches into the patient: its downstream face lies " << std::fixed
            << std::setprecision(3) << overlap << " mm beyond where scan spot " << spot.scanspotpositionindex()
            << " enters the patient" << where << ".";
    throw validation_error(message.str());
}

}  // namespace

bool isWithinReach(double coordinate)
{
    return std::abs(coordinate) <= MAXIMUM_GRID_COORDINATE;
}

void checkGridLimits(const contract::UniformPointGrid& grid)
{
    refuseUnless(isFinitePoint(grid.firstpoint()), "Request uniform point grid first point is not a finite point.");
    const auto& size = grid.gridsize();
    refuseUnless(size.x() >= 1 && size.y() >= 1 && size.z() >= 1,
                 "Request uniform point grid size must be at least 1 on every axis.");
    // The grids are isotropic: only the X spacing is used.
    const double spacing = grid.gridspacing().x();
    refuseUnless(isFiniteNumber(spacing) && spacing > 0,
                 "Request uniform point grid spacing must be a finite number above 0.");
    const auto sameAsX = [spacing](double other) {
        return isFiniteNumber(other) && std::abs(other - spacing) <= GRID_SPACING_AXIS_TOLERANCE * spacing;
    };
    refuseUnless(sameAsX(grid.gridspacing().y()) && sameAsX(grid.gridspacing().z()),
                 "Request uniform point grid spacing must be the same on all three axes: Y and Z must be finite and "
                 "equal to X within a relative 1e-6.");
    refuseUnless(voxelCount(size) <= MAXIMUM_GRID_VOXELS,
                 "Request uniform point grid has more than 2147483647 voxels.");
    refuseUnless(spacing >= MINIMUM_GRID_SPACING, "Request uniform point grid spacing must be at least 0.001 mm.");
    // The voxels' outer faces, not only their centres: a ray is cut to the grid's faces, and a few
    // voxels of astronomical size put those faces where no length of a millimetre's fraction is
    // resolved any more.
    const auto withinReach = [spacing](double first, std::int32_t count) {
        const double lowest = first - 0.5 * spacing;
        const double highest = first + (count - 1) * spacing + 0.5 * spacing;
        return isWithinReach(lowest) && isWithinReach(highest);
    };
    const auto& first = grid.firstpoint();
    refuseUnless(withinReach(first.x(), size.x()) && withinReach(first.y(), size.y()) &&
                     withinReach(first.z(), size.z()),
                 "Request uniform point grid must lie within 1000000000 mm of the origin.");
}

void checkPatientLimits(const contract::PatientMaterialModel& model)
{
    const auto& discrete = model.discretepatientmaterialmodel();
    checkGridLimits(discrete.uniformpointgrid());
    refuseUnless(discrete.uniformpointgrid().gridspacing().x() >= MINIMUM_PATIENT_GRID_SPACING,
                 "Request patient material model grid spacing must be at least 0.01 mm.");
    for (const float density : discrete.continuousmediaindices().value()) {
        refuseUnless(isFiniteNumber(density),
                     "Request patient material model continuous media indices value is not a finite number.");
        refuseUnless(density >= 0, "Request patient material model continuous media indices value is negative.");
    }
}


void checkMachineLimits(const contract::ProtonTreatmentMachine& machine, MachineUse use)
{
    const auto& geometry = machine.geometry();
    // The field checks refused focus distances that are not finite.
    refuseUnless(geometry.xfocustoisocenter() > 0, X_FOCUS_TO_ISOCENTER_NOT_ABOVE_0);
    refuseUnless(geometry.yfocustoisocenter() > 0, Y_FOCUS_TO_ISOCENTER_NOT_ABOVE_0);
    refuseUnless(isWithinReach(geometry.xfocustoisocenter()),
                 "Request proton treatment machine geometry x focus to isocenter must not be above 1000000000 mm.");
    refuseUnless(isWithinReach(geometry.yfocustoisocenter()),
                 "Request proton treatment machine geometry y focus to isocenter must not be above 1000000000 mm.");
    if (use == MachineUse::GeometryOnly) {
        return;
    }
    // The field checks refused range-shifter numbers that are not finite.
    for (const auto& rangeShifter : machine.rangeshifters()) {
        refuseUnless(rangeShifter.thickness() <= MAXIMUM_RANGE_SHIFTER_THICKNESS,
                     "Request proton treatment machine range shifter thickness must not be above 1000000 mm.");
        refuseUnless(rangeShifter.position() <= MAXIMUM_RANGE_SHIFTER_POSITION,
                     "Request proton treatment machine range shifter position must not be above 10000 mm.");
    }
}

void checkControlPointLimits(const contract::ControlPoint& controlPoint, ControlPointUse use)
{
    if (use != ControlPointUse::EnergySearch) {
        refuseUnless(isFiniteNumber(controlPoint.nominalbeamenergy()) && controlPoint.nominalbeamenergy() > 0,
                     "Request control point nominal beam energy must be a finite number above 0.");
    }
    refuseUnless(isFinitePoint(controlPoint.isocenterposition()),
                 "Request control point isocenter position is not a finite point.");
    refuseUnless(isPointWithinReach(controlPoint.isocenterposition()),
                 "Request control point isocenter position must lie within 1000000000 mm of the origin.");
    refuseUnless(isFiniteNumber(controlPoint.gantryangle()), "Request control point gantry angle is not a finite number.");
    refuseUnless(isFiniteNumber(controlPoint.patientsupportangle()),
                 "Request control point patient support angle is not a finite number.");
    if (use == ControlPointUse::EnergySearch) {
        return;
    }
    for (const auto& spot : controlPoint.scanspotpositions()) {
        refuseUnless(isFiniteNumber(spot.x()) && isFiniteNumber(spot.y()),
                     "Request scan spot position is not a finite point.");
        if (use == ControlPointUse::SpotDose) {
            checkMomentsLimits(spot.fermieygesmomentsx());
            checkMomentsLimits(spot.fermieygesmomentsy());
            refuseUnless(isFiniteNumber(spot.spotintensity()),
                         "Request scan spot position spot intensity is not a finite number.");
            refuseUnless(std::abs(spot.spotintensity()) < SPOT_INTENSITY_LIMIT,
                         "Request scan spot position spot intensity rounds to infinity in single precision: its "
                         "magnitude must be below 3.4028235677973366e38.");
        }
    }
}

void checkSpotDeflectionLimits(const contract::ControlPoint& controlPoint,
                               const contract::ProtonTreatmentMachine& machine)
{
    const auto& geometry = machine.geometry();
    for (const auto& spot : controlPoint.scanspotpositions()) {
        refuseUnless(std::abs(spot.x()) <= geometry.xfocustoisocenter() &&
                         std::abs(spot.y()) <= geometry.yfocustoisocenter(),
                     "Request scan spot position is farther from the central axis than the machine's focus is from "
                     "the isocenter.");
    }
}

void checkRangeShifterBelowMoments(const contract::ControlPoint& controlPoint,
                                   const contract::ProtonTreatmentMachine& machine)
{
    if (!controlPoint.has_rangeshifterid())
        return;
    const contract::RangeShifter* rangeShifter = namedRangeShifter(machine, controlPoint.rangeshifterid());
    if (rangeShifter == nullptr || !(rangeShifter->thickness() > 0))
        return;
    const double face = rangeShifter->position();
    for (const auto& spot : controlPoint.scanspotpositions()) {
        refuseUnless(face <= spot.fermieygesmomentsx().definitionplane() &&
                         face <= spot.fermieygesmomentsy().definitionplane(),
                     "Request scan spot position Fermi/Eyges moments definition plane lies downstream of the "
                     "upstream face of the control point's range shifter: the moments must be given on a plane at "
                     "or upstream of the range shifter's position.");
    }
}

void checkBeamDoseLimits(const contract::ProtonPencilBeamDoseRequest& request)
{
    refuseLargerDoseGrid(request, "for a beam dose result");
}

void checkSpotDoseLimits(const contract::ProtonPencilBeamDoseRequest& request)
{
    refuseLargerDoseGrid(request, "for spot doses");
}

void checkSettingsLimits(const contract::ProtonPencilBeamSettings& settings)
{
    refuseUnless(settings.dosetowater(), "Proton pencil beam settings dosetowater parameter must be true.");
    const int precision = settings.spotdecomposition().manualprecision().value();
    refuseUnless(precision >= 0 && precision <= 5, "Manual precision value must be from 0 to 5.");
}

void checkHaloModelLimits(const contract::ControlPoint& controlPoint, double braggPeakDepth, bool readsHaloWeights)
{
    if (!readsHaloWeights || dose_calculation::NuclearInteraction::holdsFor(braggPeakDepth)) {
        return;
    }
    std::ostringstream message;
    message << "Request control point nominal beam energy " << controlPoint.nominalbeamenergy()
            << " MeV has its Bragg peak " << std::fixed << std::setprecision(2) << braggPeakDepth
            << " mm deep: the nuclear halo model holds only for Bragg peaks less than "
            << dose_calculation::NuclearInteraction::MAXIMUM_BRAGG_PEAK_DEPTH << " mm deep.";
    throw validation_error(message.str());
}

void checkRangeShifterBeforePatient(const radio_therapy::PatientModel& patient,
                                    numerics::ProtonSpotSetupGeometry geometry,
                                    const radio_therapy::RangeShifter& rangeShifter,
                                    const contract::ControlPoint& controlPoint)
{
    const double downstreamFace = rangeShifter.position() - rangeShifter.thickness();
    for (const contract::ScanSpotPosition& spot : controlPoint.scanspotpositions()) {
        geometry.setSpotPosition(numerics::Point2D(spot.x(), spot.y()));
        const double overlap = rangeShifterOverlap(patient, geometry.spotAxisInGantrySystem(),
                                                   geometry.spotAxisInPatientSystem(), downstreamFace);
        if (overlap > radio_therapy::MaterialRay::MIN_STEP_LENGTH)
            refuseRangeShifterInPatient(controlPoint, spot, overlap, "");
    }
}

void checkRangeShifterBeforePatient(const radio_therapy::PatientModel& patient,
                                    const proton_spot_base::ProtonSpotData& spot, int decompositionLevel,
                                    const radio_therapy::RangeShifter& rangeShifter,
                                    const contract::ControlPoint& controlPoint,
                                    const contract::ScanSpotPosition& scanSpot)
{
    const double downstreamFace = rangeShifter.position() - rangeShifter.thickness();
    const numerics::ProtonSpotSetupGeometry& geometry = spot.getSetupGeometry();
    const double onAxis = rangeShifterOverlap(patient, geometry.spotAxisInGantrySystem(),
                                              geometry.spotAxisInPatientSystem(), downstreamFace);
    if (onAxis > radio_therapy::MaterialRay::MIN_STEP_LENGTH)
        refuseRangeShifterInPatient(controlPoint, scanSpot, onAxis, "");
    if (decompositionLevel == 0)
        return;
    // The deepest reach over the subspots, so that the refusal does not depend on their order.
    double offAxis = 0.0;
    for (const proton_spot_base::ProtonSubSpotData& subspot : dose_calculation::decomposeSpot(decompositionLevel, spot)) {
        const numerics::ProtonSpotSetupGeometry& subspotGeometry = subspot.getSetupGeometry();
        offAxis = std::max(offAxis, rangeShifterOverlap(patient, subspotGeometry.subSpotAxisInGantrySystem(),
                                                        subspotGeometry.subSpotAxisInPatientSystem(), downstreamFace));
    }
    if (offAxis > radio_therapy::MaterialRay::MIN_STEP_LENGTH)
        refuseRangeShifterInPatient(controlPoint, scanSpot, offAxis,
                                    " off its central axis, along a subspot of decomposition level " +
                                        std::to_string(decompositionLevel));
}

namespace {

// The way, in mm, along an axis from where it crosses the gantry plane z = plane to where it enters
// the patient (its first voxel that is not outside air); 0 where it misses the patient or, meeting
// the patient's grid no farther than MAXIMUM_PATH_TO_PATIENT from there, need not be traced. Both
// lines are the same axis, with the same line parameter, in the gantry and the patient system.
double pathToPatient(const radio_therapy::PatientModel& patient, const numerics::Line3D& axisInGantry,
                     const numerics::Line3D& axisInPatient, double plane)
{
    const boost::optional<double> start = dose_calculation::planeIntersection(plane, axisInGantry);
    const auto crossing = numerics::intersectLineWithBox(axisInPatient, patient.materialMatrix().grid().interval());
    if (!start || !crossing)
        return 0.0;
    // The patient begins within the box: where the box ends within reach, so does the path, and the
    // patient need not be traced.
    if (crossing->second - *start <= MAXIMUM_PATH_TO_PATIENT)
        return 0.0;
    const boost::optional<radio_therapy::MaterialRay> ray = patient.rayTrace(axisInPatient);
    if (!ray)
        return 0.0;
    return ray->interval().min() - *start;
}

// where: empty for the spot's central axis, else how the path was found.
[[noreturn]] void refusePathToPatient(const contract::ControlPoint& controlPoint,
                                      const contract::ScanSpotPosition& scanSpot, double path, const std::string& where)
{
    std::ostringstream message;
    message << "Request control point " << controlPoint.controlpointindex() << " scan spot "
            << scanSpot.scanspotpositionindex() << " enters the patient " << std::fixed << std::setprecision(3) << path
            << " mm beyond the plane of its Fermi/Eyges moments" << where
            << ": a spot is carried through at most " << std::setprecision(0) << MAXIMUM_PATH_TO_PATIENT
            << " mm of air and range shifter before it enters the patient.";
    throw validation_error(message.str());
}

}  // namespace

void checkPathToPatient(const radio_therapy::PatientModel& patient, const proton_spot_base::ProtonSpotData& spot,
                        int decompositionLevel, const contract::ControlPoint& controlPoint,
                        const contract::ScanSpotPosition& scanSpot)
{
    // The transport starts on the X moments' plane, as the dose calculation's does.
    const double plane = spot.m_FEMomentsX.m_definitionPlane;
    const numerics::ProtonSpotSetupGeometry& geometry = spot.getSetupGeometry();
    const double onAxis =
        pathToPatient(patient, geometry.spotAxisInGantrySystem(), geometry.spotAxisInPatientSystem(), plane);
    if (onAxis > MAXIMUM_PATH_TO_PATIENT)
        refusePathToPatient(controlPoint, scanSpot, onAxis, "");
    if (decompositionLevel == 0)
        return;
    // Where no subspot reaches so far within the patient's grid, none is decomposed.
    const numerics::Interval3D box = patient.materialMatrix().grid().interval();
    if (dose_calculation::subspotReach(decompositionLevel, spot, box, 0.0, plane).travel <= MAXIMUM_PATH_TO_PATIENT)
        return;
    // The longest over the subspots, so that the refusal does not depend on their order.
    double offAxis = 0.0;
    for (const proton_spot_base::ProtonSubSpotData& subspot : dose_calculation::decomposeSpot(decompositionLevel, spot)) {
        const numerics::ProtonSpotSetupGeometry& subspotGeometry = subspot.getSetupGeometry();
        offAxis = std::max(offAxis, pathToPatient(patient, subspotGeometry.subSpotAxisInGantrySystem(),
                                                  subspotGeometry.subSpotAxisInPatientSystem(), plane));
    }
    if (offAxis > MAXIMUM_PATH_TO_PATIENT)
        refusePathToPatient(controlPoint, scanSpot, offAxis,
                            " off its central axis, along a subspot of decomposition level " +
                                std::to_string(decompositionLevel));
}

void checkBraggPeakPositionLimits(const contract::Point& position)
{
    refuseUnless(isFinitePoint(position), "Request Bragg peak position is not a finite point.");
    refuseUnless(isPointWithinReach(position), "Request Bragg peak position must lie within 1000000000 mm of the origin.");
}

void checkAirScatteringDistanceLimits(double distance)
{
    refuseUnless(isFiniteNumber(distance), "Request distance is not a finite number.");
    refuseUnless(distance <= MAXIMUM_AIR_SCATTERING_DISTANCE, "Request distance must not be above 1000000 mm.");
}
