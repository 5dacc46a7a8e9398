#include "dose_calculation/BraggPeakSearch.h"

#include "SampleData.h"
#include "physics/tests/ContractDeath.h"

#include "numerics/geometry/Intersections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using dose_calculation::getBraggPeakPositionForEnergy;
using dose_calculation::getEnergyForBraggPeakPosition;
using dose_calculation::getInitialPropertiesForRay;
using dose_calculation::internal::energyAfterRangeShifter;
using dose_calculation_test::box;
using dose_calculation_test::geometry;
using dose_calculation_test::sampleCurve;
using dose_calculation_test::sampleIddSet;
using dose_calculation_test::sampleTable;
using numerics::Point2D;
using numerics::Point3D;
using numerics::Shape3D;
using physics::material::MaterialPropertiesTable;

namespace {

const numerics::RtBeamSetupGeometry BEAM(0.0, 0.0, 0, Point3D(0, 0, 0));
const numerics::ProtonSpotSetupGeometry::ProtonMachineGeometry MACHINE(2000, 1800);

// 60 x 60 mm of water, 400 mm deep on a 2 mm grid: every sample energy stops inside. The beams of
// geometry() enter at z = 200.
const radio_therapy::PatientModel& waterPhantom()
{
    static const auto patient = box(Point3D(-30, -30, -200), 2.0, Shape3D(30, 30, 200));
    return patient;
}

// The line parameter where the axis enters the phantom.
double entry(const numerics::Line3D& axis)
{
    return numerics::intersectLineWithBox(axis, waterPhantom().materialMatrix().grid().interval())->first;
}

numerics::Line3D spotAxis(const Point2D& position)
{
    return geometry(position.x(), position.y()).spotAxisInPatientSystem();
}

// A slab of the sample water at its reference density.
radio_therapy::RangeShifter waterSlab(double thickness)
{
    return radio_therapy::RangeShifter(thickness, 400.0, MaterialPropertiesTable::WATER_MASS_DENSITY,
                                       sampleTable().getWater());
}

void expectPoint(const Point3D& actual, const Point3D& expected, double tolerance)
{
    EXPECT_NEAR(actual.x(), expected.x(), tolerance);
    EXPECT_NEAR(actual.y(), expected.y(), tolerance);
    EXPECT_NEAR(actual.z(), expected.z(), tolerance);
}

}  // namespace

TEST(BraggPeakPosition, PeakAtTheBraggDepthBelowTheSurfaceAndTailAtTheOffset)
{
    // In water the water-equivalent depth is the path length below the surface.
    const auto curve = sampleCurve(150.0);
    const double g = curve->getBraggDepth();
    const std::vector<Point2D> positions{Point2D(0, 0), Point2D(20, -15), Point2D(500, 0)};
    const auto result = getBraggPeakPositionForEnergy(*curve, waterPhantom(), geometry(), boost::none, positions, 5.0);
    ASSERT_EQ(result.size(), 3u);
    for (std::size_t n = 0; n < 2; ++n) {
        const numerics::Line3D axis = spotAxis(positions[n]);
        ASSERT_TRUE(result[n]);
        expectPoint(result[n]->peak, axis.pointAt(entry(axis) + g), 1e-6);
        ASSERT_TRUE(result[n]->tail);
        expectPoint(*result[n]->tail, axis.pointAt(entry(axis) + g + 5.0), 1e-6);
    }
    // The line that misses the phantom keeps its place, empty.
    EXPECT_FALSE(result[2]);

    // A tail beyond the end of the ray.
    const auto deep = getBraggPeakPositionForEnergy(*curve, waterPhantom(), geometry(), boost::none, positions, 300.0);
    ASSERT_TRUE(deep[0]);
    EXPECT_FALSE(deep[0]->tail);
}

TEST(BraggPeakPosition, RangeShifterMovesThePeakUpstreamByItsWaterEquivalentThickness)
{
    const auto curve = sampleCurve(150.0);
    const auto peakDistance = [&](const radio_therapy::RangeShifter& slab, const Point2D& position) {
        const std::vector<Point2D> positions{position};
        const auto free = getBraggPeakPositionForEnergy(*curve, waterPhantom(), geometry(), boost::none, positions, 0);
        const auto shifted = getBraggPeakPositionForEnergy(*curve, waterPhantom(), geometry(), slab, positions, 0);
        return numerics::Vector3D(shifted[0]->peak, free[0]->peak).norm();
    };
    // A water slab crossed slanted moves it by the slanted path.
    const numerics::Vector3D offAxis(geometry().patientToGantryTransform().transformDirection(
        spotAxis(Point2D(20, -15)).direction()));
    EXPECT_NEAR(peakDistance(waterSlab(20.0), Point2D(0, 0)), 20.0, 1e-3);
    EXPECT_NEAR(peakDistance(waterSlab(20.0), Point2D(20, -15)), 20.0 / -offAxis.z(), 1e-3);
    // PMMA stops protons about 1.16 times as much as water does.
    const double pmma = peakDistance(*dose_calculation_test::rangeShifter(20.0, 400.0), Point2D(0, 0));
    EXPECT_GT(pmma, 20.0 * 1.12);
    EXPECT_LT(pmma, 20.0 * 1.20);
}

