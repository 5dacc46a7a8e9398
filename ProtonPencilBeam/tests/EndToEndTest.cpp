// Every algorithm name run end to end, as the calling service runs it, on the sample data: a
// water box and a phantom with a bone slab and a lung block (through the density lookup),
// several energies, one control point through the range shifter. The results are read back and
// held against the physics: depths of the dose maximum and of the Bragg peaks against the depth
// dose curves and the water-equivalent thicknesses of the inserts, energies against the energies
// that made the peaks, scattering in air growing with the distance. One small case of each kind
// is compared byte for byte with the message its fields make.
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/ProtonPencilBeamConverter.h"
#include "PhantomRequests.h"
#include "ProgramFixture.h"
#include "SpotDoseFile.h"

#include "dose_calculation/AirScattering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using EndToEndTest = ProgramFixture;
using phantom::Kind;
using phantom::Layer;

const std::vector<Kind> PHANTOMS = {Kind::Water, Kind::Heterogeneous};

std::string nameOf(Kind kind)
{
    return kind == Kind::Water ? "water" : "heterogeneous";
}

// Three energies, the last through the range shifter; control point indices out of order.
const std::vector<Layer> LAYERS = {{7, 100.0, false}, {3, 140.0, false}, {5, 140.0, true}};
// A spot through bone alone, one through bone and lung, and one that misses the box.
const std::vector<double> SPOT_XS = {-12.0, 12.0, 100.0};
constexpr std::size_t MISSING_SPOT = 2;

const radio_therapy::MeasuredIddSet& sampleIddSet()
{
    static const auto set = ProtonPencilBeamConverter().createMeasuredIddSet(sampleDataFiles().iddLocation,
                                                                             sampleDataFiles().materialDataLocation);
    return set;
}

physics::material::Medium sampleMedium(const std::string& name, double massDensity)
{
    const auto& materials = phantom::sampleMaterials();
    return physics::material::Medium(materials.material(*materials.findMaterialIndex(name)), massDensity);
}

// The water-equivalent thickness (mm) of a slab of the medium crossed by protons of the energy.
double waterEquivalentThickness(const physics::material::Medium& medium, double thickness, double energy)
{
    const auto water = phantom::sampleMaterials().getWaterMedium();
    return thickness * medium.getTotalStoppingPower(energy) / water.getTotalStoppingPower(energy);
}

// Where the Bragg peak of a spot of the layer at that x lies below the entry face, in mm: the
// measured curve's peak depth at the layer's effective energy, less the range in water that the
// protons leave in the range shifter, shifted by the inserts they cross: the bone slab brings the
// peak nearer by its water-equivalent excess, the lung block pushes it deeper by its deficit.
double expectedPeakDepth(Kind kind, const Layer& layer, double spotX)
{
    const auto water = phantom::sampleMaterials().getWaterMedium();
    const double energy = sampleIddSet().getEffectiveEnergy(layer.energy);
    double depth = radio_therapy::IddCurve(energy, sampleIddSet()).getBraggDepth();
    double range = water.getCsdaRange(energy);
    if (layer.rangeShifter) {
        const auto& materials = phantom::sampleMaterials();
        const auto& pmmaMaterial = materials.material(*materials.findMaterialIndex("PMMA"));
        const physics::material::Medium pmma(pmmaMaterial, pmmaMaterial.getDensity());
        const double behind = water.getCsdaRange(pmma.getEnergyForRange(pmma.getCsdaRange(energy) - 40.0));
        depth -= range - behind;
        range = behind;
    }
    if (kind == Kind::Water)
        return depth;
    // Stopping powers at the energy the protons have in the middle of each insert.
    const auto slabMiddle = [&](double waterEquivalentDepth) {
        return water.getEnergyForRange(range - waterEquivalentDepth);
    };
    const auto& bone = phantom::BONE_SLAB;
    const double boneThickness = bone.depthTo - bone.depthFrom;
    // Bone stops about 1.6 times as much as water: its middle lies about 0.8 of its thickness of
    // water beyond its entry.
    const double boneWet = waterEquivalentThickness(sampleMedium("CorticalBone", bone.density * 1e-3), boneThickness,
                                                    slabMiddle(bone.depthFrom + 0.8 * boneThickness));
    depth -= boneWet - boneThickness;
    const auto& lung = phantom::LUNG_BLOCK;
    if (spotX > lung.xFrom) {
        const double lungThickness = lung.depthTo - lung.depthFrom;
        const double lungEntry = lung.depthFrom + boneWet - boneThickness;
        // Lung of a third of water's density: its middle lies about 0.15 of its thickness of
        // water beyond its entry.
        const double lungWet = waterEquivalentThickness(sampleMedium("Lung", lung.density * 1e-3), lungThickness,
                                                        slabMiddle(lungEntry + 0.15 * lungThickness));
        depth += lungThickness - lungWet;
    }
    return depth;
}

