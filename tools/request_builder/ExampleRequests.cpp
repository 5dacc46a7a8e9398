/*
 * Builds the four kinds of example request (dose, Bragg peak for energy, energy for Bragg peak,
 * air scattering) over the sample data. The dose and both Bragg-peak requests share three fillers:
 * fillPatient writes the phantom's voxel grid and densities, fillMachine the machine and its range
 * shifter, and fillBeam the beam's identity. Control points and spots are then added per energy
 * layer. energyLayers solves each layer's energy from the water CSDA range, or by bisection
 * through the PMMA range shifter. The range-shifter and machine ids set in fillMachine must match
 * those that fillBeam and addLayer put on the beam.
 */
#include "tools/request_builder/ExampleRequests.h"

#include "physics/material/MaterialPropertiesTableBuilder.h"
#include "physics/material/Materials_Data.h"
#include "physics/material/Medium.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace example_requests {

namespace {

using physics::material::MaterialPropertiesTable;
using physics::material::Medium;

// Half the box's extent along DICOM x, y and z, in mm.
constexpr double HALF_WIDTH = 80.0;
// Half extent along DICOM y, the beam axis, so the box is about 160 x 300 x 160 mm.
constexpr double HALF_DEPTH = 150.0;

// The field's Bragg peaks spread over these depths in water, in mm.
constexpr double SHALLOWEST_PEAK = 50.0;
constexpr double DEEPEST_PEAK = 150.0;

// The spot sigma and divergence at the isocentre at the ends of the energy span, in mm and rad.
constexpr double SIGMA_AT_LOWEST = 6.0;
constexpr double SIGMA_AT_HIGHEST = 3.0;
constexpr double DIVERGENCE_AT_LOWEST = 3.5e-3;
constexpr double DIVERGENCE_AT_HIGHEST = 2.0e-3;

// The Bragg-peak request's tail point lies this far beyond each peak, mm of water.
constexpr double TAIL_OFFSET = 10.0;

// Linear in energy between the two end values; at 150 MeV the fraction is (150-70)/160 = 0.5, so
// the sigma is 6 + (3-6)*0.5 = 4.5 mm. Energies outside the span extrapolate along the same line.
double acrossEnergySpan(double energy, double atLowest, double atHighest)
{
    const double fraction = (energy - LOWEST_ENERGY) / (HIGHEST_ENERGY - LOWEST_ENERGY);
    return atLowest + (atHighest - atLowest) * fraction;
}

// Rounds the half extent to whole voxels and adds the centre voxel: 80 mm at 2 mm gives 40*2+1 =
// 81, at 3 mm lround(26.67) = 27 gives 55 voxels, 165 mm wide.
int oddVoxelCount(double halfExtent, double voxelSize)
{
    return 2 * static_cast<int>(std::lround(halfExtent / voxelSize)) + 1;
}

// DICOM coordinate of the first voxel centre along an axis of n voxels centred on the origin.
double firstCentre(int n, double voxelSize) { return -0.5 * (n - 1) * voxelSize; }

MaterialPropertiesTable loadMaterials(const SampleData& data)
{
    return physics::material::MaterialPropertiesTableBuilder::createFromFile(data.materialDataLocation,
                                                                             Materials_Data::MATERIAL_LIST_FILE_NAME);
}

// The depth in water (mm) at which a proton of the energy stops after the range shifter.
double depthBehindRangeShifter(const Medium& water, const Medium& pmma, double energy)
{
    // What is left of the proton's PMMA range after crossing the slab; at or below the table's
    // smallest valid range it counts as stopped in the slab, depth 0.
    const double residualRange = pmma.getCsdaRange(energy) - RANGE_SHIFTER_THICKNESS;
    if (residualRange <= pmma.validRangeInterval().min())
        return 0.0;
    // The residual range is turned back into the energy leaving the slab, whose CSDA range in
    // water is the depth.
    return water.getCsdaRange(pmma.getEnergyForRange(residualRange));
}

// The energy whose peak lies at the depth behind the range shifter, by bisection over the
// machine's span (the depth grows with the energy).
double energyThroughRangeShifter(const Medium& water, const Medium& pmma, double depth)
{
    double low = LOWEST_ENERGY, high = HIGHEST_ENERGY;
    // Bisection needs the target inside the depths of the two ends, which holds because the depth
    // grows with the energy.
    if (depthBehindRangeShifter(water, pmma, high) < depth || depthBehindRangeShifter(water, pmma, low) > depth)
        throw std::runtime_error("No energy of the machine places a peak at this depth behind the range shifter.");
    // The bracket starts 160 MeV wide and halves each pass, so 28 passes bring it under 1e-6 MeV
    // (160/2^28 is about 6e-7).
    while (high - low > 1e-6) {
        // A middle whose peak is too shallow becomes the new low, any other the new high, so the
        // target depth always stays inside the bracket.
        const double middle = 0.5 * (low + high);
        (depthBehindRangeShifter(water, pmma, middle) < depth ? low : high) = middle;
    }
    return 0.5 * (low + high);
}

// 113.27 MeV gives 1132.7, rounded to 1133, so 113.3 MeV.
double roundToTenth(double energy) { return std::round(energy * 10.0) / 10.0; }

void fillGrid(contract::UniformPointGrid* grid, double voxelSize)
{
    const BoxShape shape = boxShape(voxelSize);
    // The first point is the first voxel centre, so with odd counts the middle voxel sits on the
    // origin: 81 voxels of 2 mm start at -80.
    setTriplet(grid->mutable_firstpoint(), firstCentre(shape.nx, voxelSize), firstCentre(shape.ny, voxelSize),
               firstCentre(shape.nz, voxelSize));
    setTriplet(grid->mutable_gridspacing(), voxelSize, voxelSize, voxelSize);
    setTriplet(grid->mutable_gridsize(), shape.nx, shape.ny, shape.nz);
    // The strides of the values as they are stored: z fastest.
    setTriplet(grid->mutable_gridstride(), shape.ny * shape.nz, shape.nz, 1);
}

void fillPatient(contract::PatientMaterialModel* model, const SampleData& data, const PatientOptions& patient)
{
    model->mutable_materialtable()->set_tablename("SampleMassDensityToMaterial");
    model->mutable_materialtable()->set_densitytomaterialreference(data.densityToMaterial);
    auto* discrete = model->mutable_discretepatientmaterialmodel();
    fillGrid(discrete->mutable_uniformpointgrid(), patient.voxelSize);
    // phantomDensities emits z fastest, then y, then x, matching the strides set just above.
    const std::vector<float> densities = phantomDensities(patient);
    auto* values = discrete->mutable_continuousmediaindices()->mutable_value();
    // AddAlreadyReserved adds without growing, so the Reserve for the full count must come first.
    values->Reserve(static_cast<int>(densities.size()));
    for (const float density : densities)
        values->AddAlreadyReserved(density);
    discrete->set_interpolationrule(contract::NearestNeighbourInterpolation);
}

void fillMachine(contract::ProtonTreatmentMachine* machine, const SampleData& data)
{
    machine->set_treatmentmachineid(MACHINE_ID);
    auto* geometry = machine->mutable_geometry();
    geometry->set_sourcetoisocenter(2000.0);
    geometry->set_xfocustoisocenter(2000.0);
    geometry->set_yfocustoisocenter(1800.0);
    auto* rangeShifter = machine->add_rangeshifters();
    rangeShifter->set_rangeshifterid(RANGE_SHIFTER_ID);
    // The range shifter's id is the one addLayer puts on control points that go through it.
    rangeShifter->set_thickness(RANGE_SHIFTER_THICKNESS);
    rangeShifter->set_position(RANGE_SHIFTER_POSITION);
    rangeShifter->set_materialid(contract::PMMA);
    machine->set_iddlocation(data.iddLocation);
}

void fillBeam(contract::IonBeam* beam)
{
    // The machine id matches the one fillMachine writes, tying the beam to that machine.
    beam->set_beamnumber(1);
    beam->set_treatmentmachineid(MACHINE_ID);
    beam->set_radiationtype(contract::Proton);
    beam->set_scanmode(contract::StandardPencilBeamScanning);
}

// Gantry 0, couch 0, the isocentre in the middle of the box.
contract::ControlPoint* addControlPoint(contract::IonBeam* beam)
{
    auto* controlPoint = beam->add_controlpoints();
    // Counted after the add, so the indices run 0, 1, 2 in the order control points are added.
    controlPoint->set_controlpointindex(beam->controlpoints_size() - 1);
    setTriplet(controlPoint->mutable_isocenterposition(), 0.0, 0.0, 0.0);
    controlPoint->set_gantryangle(0.0);
    controlPoint->set_patientsupportangle(0.0);
    // Calling the mutable accessor makes an empty table-top message present in the request.
    controlPoint->mutable_tabletop();
    return controlPoint;
}

void fillMoments(contract::FermiEygesMoments* message, const SpotMoments& moments)
{
    message->set_thetasquared(moments.thetaSquared);
    message->set_radiustheta(moments.radiusTheta);
    message->set_radiussquare(moments.radiusSquare);
    message->set_definitionplane(moments.definitionPlane);
}

void addLayer(contract::IonBeam* beam, const EnergyLayer& layer,
              const std::vector<std::pair<double, double>>& positions)
{
    auto* controlPoint = addControlPoint(beam);
    controlPoint->set_nominalbeamenergy(layer.energy);
    if (layer.rangeShifter)
        controlPoint->set_rangeshifterid(RANGE_SHIFTER_ID);
    // Every spot of a layer gets the same moments, used for both its x and its y.
    const SpotMoments moments = nozzleMoments(layer.energy);
    for (const auto& position : positions) {
        auto* spot = controlPoint->add_scanspotpositions();
        spot->set_scanspotpositionindex(controlPoint->scanspotpositions_size() - 1);
        spot->set_x(position.first);
        spot->set_y(position.second);
        fillMoments(spot->mutable_fermieygesmomentsx(), moments);
        fillMoments(spot->mutable_fermieygesmomentsy(), moments);
        spot->set_spotintensity(layer.spotWeight);
    }
}

}  // namespace

