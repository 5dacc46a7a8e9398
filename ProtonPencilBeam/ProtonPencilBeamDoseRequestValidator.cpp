/*
 * Validates a pencil-beam dose request in two passes: checkFields confirms that every message the
 * calculation reads is present and holds only supported choices, then checkLimits tests the values
 * against the engine's limits. The checks run in a fixed order and the first refusal ends
 * validation, so a request with several faults reports only the earliest. The limit pass reads the
 * first ion beam, the dose grid and the settings without testing their presence, which is why it
 * runs only after the field pass has succeeded.
 */
#include "ProtonPencilBeam/ProtonPencilBeamDoseRequestValidator.h"

#include "ProtonPencilBeam/EngineLimitChecks.h"
#include "ProtonPencilBeam/RequestChecks.h"

namespace {

// A grid carrying both definitions and one carrying neither are refused alike; only a uniform
// point grid has geometry of its own to check.
void checkDoseGrid(const contract::DoseGrid& doseGrid)
{
    refuseUnless(!(usesPatientGrid(doseGrid) && doseGrid.has_uniformpointgrid()),
                 "Incorrectly defined dose grid, two definitions.");
    refuseUnless(doseGrid.has_samegridaspatientmaterialmodel() || doseGrid.has_uniformpointgrid(),
                 "Incorrectly defined dose grid, no definition.");
    if (!usesPatientGrid(doseGrid)) {
        checkUniformPointGrid(doseGrid.uniformpointgrid());
    }
}

void checkIonBeam(const contract::IonBeam& beam)
{
    // Presence is tested before any value, so a beam lacking its radiation type or scan mode is
    // refused as missing rather than as unsupported.
    refuseUnless(beam.has_beamnumber(), "Ion beam missing beam number.");
    refuseUnless(beam.has_treatmentmachineid(), "Ion beam missing treatment machine id.");
    refuseUnless(beam.has_radiationtype(), "Ion beam missing radiation type.");
    refuseUnless(beam.has_scanmode(), "Ion beam missing scan mode.");
    refuseUnless(beam.controlpoints_size() > 0, "Ion beam missing control points.");
    refuseUnless(beam.radiationtype() == contract::Proton,
                 "Only radiation type proton is supported by Proton Pencil Beam.");
    refuseUnless(beam.scanmode() == contract::StandardPencilBeamScanning,
                 "Only standard pencil beam scanning mode is supported by Proton Pencil Beam.");
    // Every control point of the beam is checked, not just the first.
    for (const auto& controlPoint : beam.controlpoints()) {
        checkControlPoint(controlPoint);
    }
}

void checkIonRadiationSet(const contract::IonRadiationSet& radiationSet)
{
    // Requiring exactly one beam is what makes the ionbeams(0) below, and those in checkLimits,
    // valid indices.
    refuseUnless(radiationSet.ionbeams_size() == 1, "Ion radiation set must have exactly one ion beam.");
    refuseUnless(radiationSet.has_primarydosimeterunit(), "Ion radiation set missing primary dosimeter unit.");
    checkIonBeam(radiationSet.ionbeams(0));
}

void checkSettings(const contract::ProtonPencilBeamSettings& settings)
{
    refuseUnless(settings.has_computationalhardware(),
                 "Proton pencil beam settings missing computational hardware parameter.");
    refuseUnless(settings.has_raytracingmethod(), "Proton pencil beam settings missing ray tracing method parameter.");
    refuseUnless(settings.has_applynuclearscatteringcorrection(),
                 "Proton pencil beam settings missing applynuclearscatteringcorrection parameter.");
    refuseUnless(settings.has_multiplescatteringmodel(),
                 "Proton pencil beam settings missing multiple scattering model parameter.");
    refuseUnless(settings.has_spotdecomposition(), "Proton pencil beam settings missing subspotdecomposition parameter.");
    refuseUnless(settings.has_spotcalculationboundingarea(),
                 "Proton pencil beam settings missing spot calculation bounding area parameter.");
    refuseUnless(settings.has_materialdatalocation(),
                 "Proton pencil beam settings missing material data location parameter.");
    // A location that is present but empty is refused separately from one that is absent, and then
    // one holding a NUL character.
    refuseUnless(!settings.materialdatalocation().empty(),
                 "Proton pencil beam settings material data location parameter empty.");
    refuseNul(settings.materialdatalocation(), MATERIAL_DATA_LOCATION_HOLDS_NUL);
    refuseUnless(settings.has_dosetowater(), "Proton pencil beam settings missing dosetowater parameter.");
    refuseUnless(settings.computationalhardware() == contract::CPU,
                 "Only CPU computational hardware is supported by Proton Pencil Beam.");
    // Parameters the algorithm decides for itself (oversampling, Rossi 'Es') are refused when
    // given rather than ignored; of the alternatives, only uniform sampling, Rossi scattering,
    // manual precision with a value and a cylinder bounding area are accepted.
    const auto& rayTracing = settings.raytracingmethod();
    refuseUnless(!rayTracing.has_siddon(), "Ray tracing method siddon not supported.");
    refuseUnless(rayTracing.has_uniformsampling(), "Ray tracing method missing uniform sampling definition.");
    refuseUnless(!rayTracing.uniformsampling().has_oversampling(),
                 "Uniform sampling oversampling value not supported, decided in algorithm.");
    const auto& scattering = settings.multiplescatteringmodel();
    refuseUnless(scattering.has_rossimultiplescatteringmodel(),
                 "Multiple scattering model missing rossi multiple scattering model definition.");
    refuseUnless(!scattering.rossimultiplescatteringmodel().has_es(),
                 "Rossi multiple scattering model 'Es' parameter not supported, decided in algorithm.");
    const auto& decomposition = settings.spotdecomposition();
    refuseUnless(!decomposition.has_adaptiveprecision(), "Adaptive precision not supported.");
    refuseUnless(decomposition.has_manualprecision(), "Precision missing manual precision.");
    refuseUnless(decomposition.manualprecision().has_value(), "Manual precision value required.");
    refuseUnless(settings.spotcalculationboundingarea().has_boundingareafromcylinder(),
                 "Sub calculation bounding area missing bounding area from cylinder.");
}

void checkFields(const contract::ProtonPencilBeamDoseRequest& request)
{
    // Each top-level message is tested for presence before any sub-check reads it.
    refuseUnless(request.has_dosegrid(), "Request is missing dose grid definition.");
    refuseUnless(request.has_ionradiationset(), "Request is missing ion radiation set.");
    refuseUnless(request.has_patientmaterialmodel(), "Request is missing a patient material model.");
    refuseUnless(request.has_protonpencilbeamsettings(), "Request is missing proton pencil beam settings.");
    refuseUnless(request.protontreatmentmachines_size() > 0, "Request is missing treatment machine references.");
    checkDoseGrid(request.dosegrid());
    checkIonRadiationSet(request.ionradiationset());
    checkSettings(request.protonpencilbeamsettings());
    checkPatientMaterialModel(request.patientmaterialmodel());
    // Every listed machine is checked, including any the beam does not name.
    for (const auto& machine : request.protontreatmentmachines()) {
        checkProtonTreatmentMachine(machine);
    }
}

void checkLimits(const contract::ProtonPencilBeamDoseRequest& request, DoseResult result)
{
    // Grid limits are tested only for a uniform point grid given with the dose grid itself.
    if (!usesPatientGrid(request.dosegrid())) {
        checkGridLimits(request.dosegrid().uniformpointgrid());
    }
    for (const auto& controlPoint : request.ionradiationset().ionbeams(0).controlpoints()) {
        // Control points are always tested for spot-dose use; the result kind only selects which
        // of the two request-wide checks below runs.
        checkControlPointLimits(controlPoint, ControlPointUse::SpotDose);
    }
    checkSettingsLimits(request.protonpencilbeamsettings());
    checkPatientLimits(request.patientmaterialmodel());
    if (result == DoseResult::BeamDose)
        checkBeamDoseLimits(request);
    else
        checkSpotDoseLimits(request);
    // A beam that names none of the machines is the calculator's to refuse.
    if (const auto* machine = namedMachine(request.protontreatmentmachines(),
                                           request.ionradiationset().ionbeams(0).treatmentmachineid())) {
        // The machine's own limits, each control point's spot deflection and its range shifter
        // checks all need the machine the beam names, so they run only when that machine is found.
        checkMachineLimits(*machine, MachineUse::GeometryAndRangeShifters);
        for (const auto& controlPoint : request.ionradiationset().ionbeams(0).controlpoints()) {
            checkSpotDeflectionLimits(controlPoint, *machine);
            checkRangeShifterBelowMoments(controlPoint, *machine);
        }
    }
}

}  // namespace

// Fields come first because checkLimits dereferences messages whose presence only checkFields
// guarantees; m_result, fixed at construction, picks the beam-dose or spot-dose limits.
void ProtonPencilBeamDoseRequestValidator::validate(const contract::ProtonPencilBeamDoseRequest& request) const
{
    checkFields(request);
    checkLimits(request, m_result);
}