// The result grid of every dose run: the phantom's grid, x fastest.
contract::UniformPointGrid phantomGrid()
{
    contract::UniformPointGrid grid;
    phantom::fillGrid(&grid);
    return grid;
}

std::size_t phantomVoxels()
{
    return static_cast<std::size_t>(phantom::NX) * phantom::NY * phantom::NZ;
}

// The depth (mm below the entry face) of the largest integral of the dose over a plane across
// the beam: the box holds each spot whole laterally, so this is the spot's integral depth dose.
double depthOfLargestPlaneDose(const std::vector<std::pair<std::int32_t, float>>& entries)
{
    std::vector<double> planeDose(phantom::NY, 0.0);
    for (const auto& entry : entries)
        planeDose[static_cast<std::size_t>((entry.first / phantom::NX) % phantom::NY)] += entry.second;
    const auto largest = std::max_element(planeDose.begin(), planeDose.end());
    return (static_cast<double>(largest - planeDose.begin()) + 0.5) * phantom::VOXEL;
}

const Layer& layerOfIndex(int controlPointIndex)
{
    return *std::find_if(LAYERS.begin(), LAYERS.end(),
                         [&](const Layer& layer) { return layer.controlPointIndex == controlPointIndex; });
}

// The spot-dose file of a run as the calling service reads it, checked against the result that
// names it: one record per scan spot, the n-th record the n-th identification, the control points
// in request order, doses finite and not negative, no dose for the spot that misses the box.
SpotDoseFile checkedSpotDoses(const contract::ProtonSpotDoses& result, const std::string& fileName)
{
    const SpotDoseFile file = readSpotDoseFile(fileName);
    const int spots = static_cast<int>(LAYERS.size() * SPOT_XS.size());
    EXPECT_EQ(file.spotCount, spots);
    EXPECT_EQ(static_cast<int>(file.records.size()), spots);
    EXPECT_EQ(result.spotidentifications_size(), spots);
    for (std::size_t n = 0; n < file.records.size() && n < static_cast<std::size_t>(spots); ++n) {
        const SpotRecord& record = file.records[n];
        const contract::SpotIdentification& entry = result.spotidentifications(static_cast<int>(n));
        EXPECT_EQ(record.beamNumber, entry.beamnumber());
        EXPECT_EQ(record.controlPointIndex, entry.controlpointindex());
        EXPECT_EQ(record.scanSpotIndex, entry.scanspotpositionindex());
        EXPECT_EQ(record.weight, static_cast<float>(entry.spotintensity()));
        EXPECT_EQ(record.controlPointIndex, LAYERS[n / SPOT_XS.size()].controlPointIndex) << "record " << n;
        EXPECT_EQ(record.weight, 0.5f + 0.25f * static_cast<float>(record.scanSpotIndex));
        if (static_cast<std::size_t>(record.scanSpotIndex) == MISSING_SPOT) {
            EXPECT_TRUE(record.entries.empty());
            continue;
        }
        EXPECT_GT(record.entries.size(), 1000u);
        double total = 0.0;
        for (const auto& voxelDose : record.entries) {
            EXPECT_TRUE(voxelDose.first >= 0 && static_cast<std::size_t>(voxelDose.first) < phantomVoxels());
            EXPECT_TRUE(std::isfinite(voxelDose.second) && voxelDose.second >= 0.0f) << voxelDose.second;
            total += voxelDose.second;
        }
        EXPECT_GT(total, 0.0);
    }
    std::set<std::pair<int, int>> spotsSeen;
    for (const SpotRecord& record : file.records)
        spotsSeen.emplace(record.controlPointIndex, record.scanSpotIndex);
    EXPECT_EQ(spotsSeen.size(), static_cast<std::size_t>(spots));
    return file;
}

