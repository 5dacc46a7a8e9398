/*
 * Builds protobuf requests that pass validation: the pencil-beam dose request, the two Bragg-peak
 * lookups and air scattering. RequestFiles supplies the three file locations, either created in a
 * test folder or given directly, and the fill helpers copy them into the requests. The pencil-beam
 * request and both Bragg-peak requests share the same patient model, machine and single-spot beam.
 * This keeps identifiers such as the machine and range-shifter ids consistent across them. The
 * air-scattering request needs only the material location and one energy entry.
 */
#pragma once
// One request of each kind that passes validation, built on the files of a test folder.
#include "ProtonPencilBeam/ContractMessages.h"
#include "TestFolder.h"

#include <string>
#include <utility>

struct RequestFiles {
    // Makes empty materials and idd folders and a density file holding just "{}" in the folder;
    // the members are initialized in declaration order, which matches this list.
    explicit RequestFiles(const TestFolder& folder)
        : materialDataLocation(folder.makeFolder("materials")),
          iddLocation(folder.makeFolder("idd")),
          densityToMaterial(folder.writeFile("density.json", "{}"))
    {
    }
    // Takes the three locations as given, so a test can point a request at paths it prepared
    // itself.
    RequestFiles(std::string materials, std::string idd, std::string density)
        : materialDataLocation(std::move(materials)), iddLocation(std::move(idd)), densityToMaterial(std::move(density))
    {
    }
    std::string materialDataLocation;
    std::string iddLocation;
    std::string densityToMaterial;
};

// The parameter types are the getters' return types, so one template fills both the floating-point
// and the integer triplets of fillGrid.
template <typename Triplet>
void setTriplet(Triplet* triplet, decltype(Triplet().x()) x, decltype(Triplet().y()) y, decltype(Triplet().z()) z)
{
    triplet->set_x(x);
    triplet->set_y(y);
    triplet->set_z(z);
}

// A grid of 2×1×3 = 6 points from -10 with spacing 2; the strides are the running products of the
// sizes: x 1, y 2, z 2×1 = 2.
inline void fillGrid(contract::UniformPointGrid* grid)
{
    setTriplet(grid->mutable_firstpoint(), -10.0, -10.0, -10.0);
    setTriplet(grid->mutable_gridsize(), 2, 1, 3);
    setTriplet(grid->mutable_gridspacing(), 2.0, 2.0, 2.0);
    setTriplet(grid->mutable_gridstride(), 1, 2, 2);
}

inline void fillPatient(contract::PatientMaterialModel* patient, const RequestFiles& files)
{
    patient->mutable_materialtable()->set_densitytomaterialreference(files.densityToMaterial);
    auto* discrete = patient->mutable_discretepatientmaterialmodel();
    fillGrid(discrete->mutable_uniformpointgrid());
    // One index per grid point of fillGrid, six in all.
    for (int i = 0; i < 6; ++i) {
        discrete->mutable_continuousmediaindices()->add_value(1.0f);
    }
    discrete->set_interpolationrule(contract::NearestNeighbourInterpolation);
}

inline void fillMachine(contract::ProtonTreatmentMachine* machine, const RequestFiles& files)
{
    // This id and "RS1" below must match fillBeam's machine id and the control point's range
    // shifter id.
    machine->set_treatmentmachineid("Gantry1");
    machine->mutable_geometry()->set_sourcetoisocenter(2000.0);
    machine->mutable_geometry()->set_xfocustoisocenter(1900.0);
    machine->mutable_geometry()->set_yfocustoisocenter(2100.0);
    auto* rangeShifter = machine->add_rangeshifters();
    rangeShifter->set_rangeshifterid("RS1");
    rangeShifter->set_thickness(40.0);
    // 300 mm is also the definition plane set in fillMoments.
    rangeShifter->set_position(300.0);
    rangeShifter->set_materialid(contract::PMMA);
    machine->set_iddlocation(files.iddLocation);
}

// A spot of 3 mm sigma and a correlation of 0.1 at the isocentre plane in vacuum, given on the
// plane of the range shifter's upstream face (fillMachine): the free drift of 300 mm upstream of
// theta squared 1e-5, radius theta 1e-3 and radius square 9.
inline void fillMoments(contract::FermiEygesMoments* moments)
{
    moments->set_thetasquared(1e-5);
    // Drifting the vacuum moments 300 mm upstream gives radius theta 1e-3 - 300×1e-5 = -2e-3 and
    // radius square 9 - 2×300×1e-3 + 300²×1e-5 = 9.3, with theta squared unchanged.
    moments->set_radiustheta(-2e-3);
    moments->set_radiussquare(9.3);
    moments->set_definitionplane(300.0);
}