SampleData sampleDataUnder(const std::string& dataFolder)
{
    // A relative folder resolves against the current working directory at the time of the call.
    const std::filesystem::path data = std::filesystem::absolute(dataFolder).lexically_normal();
    return {(data / "materials").string(), (data / "materials" / "MassDensityToMaterial.json").string(),
            (data / "machines" / "SampleMachine").string()};
}

// Built once on first call. The bone slab's x and z limits of 90 mm exceed the box's 80 mm half
// width, so every voxel at depths 30 to 40 mm is bone.
const std::vector<Insert>& heterogeneousInserts()
{
    // A bone slab across the whole box, then a lung block off-centre behind it: the central axis
    // and the field's edge at x = 50 mm run through the lung, the edge at x = -50 mm does not.
    static const std::vector<Insert> inserts = {
        {30.0, 40.0, -HALF_WIDTH - 10.0, HALF_WIDTH + 10.0, -HALF_WIDTH - 10.0, HALF_WIDTH + 10.0, BONE_DENSITY},
        {60.0, 100.0, -20.0, 60.0, -40.0, 20.0, LUNG_DENSITY},
    };
    return inserts;
}

BoxShape boxShape(double voxelSize)
{
    // x and z share the half width; y, along the beam, uses the half depth.
    return {oddVoxelCount(HALF_WIDTH, voxelSize), oddVoxelCount(HALF_DEPTH, voxelSize),
            oddVoxelCount(HALF_WIDTH, voxelSize)};
}

