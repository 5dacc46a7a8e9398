/*
 * Validates the two Bragg-peak requests in the same order. Shared field checks come first, then
 * each request's own checks on its control points and its per-request list, then the shared
 * limits, then limits on the request's own values. The field checks must run before the limits,
 * because the limits look up the named machine without testing it for null.
 */
#include "ProtonPencilBeam/BraggPeakRequestValidators.h"

#include "ProtonPencilBeam/EngineLimitChecks.h"
#include "ProtonPencilBeam/RequestChecks.h"

namespace {

// The checks both requests make up to the beam's radiation type.
template <typename Request>
void checkSharedFields(const Request& request)
{
    refuseUnless(request.has_settings(), "Request is missing settings.");
    // A NUL is refused before the directory test, so that test never sees a path that a C string
    // would cut short.
    refuseNul(request.settings().materialdatalocation(), MATERIAL_DATA_LOCATION_HOLDS_NUL);
    refuseUnlessDirectory(request.settings().materialdatalocation(),
                          {"Request material data location is not a directory."});
    refuseUnless(request.has_patientmaterialmodel(), "Request is missing patient material model.");
    checkPatientMaterialModel(request.patientmaterialmodel());
    refuseUnless(request.protontreatmentmachines_size() > 0, "Request is missing proton treatment machines.");
    for (const auto& machine : request.protontreatmentmachines()) {
        checkProtonTreatmentMachine(machine);
    }
    refuseUnless(request.has_ionbeam(), "Request is missing ion beam.");
    const auto& beam = request.ionbeam();
    refuseUnless(beam.has_beamnumber(), "Request is missing ion beam number.");
    // Beam number zero is accepted; only negative numbers are refused.
    refuseUnless(beam.beamnumber() >= 0, "Request has negative ion beam number.");
    refuseUnless(beam.has_treatmentmachineid(), "Request is missing ion beam treatment machine id.");
    // A null lookup result means no machine in the request carries the beam's machine id.
    refuseUnless(namedMachine(request.protontreatmentmachines(), beam.treatmentmachineid()) != nullptr,
                 "Request has ion beam with reference to an unknown machine.");
    refuseUnless(beam.has_radiationtype(), "Request has no radiation type.");
    refuseUnless(beam.radiationtype() == contract::Proton, "Request has invalid radiation type.");
}

// The energy search checks only the machine's geometry. The peak search also checks its range
// shifters and each control point's spot deflection.
template <typename Request>
void checkSharedLimits(const Request& request, ControlPointUse use)
{
    checkPatientLimits(request.patientmaterialmodel());
    // The calculation reads only the machine the beam names, which the field checks found.
    const auto& machine = *namedMachine(request.protontreatmentmachines(), request.ionbeam().treatmentmachineid());
    checkMachineLimits(machine, use == ControlPointUse::EnergySearch ? MachineUse::GeometryOnly
                                                                     : MachineUse::GeometryAndRangeShifters);
    for (const auto& controlPoint : request.ionbeam().controlpoints()) {
        checkControlPointLimits(controlPoint, use);
        if (use == ControlPointUse::BraggPeakSearch)
            checkSpotDeflectionLimits(controlPoint, machine);
    }
}

}  // namespace

void BraggPeakPositionForEnergyRequestValidator::validate(const contract::BraggPeakPositionForEnergyRequest& request) const
{
    checkSharedFields(request);
    const auto& controlPoints = request.ionbeam().controlpoints();
    refuseUnless(!controlPoints.empty(), "Request has no control points.");
    for (const auto& controlPoint : controlPoints) {
        checkControlPoint(controlPoint, ControlPointUse::BraggPeakSearch);
    }
    // The calculator reads one offset per control point by position, so the two counts must match.
    refuseUnless(request.offsetfrompeak_size() == controlPoints.size(),
                 "Request OffsetFromPeak is inconsistent with number of control points.");

    checkSharedLimits(request, ControlPointUse::BraggPeakSearch);
    // Offsets are checked only after the shared limits. A NaN or infinite value fails before the
    // magnitude test.
    for (const double offset : request.offsetfrompeak()) {
        refuseUnless(isFiniteNumber(offset), "Request OffsetFromPeak is not a finite number.");
        refuseUnless(isWithinReach(offset), "Request OffsetFromPeak must not be above 1000000000 mm in magnitude.");
    }
}

void EnergyForBraggPeakPositionRequestValidator::validate(const contract::EnergyForBraggPeakPositionRequest& request) const
{
    checkSharedFields(request);
    const auto& controlPoints = request.ionbeam().controlpoints();
    // The search takes exactly one control point, which Get(0) on the next line relies on.
    refuseUnless(controlPoints.size() == 1, "Request has invalid number of control points. One is expected.");
    checkControlPoint(controlPoints.Get(0), ControlPointUse::EnergySearch);
    refuseUnless(request.braggpeakpositions_size() > 0, "Request is missing Bragg peak positions.");
    for (const auto& position : request.braggpeakpositions()) {
        checkTriplet(position);
    }

    // Limits run only after every position has passed checkTriplet, so each position they test is
    // complete.
    checkSharedLimits(request, ControlPointUse::EnergySearch);
    for (const auto& position : request.braggpeakpositions()) {
        checkBraggPeakPositionLimits(position);
    }
}
