#include "dose_calculation/BeamLineTransport.h"

#include "dose_calculation/MultipleScattering.h"
#include "../../physics/tests/ContractDeath.h"
#include "SampleData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using dose_calculation::beamLineTransport;
using dose_calculation::getPropertiesAlongRay;
using dose_calculation::planeIntersection;
using dose_calculation::transportFEMomentsInVacuum;
using dose_calculation::transportFEMomentsThroughMaterial;
using dose_calculation_test::gantryMoments;
using dose_calculation_test::geometry;
using dose_calculation_test::rangeShifter;
using dose_calculation_test::sampleTable;
using proton_spot_base::FermiEygesMoments;
using proton_spot_base::ProtonSubSpotData;
using proton_spot_base::SPOT_COORDINATE_SYSTEM;
using radio_therapy::MaterialRay;

namespace {

const physics::material::VoxelProperties AIR = sampleTable().getOutsideAirMedium().voxelProperties();

// Moments of both axes on the gantry plane z = 500 mm, line parameter 1300 on the central axis.
const FermiEygesMoments X = gantryMoments(2e-5, 0.01, 9.0, 500.0);
const FermiEygesMoments Y = gantryMoments(3e-5, -0.012, 16.0, 500.0);

std::shared_ptr<const radio_therapy::IddCurve> curve()
{
    static const auto c = dose_calculation_test::sampleCurve(150.0);
    return c;
}

std::shared_ptr<ProtonSubSpotData> transport(const std::shared_ptr<const ProtonSubSpotData>& subspot,
                                             double patientSurface)
{
    return beamLineTransport(subspot, patientSurface, sampleTable(), AIR);
}

FermiEygesMoments onSpotAxis(FermiEygesMoments moments, double plane)
{
    moments.m_definitionPlane = plane;
    moments.m_coordinateSystem = SPOT_COORDINATE_SYSTEM;
    return moments;
}

void expectMoments(const FermiEygesMoments& actual, const FermiEygesMoments& expected, const char* what)
{
    EXPECT_DOUBLE_EQ(actual.m_thetaSquared, expected.m_thetaSquared) << what;
    EXPECT_DOUBLE_EQ(actual.m_radiusTheta, expected.m_radiusTheta) << what;
    EXPECT_DOUBLE_EQ(actual.m_radiusSquare, expected.m_radiusSquare) << what;
    EXPECT_NEAR(actual.m_definitionPlane, expected.m_definitionPlane, 1e-9) << what;
    EXPECT_EQ(actual.m_coordinateSystem, expected.m_coordinateSystem) << what;
}

// One step of the transport redone by hand: the step's homogeneous ray of the given cells, its
// properties at the energy and both moment records carried through it.
struct Step {
    Step(double stepLength, std::uint64_t cells, const physics::material::VoxelProperties& material, double energy)
        : sample(MaterialRay::createHomogeneous(numerics::UniformGrid1D(numerics::Interval1D(0.0, stepLength), cells),
                                                sampleTable(), material)),
          properties(*getPropertiesAlongRay(energy, sample, 0.0)),
          length(stepLength)
    {
    }

    std::pair<FermiEygesMoments, FermiEygesMoments> carry(const FermiEygesMoments& x, const FermiEygesMoments& y) const
    {
        return transportFEMomentsThroughMaterial(x, y, curve()->getBraggDepth(), sample, properties, length);
    }

    MaterialRay sample;
    dose_calculation::RayProperties properties;
    double length;
};

}  // namespace