// The entry face lies half a voxel before the first centre: at 2 mm, ny = 151, the first centre is
// -150 and the face is -151.
double patientSurfaceY(double voxelSize) { return firstCentre(boxShape(voxelSize).ny, voxelSize) - 0.5 * voxelSize; }

std::vector<float> phantomDensities(const PatientOptions& patient)
{
    const double v = patient.voxelSize;
    const BoxShape shape = boxShape(v);
    const double surface = patientSurfaceY(v);
    // An empty list for the water box, so the insert loop never runs and every voxel is water.
    const std::vector<Insert> none;
    const std::vector<Insert>& inserts = patient.phantom == Phantom::Heterogeneous ? heterogeneousInserts() : none;
    std::vector<float> densities;
    // The product is taken in std::size_t.
    densities.reserve(static_cast<std::size_t>(shape.nx) * shape.ny * shape.nz);
    for (int ix = 0; ix < shape.nx; ++ix) {
        const double x = firstCentre(shape.nx, v) + ix * v;
        for (int iy = 0; iy < shape.ny; ++iy) {
            // Measured from the entry face, so the first voxel's centre lies at depth v/2.
            const double depth = firstCentre(shape.ny, v) + iy * v - surface;
            for (int iz = 0; iz < shape.nz; ++iz) {
                const double z = firstCentre(shape.nz, v) + iz * v;
                double density = WATER_DENSITY;
                for (const Insert& insert : inserts) {
                    // Strict bounds keep a centre exactly on an insert's edge out of it. Later
                    // inserts overwrite earlier ones, so the lung wins where it overlaps the bone.
                    if (depth > insert.depthFrom && depth < insert.depthTo && x > insert.xFrom && x < insert.xTo &&
                        z > insert.zFrom && z < insert.zTo)
                        density = insert.density;
                }
                densities.push_back(static_cast<float>(density));
            }
        }
    }
    return densities;
}