TEST(BraggPeakPosition, SlabThatStopsTheProtonsLeavesNoEnergyAndNoPeak)
{
    const auto curve = sampleCurve(150.0);
    const double energy = curve->getEffectiveEnergy();
    const double range = sampleTable().getWaterMedium().getCsdaRange(energy);
    const numerics::ProtonSpotSetupGeometry setup = geometry();
    const numerics::Line3D axis = setup.spotAxisInPatientSystem();
    // A path equal to the range, or shorter by less than the table's shortest range, used to fail
    // the energy-for-range check.
    for (const double thickness : {range + 10.0, range, range - 1e-7}) {
        EXPECT_EQ(energyAfterRangeShifter(energy, axis, setup, waterSlab(thickness)), 0.0) << thickness - range;
        const auto result = getBraggPeakPositionForEnergy(*curve, waterPhantom(), setup, waterSlab(thickness),
                                                          {Point2D(0, 0)}, 0.0);
        ASSERT_EQ(result.size(), 1u);
        EXPECT_FALSE(result[0]);
    }
    // 10 mm short of the range the protons come out with the energy of a 10 mm range.
    EXPECT_NEAR(energyAfterRangeShifter(energy, axis, setup, waterSlab(range - 10.0)),
                sampleTable().getWaterMedium().getEnergyForRange(10.0), 1e-6);
}

TEST(EnergyForBraggPeakPosition, InvertsThePeakSearch)
{
    // The sample machine's effective energies run from 70 to 230 MeV.
    const numerics::Interval1D energies = sampleIddSet().getEffectiveEnergyInterval();
    for (double step = 0.0; step <= 16.0; ++step) {
        const double energy = std::min(energies.min() + 10.0 * step, energies.max());
        const auto curve = sampleCurve(energy);
        for (const Point2D& position : {Point2D(0, 0), Point2D(20, -15)}) {
            const auto peak = getBraggPeakPositionForEnergy(*curve, waterPhantom(), geometry(), boost::none,
                                                            {position}, 0.0)[0];
            ASSERT_TRUE(peak);
            const auto found =
                getEnergyForBraggPeakPosition(sampleIddSet(), waterPhantom(), BEAM, MACHINE, {peak->peak});
            ASSERT_EQ(found.size(), 1u);
            EXPECT_NEAR(found[0].energy, energy, 0.1) << position.x();
        }
    }
}

TEST(EnergyForBraggPeakPosition, PointsWithoutAnEnergyKeepTheirPlace)
{
    // Outside the material matrix; above both focus planes, outside the matrix and, in a matrix
    // that reaches past them, inside it: such a point used to end the process in the line's
    // construction before the matrix test.
    const auto tall = box(Point3D(-4, -4, -100), 4.0, Shape3D(2, 2, 550));
    const auto found = getEnergyForBraggPeakPosition(sampleIddSet(), waterPhantom(), BEAM, MACHINE,
                                                     {Point3D(0, 0, 250), Point3D(0, 0, 100), Point3D(0, 0, 1900)});
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].energy, -1.0);
    EXPECT_GT(found[1].energy, 70.0);
    EXPECT_EQ(found[2].energy, -1.0);
    for (const double z : {1800.0, 1900.0})
        EXPECT_EQ(getEnergyForBraggPeakPosition(sampleIddSet(), tall, BEAM, MACHINE, {Point3D(0, 0, z)})[0].energy,
                  -1.0);
}

TEST(EnergyForBraggPeakPosition, PointOnThePatientSurfaceHasWaterEquivalentDepthZero)
{
    // Its ray in front of it is empty; the restricted ray used to fail the interval check. The
    // beam then needs the range of the lowest curve's distal falloff.
    const auto ray = *waterPhantom().rayTrace(spotAxis(Point2D(0, 0)));
    const double surface = ray.interval().min();
    for (const double position : {surface, surface - 5e-11}) {
        const auto properties = getInitialPropertiesForRay(position, ray);
        EXPECT_EQ(properties.first, 0.0);
        EXPECT_EQ(properties.second, 0.0);
    }
    const double expected = sampleTable().getWaterMedium().getEnergyForRange(
        radio_therapy::IddCurve(sampleIddSet().getEffectiveEnergyInterval().min(), sampleIddSet()).getDistalFalloff());
    for (const double z : {200.0, 200.0 + 5e-11}) {
        const auto found =
            getEnergyForBraggPeakPosition(sampleIddSet(), waterPhantom(), BEAM, MACHINE, {Point3D(0, 0, z)});
        EXPECT_DOUBLE_EQ(found[0].energy, expected) << z - 200.0;
    }
}