// A control point with every field that any of the three validations tests.
inline void fillControlPoint(contract::ControlPoint* controlPoint)
{
    controlPoint->set_controlpointindex(0);
    controlPoint->set_nominalbeamenergy(150.0);
    setTriplet(controlPoint->mutable_isocenterposition(), 0.0, 0.0, 0.0);
    controlPoint->set_gantryangle(90.0);
    controlPoint->set_patientsupportangle(0.0);
    // Calling the mutable accessor alone makes the table-top message present with default fields.
    controlPoint->mutable_tabletop();
    auto* spot = controlPoint->add_scanspotpositions();
    spot->set_scanspotpositionindex(0);
    spot->set_x(1.0);
    spot->set_y(-1.0);
    fillMoments(spot->mutable_fermieygesmomentsx());
    fillMoments(spot->mutable_fermieygesmomentsy());
    spot->set_spotintensity(1.0);
    controlPoint->set_rangeshifterid("RS1");
}

inline void fillBeam(contract::IonBeam* beam)
{
    beam->set_beamnumber(1);
    beam->set_treatmentmachineid("Gantry1");
    beam->set_radiationtype(contract::Proton);
    beam->set_scanmode(contract::StandardPencilBeamScanning);
    fillControlPoint(beam->add_controlpoints());
}

inline contract::ProtonPencilBeamDoseRequest validPencilBeamRequest(const RequestFiles& files)
{
    contract::ProtonPencilBeamDoseRequest request;
    auto* settings = request.mutable_protonpencilbeamsettings();
    settings->set_computationalhardware(contract::CPU);
    // Empty submessages created through mutable accessors pick the uniform sampling, Rossi
    // scattering and cylinder bounding-area options.
    settings->mutable_raytracingmethod()->mutable_uniformsampling();
    settings->set_applynuclearscatteringcorrection(true);
    settings->mutable_multiplescatteringmodel()->mutable_rossimultiplescatteringmodel();
    settings->mutable_spotdecomposition()->mutable_manualprecision()->set_value(2);
    settings->mutable_spotcalculationboundingarea()->mutable_boundingareafromcylinder();
    settings->set_materialdatalocation(files.materialDataLocation);
    settings->set_dosetowater(true);
    fillPatient(request.mutable_patientmaterialmodel(), files);
    fillMachine(request.add_protontreatmentmachines(), files);
    request.mutable_ionradiationset()->set_primarydosimeterunit(contract::MonitorUnits);
    fillBeam(request.mutable_ionradiationset()->add_ionbeams());
    fillGrid(request.mutable_dosegrid()->mutable_uniformpointgrid());
    return request;
}

// The fields both Bragg-peak requests share.
template <typename Request>
Request braggPeakRequestBase(const RequestFiles& files)
{
    // Request must offer these settings, patient, machine and single-ion-beam accessors, and both
    // Bragg-peak requests do.
    Request request;
    request.mutable_settings()->set_materialdatalocation(files.materialDataLocation);
    fillPatient(request.mutable_patientmaterialmodel(), files);
    fillMachine(request.add_protontreatmentmachines(), files);
    fillBeam(request.mutable_ionbeam());
    return request;
}

inline contract::BraggPeakPositionForEnergyRequest validBraggPeakRequest(const RequestFiles& files)
{
    auto request = braggPeakRequestBase<contract::BraggPeakPositionForEnergyRequest>(files);
    request.add_offsetfrompeak(5.0);
    return request;
}

inline contract::EnergyForBraggPeakPositionRequest validEnergyRequest(const RequestFiles& files)
{
    auto request = braggPeakRequestBase<contract::EnergyForBraggPeakPositionRequest>(files);
    setTriplet(request.add_braggpeakpositions(), 0.0, 10.0, 0.0);
    return request;
}

inline contract::AirScatteringRequest validAirScatteringRequest(const RequestFiles& files)
{
    contract::AirScatteringRequest request;
    request.set_materialdatalocation(files.materialDataLocation);
    auto* entry = request.add_energiesanddistances();
    entry->set_id(0);
    entry->set_energy(100.0);
    // One entry, id 0, with one energy and a single distance.
    entry->add_distances(150.0);
    return request;
}