double isocentreSigma(double energy) { return acrossEnergySpan(energy, SIGMA_AT_LOWEST, SIGMA_AT_HIGHEST); }

double isocentreDivergence(double energy)
{
    return acrossEnergySpan(energy, DIVERGENCE_AT_LOWEST, DIVERGENCE_AT_HIGHEST);
}

// The drift by d keeps theta squared, adds d*thetaSquared to radius-theta and adds 2d*radiusTheta
// + d*d*thetaSquared to radius squared. At 70 MeV (sigma 6, theta 3.5e-3): rθ 8.4e-3 becomes
// 2.8875e-3 and r² 36 becomes 30.92 at the nozzle.
SpotMoments nozzleMoments(double energy)
{
    const double sigma = isocentreSigma(energy);
    const double theta = isocentreDivergence(energy);
    const double thetaSquared = theta * theta;
    const double radiusTheta = ISOCENTRE_CORRELATION * sigma * theta;
    // A drift over -d, from the isocentre back to the nozzle plane d upstream.
    const double d = -NOZZLE_PLANE;
    return {thetaSquared, radiusTheta + d * thetaSquared, sigma * sigma + 2.0 * d * radiusTheta + d * d * thetaSquared,
            NOZZLE_PLANE};
}

std::vector<EnergyLayer> energyLayers(const MaterialPropertiesTable& materials, int count)
{
    if (count < 1)
        throw std::invalid_argument("A field needs at least one energy layer.");
    const Medium water = materials.getWaterMedium();
    const auto pmmaIndex = materials.findMaterialIndex("PMMA");
    if (!pmmaIndex)
        throw std::runtime_error("The material data has no PMMA for the range shifter.");
    const auto& pmmaMaterial = materials.material(*pmmaIndex);
    // PMMA at its own tabulated density.
    const Medium pmma(pmmaMaterial, pmmaMaterial.getDensity());

    std::vector<EnergyLayer> layers;
    for (int k = 0; k < count; ++k) {
        // With six layers the fractions are 0, 0.2 … 1, giving depths 50, 70, 90, 110, 130, 150 mm
        // and weights 0.2, 0.36 … 1.0. One layer takes fraction 0.5: 100 mm, weight 1, no range
        // shifter.
        const double fraction = count == 1 ? 0.5 : static_cast<double>(k) / (count - 1);
        const double depth = SHALLOWEST_PEAK + fraction * (DEEPEST_PEAK - SHALLOWEST_PEAK);
        const bool rangeShifter = count > 1 && k == 0;
        const double energy = rangeShifter ? energyThroughRangeShifter(water, pmma, depth)
                                           : water.getEnergyForRange(depth);
        // The stored depth is the requested one, while the energy is rounded afterwards, so the
        // peak lies only close to that depth.
        layers.push_back({depth, roundToTenth(energy), rangeShifter, count == 1 ? 1.0 : 0.2 + 0.8 * fraction});
    }
    return layers;
}

std::vector<std::pair<double, double>> spotPositions(const FieldOptions& field)
{
    // A single spot ignores the field size and spacing.
    if (field.singleSpot)
        return {{0.0, 0.0}};
    // Written as negated comparisons so that NaN is refused as well.
    if (!(field.spotSpacing > 0.0) || !(field.fieldSize >= 0.0))
        throw std::invalid_argument("The spot spacing must be above 0 and the field size at least 0.");
    // The 1e-9 keeps a quotient a hair below a whole number from losing a spot: 100 mm at 5 mm
    // gives 21 per side, 441 spots.
    const int perSide = static_cast<int>(std::floor(field.fieldSize / field.spotSpacing + 1e-9)) + 1;
    // Centres the square on the axis: with 21 per side the positions run from -50 to 50 mm. In the
    // loop x runs fastest within each row.
    const double first = -0.5 * (perSide - 1) * field.spotSpacing;
    std::vector<std::pair<double, double>> positions;
    for (int j = 0; j < perSide; ++j) {
        for (int i = 0; i < perSide; ++i)
            positions.emplace_back(first + i * field.spotSpacing, first + j * field.spotSpacing);
    }
    return positions;
}