TEST(MomentTransport, VacuumDriftAndMatter)
{
    const FermiEygesMoments m(1e-4, 0.02, 4.0, 100.0, SPOT_COORDINATE_SYSTEM);
    expectMoments(transportFEMomentsInVacuum(m, 50.0), FermiEygesMoments(1e-4, 0.025, 6.25, 150.0, 1), "forwards");
    expectMoments(transportFEMomentsInVacuum(m, -50.0), FermiEygesMoments(1e-4, 0.015, 2.25, 50.0, 1), "backwards");
    expectMoments(transportFEMomentsInVacuum(transportFEMomentsInVacuum(m, 30.0), -30.0), m, "there and back");

    // Through 10 mm of water in one cell: the drift plus the scattering of one cell, the same for
    // both axes, which keep their planes and tags from the drift.
    const auto water = dose_calculation_test::waterRay(10.0, 1);
    const auto properties = *getPropertiesAlongRay(150.0, water, 0.0);
    const FermiEygesMoments other(2e-4, -0.01, 1.0, 100.0, SPOT_COORDINATE_SYSTEM);
    const auto carried = transportFEMomentsThroughMaterial(m, other, 150.0, water, properties, 10.0);
    const double dTheta2 = carried.first.m_thetaSquared - m.m_thetaSquared;
    EXPECT_GT(dTheta2, 0.0);
    const auto drifted = transportFEMomentsInVacuum(m, 10.0);
    EXPECT_DOUBLE_EQ(carried.first.m_radiusTheta, drifted.m_radiusTheta + dTheta2 * 5.0);
    EXPECT_DOUBLE_EQ(carried.first.m_radiusSquare, drifted.m_radiusSquare + dTheta2 * 25.0);
    EXPECT_DOUBLE_EQ(carried.second.m_thetaSquared, other.m_thetaSquared + dTheta2);
    EXPECT_EQ(carried.first.m_definitionPlane, 110.0);
    EXPECT_EQ(carried.second.m_coordinateSystem, SPOT_COORDINATE_SYSTEM);
}

TEST(MomentTransport, PlaneIntersectionAlongTheSubspotAxis)
{
    EXPECT_DOUBLE_EQ(*planeIntersection(500.0, geometry().subSpotAxisInGantrySystem()), 1300.0);
    EXPECT_DOUBLE_EQ(*planeIntersection(-100.0, geometry().subSpotAxisInGantrySystem()), 1900.0);
    // A slanted axis (spot 200 mm off axis in x) crosses each plane farther along the line.
    EXPECT_GT(*planeIntersection(500.0, geometry(200.0, 0.0).subSpotAxisInGantrySystem()), 1300.0);
}

TEST(BeamLineTransport, WithoutRangeShifterOneAirStepToThePatientSurface)
{
    const auto subspot = dose_calculation_test::subspot(X, Y, curve(), geometry());
    const auto transported = transport(subspot, 1700.0);
    const Step air(400.0, 1, AIR, curve()->getEffectiveEnergy());
    const auto expected = air.carry(onSpotAxis(X, 1300.0), onSpotAxis(Y, 1300.0));
    expectMoments(transported->m_FEMomentsX, expected.first, "x");
    expectMoments(transported->m_FEMomentsY, expected.second, "y");
    // The central subspot's halo travels with it.
    expectMoments(transported->m_nucFEMomentsX, expected.first, "halo x");
    expectMoments(transported->m_nucFEMomentsY, expected.second, "halo y");
    EXPECT_EQ(transported->m_FEMomentsX.m_definitionPlane, 1700.0);
    // The input record is left as it was.
    expectMoments(subspot->m_FEMomentsX, X, "input");
}

TEST(BeamLineTransport, RangeShifterAtThePhasePlaneGivesSlabAndAirSteps)
{
    // 12 mm of PMMA whose upstream face lies on the moments' plane, crossed at normal incidence:
    // three slab cells, then 388 mm of air.
    const auto shifter = rangeShifter(12.0, 500.0);
    const auto subspot = dose_calculation_test::subspot(X, Y, curve(), geometry(), shifter);
    const auto transported = transport(subspot, 1700.0);

    const Step slab(12.0, 3, shifter->medium().voxelProperties(), curve()->getEffectiveEnergy());
    const numerics::Spline1D<double> depths(
        slab.properties.waterEquivalentDepths, 1,
        numerics::SplineBoundaryConditions<double>(numerics::SplineBoundaryCondition<double>(0.0),
                                                   numerics::SplineBoundaryCondition<double>(0)));
    EXPECT_EQ(shifter->waterEqThickness(), depths(12.0 - 1e-9));
    EXPECT_GT(shifter->waterEqThickness(), 13.0);
    EXPECT_LT(shifter->waterEqThickness(), 15.0);
    EXPECT_DOUBLE_EQ(shifter->airGap(), 388.0);

    const auto throughSlab = slab.carry(onSpotAxis(X, 1300.0), onSpotAxis(Y, 1300.0));
    const Step air(388.0, 1, AIR, slab.properties.energies.values().back());
    const auto expected = air.carry(throughSlab.first, throughSlab.second);
    expectMoments(transported->m_FEMomentsX, expected.first, "x");
    expectMoments(transported->m_FEMomentsY, expected.second, "y");
    expectMoments(transported->m_nucFEMomentsY, expected.second, "halo y");
}