TEST_F(EndToEndTest, SpotDoseNamesPutEachSpotsDoseMaximumAtItsBraggPeakDepth)
{
    for (const Kind kind : PHANTOMS) {
        const auto request = phantom::doseRequest(kind, LAYERS, SPOT_XS, 1);
        for (const std::string name :
             {"ProtonPencilBeamAlgorithmAsSpotDose", "ProtonPencilBeamAlignedAlgorithmAsSpotDose"}) {
            SCOPED_TRACE(name + " on the " + nameOf(kind) + " phantom");
            runRequest(name, request);
            const auto result = readResult<contract::ProtonSpotDoses>();
            EXPECT_EQ(result.relativespotdoses().uniformpointgrid().SerializeAsString(),
                      phantomGrid().SerializeAsString());
            EXPECT_EQ(result.relativespotdoses().relativedosevalues().reference(), "result.pb.bin");
            for (const SpotRecord& record : checkedSpotDoses(result, work + "/result.pb.bin").records) {
                if (record.entries.empty())
                    continue;
                const double spotX = SPOT_XS[static_cast<std::size_t>(record.scanSpotIndex)];
                // The largest plane lies within one voxel of the peak.
                EXPECT_NEAR(depthOfLargestPlaneDose(record.entries),
                            expectedPeakDepth(kind, layerOfIndex(record.controlPointIndex), spotX), phantom::VOXEL)
                    << "control point " << record.controlPointIndex << ", spot x " << spotX;
            }
        }
    }
}

// The short name is the standard spot-dose run under another name: with one thread (records in
// request order) both leave the same result and the same spot-dose file, byte for byte.
TEST_F(EndToEndTest, TheShortNameRunsTheStandardSpotDoseCalculation)
{
    const auto request = phantom::doseRequest(Kind::Heterogeneous, LAYERS, SPOT_XS, 0);
    std::map<std::string, std::pair<std::string, std::string>> files;
    for (const std::string name : {"ProtonPencilBeamAlgorithm", "ProtonPencilBeamAlgorithmAsSpotDose"}) {
        runRequest(name, request, {0, 1});
        files[name] = {readFile(work + "/result.pb"), readFile(work + "/result.pb.bin")};
    }
    EXPECT_EQ(files["ProtonPencilBeamAlgorithm"].first, files["ProtonPencilBeamAlgorithmAsSpotDose"].first);
    EXPECT_EQ(files["ProtonPencilBeamAlgorithm"].second, files["ProtonPencilBeamAlgorithmAsSpotDose"].second);
    EXPECT_GT(files["ProtonPencilBeamAlgorithm"].second.size(), 100000u);
}

// Each beam-dose name reports what a reader of its spot-dose counterpart's file adds up: every
// record's doses times its weight, voxel by voxel on the same grid.
TEST_F(EndToEndTest, BeamDoseNamesReportTheWeightedSumOfTheSpotDoses)
{
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"ProtonPencilBeamAlgorithmAsBeamDose", "ProtonPencilBeamAlgorithmAsSpotDose"},
        {"ProtonPencilBeamAlignedAlgorithmAsBeamDose", "ProtonPencilBeamAlignedAlgorithmAsSpotDose"}};
    for (const Kind kind : PHANTOMS) {
        const auto request = phantom::doseRequest(kind, LAYERS, SPOT_XS, 1);
        for (const auto& names : pairs) {
            SCOPED_TRACE(names.first + " on the " + nameOf(kind) + " phantom");
            runRequest(names.second, request);
            const SpotDoseFile spots = readSpotDoseFile(work + "/result.pb.bin");
            std::vector<double> summed(phantomVoxels(), 0.0);
            for (const SpotRecord& record : spots.records)
                for (const auto& voxelDose : record.entries)
                    summed[static_cast<std::size_t>(voxelDose.first)] += double(voxelDose.second) * record.weight;
            std::filesystem::remove(work + "/result.pb.bin");

            runRequest(names.first, request);
            EXPECT_FALSE(std::filesystem::exists(work + "/result.pb.bin"));
            const auto result = readResult<contract::ProtonBeamDoses>();
            EXPECT_EQ(result.primarydosimeterunit(), contract::MonitorUnits);
            ASSERT_EQ(result.beamidentifications_size(), 1);
            EXPECT_EQ(result.beamidentifications(0).beamnumber(), 1);
            EXPECT_EQ(result.relativebeamdoses().uniformpointgrid().SerializeAsString(),
                      phantomGrid().SerializeAsString());
            const auto& values = result.relativebeamdoses().relativebeamdosevalues().value();
            ASSERT_EQ(static_cast<std::size_t>(values.size()), phantomVoxels());
            const double largest = *std::max_element(summed.begin(), summed.end());
            EXPECT_GT(largest, 0.0);
            int mismatches = 0;
            for (std::size_t v = 0; v < summed.size(); ++v) {
                // The file holds single-precision doses; the beam dose sums in double precision.
                if (!(std::isfinite(values.Get(static_cast<int>(v))) &&
                      std::abs(values.Get(static_cast<int>(v)) - summed[v]) <= 1e-6 * largest) &&
                    ++mismatches <= 3)
                    ADD_FAILURE() << "voxel " << v << ": " << values.Get(static_cast<int>(v)) << " against "
                                  << summed[v];
            }
            EXPECT_EQ(mismatches, 0);
        }
    }
}