contract::ProtonPencilBeamDoseRequest doseRequest(const SampleData& data, const DoseRequestOptions& options)
{
    contract::ProtonPencilBeamDoseRequest request;
    auto* settings = request.mutable_protonpencilbeamsettings();
    settings->set_computationalhardware(contract::CPU);
    settings->mutable_raytracingmethod()->mutable_uniformsampling();
    settings->set_applynuclearscatteringcorrection(true);
    settings->mutable_multiplescatteringmodel()->mutable_rossimultiplescatteringmodel();
    settings->mutable_spotdecomposition()->mutable_manualprecision()->set_value(options.decompositionLevel);
    settings->mutable_spotcalculationboundingarea()->mutable_boundingareafromcylinder();
    settings->set_materialdatalocation(data.materialDataLocation);
    settings->set_dosetowater(true);
    fillPatient(request.mutable_patientmaterialmodel(), data, options.patient);
    fillMachine(request.add_protontreatmentmachines(), data);
    request.mutable_ionradiationset()->set_primarydosimeterunit(contract::MonitorUnits);
    auto* beam = request.mutable_ionradiationset()->add_ionbeams();
    fillBeam(beam);
    // Positions come before the layers, so a bad spacing is refused before any material data is
    // loaded.
    const auto positions = spotPositions(options.field);
    // A single spot forces one layer whatever the layer count.
    for (const EnergyLayer& layer : energyLayers(loadMaterials(data), options.field.singleSpot ? 1 : options.field.layers))
        addLayer(beam, layer, positions);
    request.mutable_dosegrid()->set_samegridaspatientmaterialmodel(true);
    return request;
}

// The layer count is checked only inside energyLayers, which throws below 1.
contract::BraggPeakPositionForEnergyRequest braggPeakRequest(const SampleData& data, const PatientOptions& patient,
                                                             int layers)
{
    contract::BraggPeakPositionForEnergyRequest request;
    request.mutable_settings()->set_materialdatalocation(data.materialDataLocation);
    fillPatient(request.mutable_patientmaterialmodel(), data, patient);
    fillMachine(request.add_protontreatmentmachines(), data);
    fillBeam(request.mutable_ionbeam());
    for (const EnergyLayer& layer : energyLayers(loadMaterials(data), layers)) {
        addLayer(request.mutable_ionbeam(), layer, {{0.0, 0.0}});
        // One offset per control point, appended in step, so the offsets pair with the layers by
        // index.
        request.add_offsetfrompeak(TAIL_OFFSET);
    }
    return request;
}

const std::vector<double>& energySearchDepths()
{
    static const std::vector<double> depths = {50.0, 100.0, 150.0, 200.0};
    return depths;
}

contract::EnergyForBraggPeakPositionRequest energyRequest(const SampleData& data, const PatientOptions& patient)
{
    contract::EnergyForBraggPeakPositionRequest request;
    request.mutable_settings()->set_materialdatalocation(data.materialDataLocation);
    fillPatient(request.mutable_patientmaterialmodel(), data, patient);
    fillMachine(request.add_protontreatmentmachines(), data);
    fillBeam(request.mutable_ionbeam());
    // A single control point with no energy on it.
    addControlPoint(request.mutable_ionbeam());
    for (const double depth : energySearchDepths())
        setTriplet(request.add_braggpeakpositions(), 0.0, patientSurfaceY(patient.voxelSize) + depth, 0.0);
    return request;
}

contract::AirScatteringRequest airScatteringRequest(const SampleData& data)
{
    contract::AirScatteringRequest request;
    request.set_materialdatalocation(data.materialDataLocation);
    // Four energies, each at four distances, the last the nozzle plane's 450 mm, for 16 pairs.
    // Each entry's id is its index.
    const double energies[] = {LOWEST_ENERGY, 110.0, 150.0, HIGHEST_ENERGY};
    for (const double energy : energies) {
        auto* entry = request.add_energiesanddistances();
        entry->set_id(request.energiesanddistances_size() - 1);
        entry->set_energy(energy);
        for (const double distance : {100.0, 200.0, 300.0, NOZZLE_PLANE})
            entry->add_distances(distance);
    }
    return request;
}

}  // namespace example_requests
