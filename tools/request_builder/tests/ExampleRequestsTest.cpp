// The example requests: each passes its validation, the field's energies put the peaks where
// they are meant to be, the phantom's inserts reach the engine as the intended materials, and
// the beam model drifts into the spot size it is made for.
#include "ProtonPencilBeam/AirScatteringRequestValidator.h"
#include "ProtonPencilBeam/BraggPeakRequestValidators.h"
#include "ProtonPencilBeam/ProtonPencilBeamConverter.h"
#include "ProtonPencilBeam/ProtonPencilBeamDoseRequestValidator.h"
#include "dose_calculation/BeamLineTransport.h"
#include "physics/material/MaterialsLUT.h"
#include "tools/request_builder/ExampleRequests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace example_requests;

const SampleData DATA = sampleDataUnder(PPB_SAMPLE_DATA_DIR);

// The validator's refusal text, empty when it accepts the request.
template <typename Validator, typename Request>
std::string refusal(const Request& request)
{
    try {
        Validator().validate(request);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

TEST(ExampleRequests, EveryRequestPassesItsValidation)
{
    PatientOptions phantom;
    phantom.phantom = Phantom::Heterogeneous;
    phantom.voxelSize = 4.0;
    DoseRequestOptions field;
    field.patient.voxelSize = 4.0;
    DoseRequestOptions singleSpot = field;
    singleSpot.field.singleSpot = true;
    singleSpot.decompositionLevel = 5;
    DoseRequestOptions phantomField = field;
    phantomField.patient = phantom;
    phantomField.decompositionLevel = 0;

    struct Case {
        const char* what;
        std::function<std::string()> refusal;
    };
    const std::vector<Case> cases = {
        {"water box field", [&] { return refusal<ProtonPencilBeamDoseRequestValidator>(doseRequest(DATA, field)); }},
        {"phantom field",
         [&] { return refusal<ProtonPencilBeamDoseRequestValidator>(doseRequest(DATA, phantomField)); }},
        {"single spot", [&] { return refusal<ProtonPencilBeamDoseRequestValidator>(doseRequest(DATA, singleSpot)); }},
        {"Bragg-peak position",
         [&] { return refusal<BraggPeakPositionForEnergyRequestValidator>(braggPeakRequest(DATA, phantom, 6)); }},
        {"energy for Bragg-peak position",
         [&] { return refusal<EnergyForBraggPeakPositionRequestValidator>(energyRequest(DATA, phantom)); }},
        {"air scattering", [&] { return refusal<AirScatteringRequestValidator>(airScatteringRequest(DATA)); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.refusal(), "") << c.what;
    }
}

TEST(ExampleRequests, TheFieldCoversTheSquareOnItsGridInEveryLayer)
{
    const auto request = doseRequest(DATA, DoseRequestOptions());
    const auto& controlPoints = request.ionradiationset().ionbeams(0).controlpoints();
    ASSERT_EQ(controlPoints.size(), 6);
    for (const auto& controlPoint : controlPoints) {
        ASSERT_EQ(controlPoint.scanspotpositions_size(), 21 * 21);
        const auto& first = controlPoint.scanspotpositions(0);
        const auto& last = controlPoint.scanspotpositions(21 * 21 - 1);
        EXPECT_EQ(first.x(), -50.0);
        EXPECT_EQ(first.y(), -50.0);
        EXPECT_EQ(last.x(), 50.0);
        EXPECT_EQ(last.y(), 50.0);
        EXPECT_EQ(controlPoint.scanspotpositions(1).x() - first.x(), 5.0);
    }
    // Only the shallowest layer goes through the range shifter.
    EXPECT_EQ(controlPoints[0].rangeshifterid(), RANGE_SHIFTER_ID);
    EXPECT_FALSE(controlPoints[1].has_rangeshifterid());
}

TEST(ExampleRequests, LayerEnergiesPutThePeaksFrom50To150MillimetresOfWater)
{
    ProtonPencilBeamConverter converter;
    const auto materials = converter.createMaterialPropertiesTable(DATA.materialDataLocation);
    const auto water = materials->getWaterMedium();
    const auto layers = energyLayers(*materials, 6);
    ASSERT_EQ(layers.size(), 6u);
    // The published CSDA ranges in water (ICRU 49): 50 mm at 78.4 MeV, 157.7 mm at 150 MeV.
    EXPECT_NEAR(water.getEnergyForRange(50.0), 78.4, 0.2);
    EXPECT_NEAR(water.getCsdaRange(150.0), 157.7, 0.2);
    for (std::size_t k = 0; k < layers.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(layers[k].depth, 50.0 + 20.0 * static_cast<double>(k), 1e-9);
        EXPECT_EQ(layers[k].rangeShifter, k == 0);
        EXPECT_GE(layers[k].energy, 70.0);
        EXPECT_LE(layers[k].energy, 230.0);
        if (k > 0) {
            EXPECT_NEAR(water.getCsdaRange(layers[k].energy), layers[k].depth, 0.2);
            EXPECT_GT(layers[k].spotWeight, layers[k - 1].spotWeight);
        }
    }
    EXPECT_EQ(layers.back().spotWeight, 1.0);
    // 40 mm of PMMA (water-equivalent ratio about 1.16) take about 46 mm of water range.
    const double slab = water.getCsdaRange(layers[0].energy) - layers[0].depth;
    EXPECT_GT(slab, 40.0 * 1.12);
    EXPECT_LT(slab, 40.0 * 1.20);
}

TEST(ExampleRequests, BeamModelDriftsFromTheNozzleIntoItsIsocentreSpot)
{
    for (const double energy : {70.0, 150.0, 230.0}) {
        SCOPED_TRACE(energy);
        const SpotMoments nozzle = nozzleMoments(energy);
        EXPECT_EQ(nozzle.definitionPlane, NOZZLE_PLANE);
        // A valid covariance at the nozzle, and a spot a few mm wide there.
        EXPECT_GT(nozzle.radiusSquare * nozzle.thetaSquared, nozzle.radiusTheta * nozzle.radiusTheta);
        EXPECT_GT(std::sqrt(nozzle.radiusSquare), 2.0);
        EXPECT_LT(std::sqrt(nozzle.radiusSquare), 7.0);
        // The engine's own drift, along the beam from the nozzle plane to the isocentre.
        const auto atIsocentre = dose_calculation::transportFEMomentsInVacuum(
            proton_spot_base::FermiEygesMoments(nozzle.thetaSquared, nozzle.radiusTheta, nozzle.radiusSquare,
                                                nozzle.definitionPlane, proton_spot_base::GANTRY_COORDINATE_SYSTEM),
            NOZZLE_PLANE);
        const double sigma = isocentreSigma(energy), theta = isocentreDivergence(energy);
        EXPECT_NEAR(std::sqrt(atIsocentre.m_radiusSquare), sigma, 1e-9);
        EXPECT_NEAR(atIsocentre.m_radiusTheta, ISOCENTRE_CORRELATION * sigma * theta, 1e-12);
        // Widening downstream: a spot that diverges from a waist upstream of the nozzle.
        EXPECT_GT(nozzle.radiusTheta, 0.0);
    }
    EXPECT_EQ(isocentreSigma(70.0), 6.0);
    EXPECT_EQ(isocentreSigma(230.0), 3.0);
}

TEST(ExampleRequests, PhantomInsertsReachTheEngineAsBoneLungAndWater)
{
    ProtonPencilBeamConverter converter;
    const auto materials = converter.createMaterialPropertiesTable(DATA.materialDataLocation);
    const auto lookup =
        physics::material::MaterialsLUT::createFromFileAndMaterialPropertiesTable(DATA.densityToMaterial, *materials);
    const auto indexOf = [&](const char* name) { return materials->findMaterialIndex(name).value(); };

    struct Case {
        double x, depth, z;  // DICOM x and z, depth below the entry face, mm
        const char* heterogeneous;
    };
    // Voxel centres (2 mm voxels: odd depths, even x and z). The lung block spans x from -20 to
    // 60 and z from -40 to 20, depth 60 to 100: points that swap x and z, or mirror an axis, land
    // in the wrong material.
    const std::vector<Case> cases = {
        {0.0, 11.0, 0.0, "Water"},   {0.0, 35.0, 0.0, "CorticalBone"}, {-70.0, 35.0, 70.0, "CorticalBone"},
        {0.0, 51.0, 0.0, "Water"},   {0.0, 81.0, 0.0, "Lung"},         {40.0, 81.0, -30.0, "Lung"},
        {-40.0, 81.0, 0.0, "Water"}, {0.0, 81.0, 30.0, "Water"},       {30.0, 81.0, 0.0, "Lung"},
        {0.0, 81.0, -30.0, "Lung"},  {0.0, 121.0, 0.0, "Water"},       {0.0, 291.0, 0.0, "Water"},
    };
    for (const Phantom phantom : {Phantom::WaterBox, Phantom::Heterogeneous}) {
        PatientOptions patient;
        patient.phantom = phantom;
        const auto request = energyRequest(DATA, patient);
        const auto& model = request.patientmaterialmodel().discretepatientmaterialmodel();
        const auto matrix =
            converter.createMaterialMatrix(model.continuousmediaindices(), model.uniformpointgrid(), lookup);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "x " << c.x << ", depth " << c.depth << ", z " << c.z);
            contract::Point point;
            point.set_x(c.x);
            point.set_y(patientSurfaceY(patient.voxelSize) + c.depth);
            point.set_z(c.z);
            const auto voxel = matrix(converter.convertToPoint3DInIec(point));
            EXPECT_EQ(voxel.materialIndex, indexOf(phantom == Phantom::WaterBox ? "Water" : c.heterogeneous));
        }
    }
}

TEST(ExampleRequests, TheBoxIsCentredOnTheIsocentreWithItsEntryFaceUpstream)
{
    for (const double voxel : {1.0, 2.0, 4.0}) {
        SCOPED_TRACE(voxel);
        const BoxShape shape = boxShape(voxel);
        // An odd count puts a voxel centre on the isocentre; the box is about 160 x 300 x 160 mm.
        EXPECT_EQ(shape.nx % 2, 1);
        EXPECT_EQ(shape.ny % 2, 1);
        EXPECT_EQ(shape.nz % 2, 1);
        EXPECT_NEAR(shape.nx * voxel, 160.0, 2.0 * voxel);
        EXPECT_NEAR(shape.ny * voxel, 300.0, 2.0 * voxel);
        EXPECT_EQ(patientSurfaceY(voxel), -0.5 * shape.ny * voxel);
    }
    // The range shifter and the nozzle plane lie upstream of the entry face, in that order.
    EXPECT_GT(RANGE_SHIFTER_POSITION - RANGE_SHIFTER_THICKNESS, -patientSurfaceY(2.0));
    EXPECT_GT(NOZZLE_PLANE, RANGE_SHIFTER_POSITION);
}

}  // namespace