TEST(BeamLineTransport, NonCentralHaloKeepsItsValuesOnThePhasePlane)
{
    const FermiEygesMoments halo = gantryMoments(1e-3, 0.5, 30.0, 500.0);
    const auto subspot = std::make_shared<const ProtonSubSpotData>(X, Y, curve(), geometry(1.0, 2.0), nullptr, halo,
                                                                   halo, 0.1, false, 0.0);
    const auto transported = transport(subspot, 1700.0);
    const double phasePlane = *planeIntersection(500.0, geometry(1.0, 2.0).subSpotAxisInGantrySystem());
    expectMoments(transported->m_nucFEMomentsX, onSpotAxis(halo, phasePlane), "halo x");
    expectMoments(transported->m_nucFEMomentsY, onSpotAxis(halo, phasePlane), "halo y");
    EXPECT_NEAR(transported->m_FEMomentsX.m_definitionPlane, 1700.0, 1e-9);
    EXPECT_EQ(transported->m_weight, 0.1);
}

TEST(BeamLineTransport, StepsOfNoOrNegativeLengthDriftWithoutMatter)
{
    // Moments given on the isocentre plane (line parameter 1800) while the patient begins at 1750:
    // they are drifted back to the surface, not scattered. Used to fail an interval check.
    const FermiEygesMoments xAtIsocentre = gantryMoments(2e-5, 0.01, 9.0, 0.0);
    const FermiEygesMoments yAtIsocentre = gantryMoments(3e-5, -0.012, 16.0, 0.0);
    const auto atIsocentre = dose_calculation_test::subspot(xAtIsocentre, yAtIsocentre, curve(), geometry());
    const auto transported = transport(atIsocentre, 1750.0);
    expectMoments(transported->m_FEMomentsX, transportFEMomentsInVacuum(onSpotAxis(xAtIsocentre, 1800.0), -50.0), "x");
    expectMoments(transported->m_FEMomentsY, transportFEMomentsInVacuum(onSpotAxis(yAtIsocentre, 1800.0), -50.0), "y");

    // The patient surface on the moments' plane, exactly or up to a rounding error: a step too
    // short for a material ray (its cells must be longer than 0.001 mm) is a drift as well.
    for (const double surface : {1300.0, 1300.0 + 1e-7, 1300.0 + 0.0005}) {
        const auto onSurface = transport(dose_calculation_test::subspot(X, Y, curve(), geometry()), surface);
        expectMoments(onSurface->m_FEMomentsX, transportFEMomentsInVacuum(onSpotAxis(X, 1300.0), surface - 1300.0),
                      "on the surface");
    }

    struct Case {
        double patientSurface;
        double airGap;
    };
    // A 40 mm slab between gantry z 300 and 260 (line parameters 1500 to 1540), moments on the
    // isocentre plane: drifted back to the slab, carried through it, then through the air to the
    // patient; a patient surface upstream of the slab's downstream face leaves no air gap.
    for (const Case& c : {Case{1750.0, 210.0}, Case{1540.0, 0.0}, Case{1520.0, 0.0}}) {
        const auto shifter = rangeShifter(40.0, 300.0);
        const auto subspot = dose_calculation_test::subspot(xAtIsocentre, yAtIsocentre, curve(), geometry(), shifter);
        const auto result = transport(subspot, c.patientSurface);
        EXPECT_NEAR(result->m_FEMomentsX.m_definitionPlane, c.patientSurface, 1e-9);
        EXPECT_NEAR(shifter->airGap(), c.airGap, 1e-9) << c.patientSurface;
        EXPECT_GT(shifter->waterEqThickness(), 40.0);
        EXPECT_GT(result->m_FEMomentsX.m_thetaSquared, xAtIsocentre.m_thetaSquared);
    }
}