// The beam geometry through the whole program: one spot into a water cube at a gantry and couch
// angle, its beam dose read back in DICOM coordinates. Each row's expectation is worked out from
// the conventions, not taken from a run. The beam runs along -z of the gantry system, which at
// couch 0 is IEC (-sin g, 0, -cos g) for the gantry angle g; a couch angle turns the beam and the
// spot positions about IEC z, taking IEC -x to +y at 90 and to -y at 270; a spot position (x, y)
// is the point (x, y, 0) of the gantry system; IEC (x, y, z) is DICOM (x, -z, y).
namespace beam_geometry {

// 25 voxels of 4 mm a side: faces at +-50 mm, the isocentre on the middle voxel's centre.
constexpr phantom::Box CUBE{25, 25, 25, 4.0};
// The Bragg peak of 100 MeV lies 75 mm deep, well inside the cube, and the dose ends about 82 mm
// deep, short of the far face.
constexpr double ENERGY = 100.0;

// A face of the cube: the DICOM axis across it (0 x, 1 y, 2 z) and its side, -1 or +1.
struct Face {
    int axis;
    int side;
};

std::string nameOf(const Face& face)
{
    return std::string(face.side < 0 ? "-" : "+") + "xyz"[face.axis];
}

struct Case {
    std::string name;
    double gantryAngle;
    double couchAngle;
    double spotX, spotY;
    Face entrance;
    // DICOM; the component along the entrance face's axis is the depth and is not compared.
    std::array<double, 3> centroid;
};

const std::vector<Case> CASES = {
    // Along IEC -z, DICOM +y.
    {"gantry 0", 0.0, 0.0, 0.0, 0.0, {1, -1}, {0.0, 0.0, 0.0}},
    // Along IEC -x.
    {"gantry 90", 90.0, 0.0, 0.0, 0.0, {0, +1}, {0.0, 0.0, 0.0}},
    // Along IEC +z, DICOM -y.
    {"gantry 180", 180.0, 0.0, 0.0, 0.0, {1, +1}, {0.0, 0.0, 0.0}},
    // Along IEC +x.
    {"gantry 270", 270.0, 0.0, 0.0, 0.0, {0, -1}, {0.0, 0.0, 0.0}},
    // Along IEC +y, DICOM +z.
    {"gantry 90, couch 90", 90.0, 90.0, 0.0, 0.0, {2, -1}, {0.0, 0.0, 0.0}},
    // Along IEC -y, DICOM -z.
    {"gantry 90, couch 270", 90.0, 270.0, 0.0, 0.0, {2, +1}, {0.0, 0.0, 0.0}},
    // The spot's x turns with the couch to IEC -y, DICOM -z.
    {"gantry 0, couch 90, spot (30, 0)", 0.0, 90.0, 30.0, 0.0, {1, -1}, {0.0, 0.0, -30.0}},
    // The spot's x turns with the gantry to IEC -z, DICOM +y.
    {"gantry 90, spot (30, 0)", 90.0, 0.0, 30.0, 0.0, {0, +1}, {0.0, 30.0, 0.0}},
    // The spot's y is IEC y, DICOM z.
    {"gantry 0, spot (0, 30)", 0.0, 0.0, 0.0, 30.0, {1, -1}, {0.0, 0.0, 30.0}},
};

// A spot 30 mm off the axis comes from its nearer focus 1900 mm upstream, so its line moves by
// 0.16 mm per centimetre of depth; the dose centroid lies within a few centimetres of the
// isocentre plane, well within 1 mm of the spot's position there.
constexpr double CENTROID_TOLERANCE = 1.0;

// A beam dose on the cube: for each DICOM axis the dose summed over each plane across it, lowest
// coordinate first, and the dose-weighted centroid.
struct DoseDistribution {
    std::array<std::vector<double>, 3> planes;
    std::array<double, 3> centroid{};
};

DoseDistribution distributionOf(const google::protobuf::RepeatedField<float>& values)
{
    const std::array<int, 3> n{CUBE.nx, CUBE.ny, CUBE.nz};
    DoseDistribution result;
    for (int a = 0; a < 3; ++a)
        result.planes[a].assign(static_cast<std::size_t>(n[a]), 0.0);
    double total = 0.0;
    for (int v = 0; v < values.size(); ++v) {
        const std::array<int, 3> index{v % n[0], (v / n[0]) % n[1], v / (n[0] * n[1])};
        const double dose = values.Get(v);
        total += dose;
        for (int a = 0; a < 3; ++a) {
            result.planes[a][static_cast<std::size_t>(index[a])] += dose;
            result.centroid[a] += dose * (CUBE.first(n[a]) + index[a] * CUBE.voxel);
        }
    }
    for (double& coordinate : result.centroid)
        coordinate /= total;
    return result;
}

}  // namespace beam_geometry