TEST(EnergyForBraggPeakPosition, PointAHairBelowThePatientSurfaceHasAboutZeroDepth)
{
    // The ray in front of such a point is shorter than a material ray's shortest step: it used to
    // end before its first cell, and the process with it. In water the point's water-equivalent
    // depth is its depth, and it needs the range of the lowest curve's distal falloff and that depth.
    const double falloff =
        radio_therapy::IddCurve(sampleIddSet().getEffectiveEnergyInterval().min(), sampleIddSet()).getDistalFalloff();
    const physics::material::Medium water = sampleTable().getWaterMedium();
    const auto small = box(Point3D(-6, -6, -6), 4.0, Shape3D(3, 3, 3));
    struct Case {
        const radio_therapy::PatientModel* patient;
        double gantry;
        Point2D spot;
    };
    const std::vector<Case> cases = {
        {&small, 0.0, Point2D(0, 0)},
        {&small, 90.0, Point2D(0, 0)},
        {&small, 270.0, Point2D(0, 0)},
        {&small, 180.0, Point2D(1, -2)},
        {&waterPhantom(), 0.0, Point2D(20, -15)},  // off the axis on a larger box
        {&waterPhantom(), 90.0, Point2D(-7, 12)},
    };
    for (const Case& c : cases) {
        numerics::ProtonSpotSetupGeometry setup(c.gantry, 0.0, 0, Point3D(0, 0, 0), MACHINE);
        setup.setSpotPosition(c.spot);
        const numerics::Line3D axis = setup.spotAxisInPatientSystem();
        const auto ray = c.patient->rayTrace(axis);
        ASSERT_TRUE(ray) << c.gantry;
        const double surface = ray->interval().min();
        for (const double depth : {1e-12, 1e-9, 1e-6, 1e-5, 1e-4, 1e-3, 1.5e-3, 2e-3}) {
            const auto properties = getInitialPropertiesForRay(surface + depth, *ray);
            EXPECT_NEAR(properties.second, depth, 1e-12) << c.gantry << " " << depth;
            const numerics::RtBeamSetupGeometry beam(c.gantry, 0.0, 0, Point3D(0, 0, 0));
            const auto found = getEnergyForBraggPeakPosition(sampleIddSet(), *c.patient, beam, MACHINE,
                                                             {axis.pointAt(surface + depth)});
            ASSERT_EQ(found.size(), 1u);
            EXPECT_NEAR(found[0].energy, water.getEnergyForRange(falloff + depth), 1e-9) << c.gantry << " " << depth;
        }
    }
}

TEST(InitialPropertiesForRay, WaterEquivalentDepthOfThePathAndItsEnergy)
{
    // 40 mm of water behind 10 mm of lung at a quarter of water's density: 42.5 mm of water, and
    // the water energy of that range.
    const auto lung = sampleTable().material(dose_calculation_test::materialIndex("Lung"));
    std::vector<physics::material::VoxelProperties> voxels(200, physics::material::VoxelProperties());
    for (std::size_t i = 0; i < 40; ++i)
        voxels[i] = physics::material::VoxelProperties(dose_calculation_test::materialIndex("Lung"), 0.00025);
    const radio_therapy::MaterialRay ray(
        radio_therapy::MaterialRay::VoxelSamples(numerics::UniformGrid1D(numerics::Interval1D(0.0, 50.0), 200), voxels),
        sampleTable());
    const auto properties = getInitialPropertiesForRay(50.0, ray);
    EXPECT_NEAR(properties.second, 40.0 + 10.0 * 0.25 * lung.getTotalStoppingPower(60.0) /
                                              sampleTable().getWater().getTotalStoppingPower(60.0),
                0.05);
    EXPECT_NEAR(properties.first, sampleTable().getWaterMedium().getEnergyForRange(properties.second), 1e-9);
}

TEST(BraggPeakSearchDeathTest, ChecksTheCallersGuarantee)
{
    const numerics::ProtonSpotSetupGeometry setup = geometry();
    const numerics::Line3D axis = setup.spotAxisInPatientSystem();
    EXPECT_CONTRACT_DEATH(energyAfterRangeShifter(0.0, axis, setup, waterSlab(10.0)), "energy > 0");
    const numerics::Line3D upwards(Point3D(0, 0, 0), numerics::UnitVector3D(0, 0, 1));
    EXPECT_CONTRACT_DEATH(energyAfterRangeShifter(100.0, upwards, setup, waterSlab(10.0)),
                          "spotDirectionInGantryCoords.z\\(\\) < 0");
    const auto ray = *waterPhantom().rayTrace(axis);
    EXPECT_CONTRACT_DEATH(getInitialPropertiesForRay(ray.interval().min() - 1.0, ray),
                          "materialRay.interval\\(\\).isInside\\(geometricPositionFor80PercentDose\\)");
}