TEST(BeamLineTransport, YMomentsOnTheirOwnPlaneAreDriftedToTheXPlane)
{
    // y given 20 mm farther downstream (gantry z 480, line parameter 1320) than x: it is the same
    // beam as y drifted back by 20 mm onto the x plane. It used to be relabelled without the drift.
    const FermiEygesMoments yOwnPlane = gantryMoments(3e-5, -0.012, 16.0, 480.0);
    FermiEygesMoments yOnXPlane = transportFEMomentsInVacuum(yOwnPlane, -20.0);
    yOnXPlane.m_definitionPlane = 500.0;
    for (const bool withShifter : {false, true}) {
        const auto own = transport(
            dose_calculation_test::subspot(X, yOwnPlane, curve(), geometry(), withShifter ? rangeShifter(20.0, 400.0) : nullptr),
            1700.0);
        const auto drifted = transport(
            dose_calculation_test::subspot(X, yOnXPlane, curve(), geometry(), withShifter ? rangeShifter(20.0, 400.0) : nullptr),
            1700.0);
        expectMoments(own->m_FEMomentsY, drifted->m_FEMomentsY, "y");
        expectMoments(own->m_nucFEMomentsY, drifted->m_nucFEMomentsY, "halo y");
        expectMoments(own->m_FEMomentsX, drifted->m_FEMomentsX, "x");
    }
}

TEST(BeamLineTransport, ThinAndAbsentRangeShifters)
{
    // A slab path of one 5 mm cell or less is sampled with two cells; it used to give a spline of
    // one sample and a failed check.
    for (const double thickness : {4.0, 0.5}) {
        const auto shifter = rangeShifter(thickness, 400.0);
        transport(dose_calculation_test::subspot(X, Y, curve(), geometry(), shifter), 1700.0);
        EXPECT_GT(shifter->waterEqThickness(), 1.1 * thickness) << thickness;
        EXPECT_LT(shifter->waterEqThickness(), 1.25 * thickness) << thickness;
        EXPECT_DOUBLE_EQ(shifter->airGap(), 1700.0 - (1400.0 + thickness));
    }

    // A slab of no thickness is no range shifter: the same as none, and it is left untouched.
    const auto none = transport(dose_calculation_test::subspot(X, Y, curve(), geometry()), 1700.0);
    const auto empty = rangeShifter(0.0, 400.0);
    const auto withEmpty = transport(dose_calculation_test::subspot(X, Y, curve(), geometry(), empty), 1700.0);
    expectMoments(withEmpty->m_FEMomentsX, none->m_FEMomentsX, "x");
    EXPECT_EQ(empty->waterEqThickness(), -1.0);
    EXPECT_EQ(empty->airGap(), -1.0);
}

TEST(BeamLineTransport, FirstAirGapTooShortForAStepIsDrifted)
{
    // The upstream face 5e-6 mm below the moments' plane: no air step of its own, yet the planes
    // still end on the patient surface (they used to end short by the gap).
    const auto shifter = rangeShifter(10.0, 500.0 - 5e-6);
    const auto transported = transport(dose_calculation_test::subspot(X, Y, curve(), geometry(), shifter), 1700.0);
    EXPECT_NEAR(transported->m_FEMomentsX.m_definitionPlane, 1700.0, 1e-9);
    EXPECT_NEAR(transported->m_nucFEMomentsY.m_definitionPlane, 1700.0, 1e-9);
    EXPECT_NEAR(shifter->airGap(), 1700.0 - 1310.000005, 1e-9);
}

TEST(BeamLineTransportDeathTest, SlabLeavingAStoppingPowerTableEndsTheProcess)
{
    // 150 mm of a material whose table ends at 100 MeV slows a 150 MeV beam below it.
    const auto table = dose_calculation_test::tableWithNarrowMaterial();
    const auto narrow = std::make_shared<radio_therapy::RangeShifter>(150.0, 500.0, 0.001, table.material(2));
    const auto subspot = dose_calculation_test::subspot(X, Y, curve(), geometry(), narrow);
    EXPECT_CONTRACT_DEATH(beamLineTransport(subspot, 1700.0, table, AIR),
                          "Require.*rayProperties.is_initialized\\(\\).*rayProperties.is_initialized\\(\\) = 0");
}