// The dose enters where the table says: the voxel layer at that face holds far more dose than the
// layer at any other face, and the Bragg peak (the plane of most dose across the beam) lies in the
// half of the cube away from it. The centroid lies on the spot's line.
TEST_F(EndToEndTest, BeamDosesEnterFromTheSideTheGantryAndCouchAnglesGive)
{
    using namespace beam_geometry;
    contract::UniformPointGrid cubeGrid;
    phantom::fillGrid(&cubeGrid, CUBE);
    for (const Case& row : CASES) {
        auto request = phantom::doseRequest(Kind::Water, {{0, ENERGY, false}}, {row.spotX}, 0, CUBE);
        auto* controlPoint = request.mutable_ionradiationset()->mutable_ionbeams(0)->mutable_controlpoints(0);
        controlPoint->set_gantryangle(row.gantryAngle);
        controlPoint->set_patientsupportangle(row.couchAngle);
        controlPoint->mutable_scanspotpositions(0)->set_y(row.spotY);
        for (const std::string name :
             {"ProtonPencilBeamAlgorithmAsBeamDose", "ProtonPencilBeamAlignedAlgorithmAsBeamDose"}) {
            SCOPED_TRACE(row.name + ", " + name);
            runRequest(name, request);
            const auto result = readResult<contract::ProtonBeamDoses>();
            EXPECT_EQ(result.relativebeamdoses().uniformpointgrid().SerializeAsString(), cubeGrid.SerializeAsString());
            const auto& values = result.relativebeamdoses().relativebeamdosevalues().value();
            ASSERT_EQ(values.size(), CUBE.nx * CUBE.ny * CUBE.nz);
            ASSERT_TRUE(std::all_of(values.begin(), values.end(),
                                    [](float dose) { return std::isfinite(dose) && dose >= 0.0f; }));
            const DoseDistribution dose = distributionOf(values);

            // The faces by the dose in their voxel layers, most first.
            std::vector<std::pair<double, Face>> layers;
            for (int axis = 0; axis < 3; ++axis) {
                const std::vector<double>& planes = dose.planes[static_cast<std::size_t>(axis)];
                layers.push_back({planes.front(), Face{axis, -1}});
                layers.push_back({planes.back(), Face{axis, +1}});
            }
            std::stable_sort(layers.begin(), layers.end(),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            const Face& entrance = row.entrance;
            EXPECT_EQ(nameOf(layers[0].second), nameOf(entrance)) << "the face with the most dose";
            EXPECT_GT(layers[0].first, 10.0 * layers[1].first) << "next: " << nameOf(layers[1].second);

            const std::vector<double>& along = dose.planes[static_cast<std::size_t>(entrance.axis)];
            const int peak = static_cast<int>(std::max_element(along.begin(), along.end()) - along.begin());
            const int count = static_cast<int>(along.size());
            EXPECT_LT(entrance.side * (2 * peak - (count - 1)), 0)
                << "the Bragg peak lies in plane " << peak << " of " << count << " along " << "xyz"[entrance.axis];

            for (int axis = 0; axis < 3; ++axis) {
                if (axis != entrance.axis) {
                    EXPECT_NEAR(dose.centroid[static_cast<std::size_t>(axis)],
                                row.centroid[static_cast<std::size_t>(axis)], CENTROID_TOLERANCE)
                        << "the centroid's " << "xyz"[axis];
                }
            }
        }
    }
}

TEST_F(EndToEndTest, BraggPeaksLieAtTheCurvesPeakDepthShiftedByTheInserts)
{
    const auto water = phantom::sampleMaterials().getWaterMedium();
    // The last control point's tail lies beyond the box.
    const std::vector<double> offsets = {10.0, 5.0, 300.0};
    for (const Kind kind : PHANTOMS) {
        SCOPED_TRACE(nameOf(kind) + " phantom");
        runRequest("BraggPeakPositionForEnergyAlgorithm", phantom::braggPeakRequest(kind, LAYERS, SPOT_XS, offsets));
        const auto result = readResult<contract::BraggPeakPositionForEnergyResult>();
        ASSERT_EQ(result.cpindexandpeakandtailpositions_size(), static_cast<int>(LAYERS.size()));
        for (std::size_t c = 0; c < LAYERS.size(); ++c) {
            const Layer& layer = LAYERS[c];
            const auto& entry = result.cpindexandpeakandtailpositions(static_cast<int>(c));
            EXPECT_EQ(entry.cpindex(), layer.controlPointIndex);
            ASSERT_EQ(entry.peakandtailpositions_size(), static_cast<int>(SPOT_XS.size()));
            for (std::size_t s = 0; s < SPOT_XS.size(); ++s) {
                SCOPED_TRACE("control point " + std::to_string(layer.controlPointIndex) + ", spot " +
                             std::to_string(s));
                const auto& position = entry.peakandtailpositions(static_cast<int>(s));
                if (s == MISSING_SPOT) {
                    EXPECT_FALSE(position.has_braggpeak());
                    EXPECT_FALSE(position.has_tailend());
                    continue;
                }
                ASSERT_TRUE(position.has_braggpeak());
                const auto& peak = position.braggpeak();
                const double depth = peak.y() - phantom::SURFACE_Y;
                // On the spot's line from the x focus, 1900 mm above the isocentre (100 mm deep).
                EXPECT_NEAR(peak.x(), SPOT_XS[s] * (1900.0 - 100.0 + depth) / 1900.0, 1e-6);
                EXPECT_NEAR(peak.z(), 0.0, 1e-9);
                EXPECT_NEAR(depth, expectedPeakDepth(kind, layer, SPOT_XS[s]), kind == Kind::Water ? 0.01 : 0.05);
                if (kind == Kind::Water && !layer.rangeShifter) {
                    // The peak lies a little short of the end of the protons' path in water.
                    const double range = water.getCsdaRange(sampleIddSet().getEffectiveEnergy(layer.energy));
                    EXPECT_GT(depth, range - 4.0);
                    EXPECT_LT(depth, range);
                }
                EXPECT_EQ(position.has_tailend(), c != 2);
                if (kind == Kind::Water && position.has_tailend()) {
                    EXPECT_NEAR(position.tailend().y() - peak.y(), offsets[c], 0.01);
                }
            }
        }
    }
}

// The energy search inverts the peak search: at the peaks that the layers' energies put in the
// patient it finds those energies again; a point outside the patient gets -1.
TEST_F(EndToEndTest, EnergiesForThePeaksOfTheLayersAreTheLayersEnergies)
{
    for (const Kind kind : PHANTOMS) {
        SCOPED_TRACE(nameOf(kind) + " phantom");
        runRequest("BraggPeakPositionForEnergyAlgorithm",
                   phantom::braggPeakRequest(kind, LAYERS, SPOT_XS, {10.0, 10.0, 10.0}));
        const auto peaks = readResult<contract::BraggPeakPositionForEnergyResult>();
        std::vector<numerics::Point3D> points;
        std::vector<double> expected;
        for (std::size_t c = 0; c < LAYERS.size(); ++c) {
            if (LAYERS[c].rangeShifter)
                continue;
            for (const std::size_t s : {std::size_t(0), std::size_t(1)}) {
                const auto& peak = peaks.cpindexandpeakandtailpositions(static_cast<int>(c))
                                       .peakandtailpositions(static_cast<int>(s))
                                       .braggpeak();
                // The search aims from the foci through the point; the peak search lays the spot
                // line through the spot's position, so each peak is asked for on its own line.
                points.emplace_back(peak.x(), peak.y(), peak.z());
                expected.push_back(LAYERS[c].energy);
            }
            // Beside the box.
            points.emplace_back(phantom::FIRST_X - 20.0, 0.0, 0.0);
            expected.push_back(-1.0);
        }
        const ProgramRun run = runRequest("EnergyForBraggPeakPositionAlgorithm", phantom::energyRequest(kind, points));
        EXPECT_TRUE(run.logged("DEBUG", "Effective energy: -1.000000, nominal energy: -1.000000.",
                               "EnergyForBraggPeakPositionCalculator"));
        const auto result = readResult<contract::EnergyForBraggPeakPositionResult>();
        ASSERT_EQ(static_cast<std::size_t>(result.energies_size()), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (expected[i] < 0)
                EXPECT_EQ(result.energies(static_cast<int>(i)), -1.0f) << "point " << i;
            else
                EXPECT_NEAR(result.energies(static_cast<int>(i)), expected[i], 0.1) << "point " << i;
        }
    }
}

TEST_F(EndToEndTest, ScatteringInAirGrowsWithTheDistanceAndFallsWithTheEnergy)
{
    contract::AirScatteringRequest request = validAirScatteringRequest(sampleDataFiles());
    request.clear_energiesanddistances();
    const std::vector<double> distances = {50.0, 99.9, 100.0, 200.0, 300.0, 450.0};
    const std::vector<double> energies = {70.0, 150.0, 230.0, 0.0};
    for (std::size_t e = 0; e < energies.size(); ++e) {
        auto* entry = request.add_energiesanddistances();
        entry->set_id(static_cast<int>(10 - e));
        entry->set_energy(energies[e]);
        for (const double distance : distances)
            entry->add_distances(distance);
    }
    runRequest("AirScatteringAlgorithm", request);
    const auto result = readResult<contract::AirScatteringResult>();
    ASSERT_EQ(result.idsandsigmas_size(), static_cast<int>(energies.size()));
    for (std::size_t e = 0; e < energies.size(); ++e) {
        SCOPED_TRACE(energies[e]);
        const auto& sigmas = result.idsandsigmas(static_cast<int>(e));
        EXPECT_EQ(sigmas.id(), static_cast<int>(10 - e));
        ASSERT_EQ(sigmas.sigmas_size(), static_cast<int>(distances.size()));
        for (std::size_t d = 0; d < distances.size(); ++d) {
            const double value = sigmas.sigmas(static_cast<int>(d));
            EXPECT_EQ(value, static_cast<double>(static_cast<float>(value)));
            if (distances[d] < 100.0 || energies[e] == 0.0) {
                EXPECT_EQ(value, 0.0) << distances[d];
            } else if (distances[d] > 100.0) {
                EXPECT_GT(value, sigmas.sigmas(static_cast<int>(d) - 1)) << distances[d];
            }
        }
        if (energies[e] > 0.0) {
            // The angular spread grows as the square root of the path and turns into width over
            // the rest of it: sigma^2 grows about as the cube of the distance.
            EXPECT_NEAR(sigmas.sigmas(3) / sigmas.sigmas(2), 8.0, 1.0);
            EXPECT_GT(sigmas.sigmas(2), 1e-4);
        }
        if (e > 0 && energies[e] > 0.0) {
            EXPECT_LT(sigmas.sigmas(5), result.idsandsigmas(static_cast<int>(e) - 1).sigmas(5));
        }
    }
}

// The result files byte for byte: each expected message is made from its fields as the calling
// service reads them. Doses, peak points and energies that no construction fixes are taken from
// the result itself; everything else (grids, identifications, counts, absent and empty fields,
// the -1 and 0 markers, field order) is fixed here.
class ResultBytesTest : public EndToEndTest {
protected:
    template <typename Result>
    void expectResultBytes(const Result& expected) const
    {
        const std::string actual = readFile(work + "/result.pb");
        const std::string wanted = expected.SerializeAsString();
        if (actual == wanted)
            return;
        const auto differ = std::mismatch(actual.begin(), actual.end(), wanted.begin(), wanted.end());
        ADD_FAILURE() << "the result file holds " << actual.size() << " bytes, the expected message " << wanted.size()
                      << "; they differ from byte " << (differ.first - actual.begin()) << " on";
        if (wanted.size() < 10000)
            std::cout << "result:\n" << readResult<Result>().DebugString() << "expected:\n" << expected.DebugString();
    }
};

TEST_F(ResultBytesTest, SpotDoses)
{
    // One thread: the identifications follow the request's spot order.
    runRequest("ProtonPencilBeamAlgorithmAsSpotDose",
               phantom::doseRequest(Kind::Water, {{4, 120.0, false}, {2, 120.0, true}}, {0.0, 100.0}, 0), {0, 1});
    contract::ProtonSpotDoses expected;
    expected.set_primarydosimeterunit(contract::MonitorUnits);
    for (const int controlPoint : {4, 2}) {
        for (const int spot : {0, 1}) {
            auto* entry = expected.add_spotidentifications();
            entry->set_beamnumber(1);
            entry->set_controlpointindex(controlPoint);
            entry->set_scanspotpositionindex(spot);
            entry->set_spotintensity(0.5 + 0.25 * spot);
        }
    }
    auto* doses = expected.mutable_relativespotdoses();
    *doses->mutable_uniformpointgrid() = phantomGrid();
    doses->mutable_relativedosevalues()->set_reference("result.pb.bin");
    expectResultBytes(expected);
}

TEST_F(ResultBytesTest, BeamDoses)
{
    // A spot that misses the box: the algorithm hands over a dose without entries, which makes a
    // beam dose of zeros.
    const auto missing = phantom::doseRequest(Kind::Water, {{0, 120.0, false}}, {100.0}, 0);
    runRequest("ProtonPencilBeamAlgorithmAsBeamDose", missing);
    contract::ProtonBeamDoses zeros;
    zeros.set_primarydosimeterunit(contract::MonitorUnits);
    zeros.add_beamidentifications()->set_beamnumber(1);
    *zeros.mutable_relativebeamdoses()->mutable_uniformpointgrid() = phantomGrid();
    for (std::size_t v = 0; v < phantomVoxels(); ++v)
        zeros.mutable_relativebeamdoses()->mutable_relativebeamdosevalues()->add_value(0.0f);
    expectResultBytes(zeros);

    // A spot in the box: one value per voxel, whatever they are.
    auto hitting = missing;
    auto* controlPoint = hitting.mutable_ionradiationset()->mutable_ionbeams(0)->mutable_controlpoints(0);
    controlPoint->mutable_scanspotpositions(0)->set_x(0.0);
    runRequest("ProtonPencilBeamAlgorithmAsBeamDose", hitting);
    const auto hit = readResult<contract::ProtonBeamDoses>();
    const auto& values = hit.relativebeamdoses().relativebeamdosevalues().value();
    ASSERT_EQ(static_cast<std::size_t>(values.size()), phantomVoxels());
    contract::ProtonBeamDoses expected;
    expected.set_primarydosimeterunit(contract::MonitorUnits);
    expected.add_beamidentifications()->set_beamnumber(1);
    *expected.mutable_relativebeamdoses()->mutable_uniformpointgrid() = phantomGrid();
    for (const float value : values)
        expected.mutable_relativebeamdoses()->mutable_relativebeamdosevalues()->add_value(value);
    expectResultBytes(expected);
}

TEST_F(ResultBytesTest, BraggPeakPositions)
{
    runRequest("BraggPeakPositionForEnergyAlgorithm",
               phantom::braggPeakRequest(Kind::Water, {{6, 120.0, false}, {1, 100.0, false}}, {0.0, 100.0},
                                         {5.0, 300.0}));
    const auto actual = readResult<contract::BraggPeakPositionForEnergyResult>();
    ASSERT_EQ(actual.cpindexandpeakandtailpositions_size(), 2);
    contract::BraggPeakPositionForEnergyResult expected;
    for (const int c : {0, 1}) {
        auto* entry = expected.add_cpindexandpeakandtailpositions();
        entry->set_cpindex(c == 0 ? 6 : 1);
        // The spot on the central axis has its peak, and its tail where the offset stays in the
        // box; the spot beside the box has neither.
        const auto& found = actual.cpindexandpeakandtailpositions(c).peakandtailpositions(0);
        auto* onAxis = entry->add_peakandtailpositions();
        setTriplet(onAxis->mutable_braggpeak(), 0.0, found.braggpeak().y(), 0.0);
        if (c == 0)
            setTriplet(onAxis->mutable_tailend(), 0.0, found.tailend().y(), 0.0);
        entry->add_peakandtailpositions();
    }
    expectResultBytes(expected);
}

TEST_F(ResultBytesTest, EnergiesForBraggPeakPositions)
{
    runRequest("EnergyForBraggPeakPositionAlgorithm",
               phantom::energyRequest(Kind::Water, {{0.0, 300.0, 0.0}, {0.0, 0.0, 0.0}}));
    const auto actual = readResult<contract::EnergyForBraggPeakPositionResult>();
    ASSERT_EQ(actual.energies_size(), 2);
    contract::EnergyForBraggPeakPositionResult expected;
    expected.add_energies(-1.0f);
    expected.add_energies(actual.energies(1));
    expectResultBytes(expected);
}

TEST_F(ResultBytesTest, AirScattering)
{
    contract::AirScatteringRequest request = validAirScatteringRequest(sampleDataFiles());
    request.clear_energiesanddistances();
    auto* first = request.add_energiesanddistances();
    first->set_id(4);
    first->set_energy(150.0);
    for (const double distance : {50.0, 150.0, 300.0})
        first->add_distances(distance);
    auto* second = request.add_energiesanddistances();
    second->set_id(9);
    second->set_energy(0.0);
    second->add_distances(200.0);
    runRequest("AirScatteringAlgorithm", request);

    // The engine's curve up to the entry's largest distance, in single precision.
    const auto& materials = phantom::sampleMaterials();
    const auto curve = dose_calculation::airScattering(150.0, 300.0, materials,
                                                       materials.getOutsideAirMedium().voxelProperties());
    contract::AirScatteringResult expected;
    auto* sigmas = expected.add_idsandsigmas();
    sigmas->set_id(4);
    sigmas->add_sigmas(0.0);
    sigmas->add_sigmas(static_cast<float>(curve(150.0)));
    sigmas->add_sigmas(static_cast<float>(curve(300.0)));
    auto* none = expected.add_idsandsigmas();
    none->set_id(9);
    none->add_sigmas(0.0);
    expectResultBytes(expected);
}

}  // namespace
