#pragma once
// Realistic requests of the four kinds over the sample data set: a water box or a heterogeneous
// phantom, one treatment machine with a PMMA range shifter, and a square field of spots over
// energy layers whose Bragg peaks spread over 50 to 150 mm depth in water.
//
// Geometry, as every request of this file sets it: gantry 0, couch 0, the isocentre at the
// DICOM origin in the middle of the box. The beam travels along DICOM +y and enters the box at
// its face y = patientSurfaceY(). Spot x runs along DICOM x, spot y along DICOM z.
#include "ProtonPencilBeam/ContractMessages.h"
#include "physics/material/MaterialPropertiesTable.h"

#include <string>
#include <vector>

namespace example_requests {

// The x, y and z of a point, grid size, spacing or stride message.
template <typename Triplet, typename Value>
void setTriplet(Triplet* triplet, Value x, Value y, Value z)
{
    triplet->set_x(x);
    triplet->set_y(y);
    triplet->set_z(z);
}

// Absolute paths of the sample data that the requests name.
struct SampleData {
    std::string materialDataLocation;
    std::string densityToMaterial;
    std::string iddLocation;
};

// The sample data below a data folder (the repository's data/), as absolute paths.
SampleData sampleDataUnder(const std::string& dataFolder);

enum class Phantom {
    WaterBox,       // water throughout
    Heterogeneous,  // water with a bone slab across the beam and a lung block behind it
};

struct PatientOptions {
    Phantom phantom = Phantom::WaterBox;
    double voxelSize = 2.0;  // mm; also the dose grid's, which is the patient grid
};

// The mass densities (g/cm3) the phantoms are made of; the sample density lookup maps them to
// Water, CorticalBone and Lung.
constexpr double WATER_DENSITY = 1.0;
constexpr double BONE_DENSITY = 1.85;
constexpr double LUNG_DENSITY = 0.3;

// Where each phantom's inserts lie: depths below the entry face, DICOM x and z in mm. A voxel
// belongs to an insert when its centre lies inside it.
struct Insert {
    double depthFrom, depthTo;
    double xFrom, xTo;
    double zFrom, zTo;
    double density;
};
const std::vector<Insert>& heterogeneousInserts();

// The voxel counts (DICOM x, y, z) of a box of about 160 x 300 x 160 mm: odd, so that the
// isocentre lies on a voxel centre.
struct BoxShape {
    int nx, ny, nz;
};
BoxShape boxShape(double voxelSize);

// The DICOM y of the face through which the beam enters the box.
double patientSurfaceY(double voxelSize);

// The phantom's mass densities (g/cm3), z fastest, then y, then x, as the request carries them.
std::vector<float> phantomDensities(const PatientOptions& patient);

// The beam model of the machine: Fermi-Eyges moments of one lateral coordinate of a spot, in
// the engine's convention (a positive radius-theta widens the spot downstream).
struct SpotMoments {
    double thetaSquared;    // rad2
    double radiusTheta;     // mm rad
    double radiusSquare;    // mm2
    double definitionPlane; // gantry z, mm
};

// The plane (gantry z, mm upstream of the isocentre) at which the beam model is given.
constexpr double NOZZLE_PLANE = 450.0;

// In air at the isocentre: the spot sigma (mm), the divergence (rad) and their correlation, as a
// clinic measures them; the spot narrows and the divergence drops as the energy rises.
double isocentreSigma(double energy);
double isocentreDivergence(double energy);
constexpr double ISOCENTRE_CORRELATION = 0.4;

// The moments at the nozzle plane that a vacuum drift carries into the isocentre values above.
SpotMoments nozzleMoments(double energy);

// The energy span of the sample machine's measured depth-dose curves, MeV.
constexpr double LOWEST_ENERGY = 70.0;
constexpr double HIGHEST_ENERGY = 230.0;

// The machine's range shifter: 40 mm of PMMA, upstream face 300 mm above the isocentre.
constexpr double RANGE_SHIFTER_THICKNESS = 40.0;
constexpr double RANGE_SHIFTER_POSITION = 300.0;
constexpr const char* RANGE_SHIFTER_ID = "RS40";
constexpr const char* MACHINE_ID = "SampleMachine";

// One control point of the field: its nominal energy puts the Bragg peak at the depth in water
// (by the CSDA range of the sample water table), through the range shifter where it has one.
struct EnergyLayer {
    double depth;        // mm of water
    double energy;       // MeV, to 0.1 MeV
    bool rangeShifter;
    double spotWeight;   // the intensity of each of its spots
};

// Depths evenly over 50 to 150 mm (one layer: 100 mm). With two layers or more the shallowest
// goes through the range shifter, its energy raised by the slab's water-equivalent thickness.
// Deeper layers weigh more, a rough spread-out Bragg peak.
std::vector<EnergyLayer> energyLayers(const physics::material::MaterialPropertiesTable& materials, int count);

struct FieldOptions {
    double fieldSize = 100.0;  // mm, side of the square of spot positions
    double spotSpacing = 5.0;  // mm
    int layers = 6;
    bool singleSpot = false;   // one control point with one spot on the central axis
};

struct DoseRequestOptions {
    PatientOptions patient;
    FieldOptions field;
    int decompositionLevel = 2;
};

// The spot positions of one layer: a square grid centred on the central axis.
std::vector<std::pair<double, double>> spotPositions(const FieldOptions& field);

contract::ProtonPencilBeamDoseRequest doseRequest(const SampleData& data, const DoseRequestOptions& options);

// Each layer's energy at one spot on the central axis, with its tail 10 mm of water beyond.
contract::BraggPeakPositionForEnergyRequest braggPeakRequest(const SampleData& data, const PatientOptions& patient,
                                                             int layers);

// The Bragg peak wanted on the central axis at each of these depths (mm).
const std::vector<double>& energySearchDepths();
contract::EnergyForBraggPeakPositionRequest energyRequest(const SampleData& data, const PatientOptions& patient);

// Energies over the machine's span, each at the distances in air from the isocentre to the
// nozzle plane.
contract::AirScatteringRequest airScatteringRequest(const SampleData& data);

}  // namespace example_requests
