// The two things the aligned grid's bound rests on, each held to what it bounds: how far the
// subspots of a decomposition run (against every subspot that decomposeSpot makes), and what
// multiple scattering can add up (against what it adds along rays of any materials at any
// densities). Random cases at the edges of what validation lets through, with a fixed seed.
#include "dose_calculation/AlignedGridBound.h"

#include "dose_calculation/BeamLineTransport.h"
#include "dose_calculation/DecomposeSpot.h"
#include "dose_calculation/MultipleScattering.h"
#include "dose_calculation/RayProperties.h"
#include "SampleData.h"
#include "numerics/tests/RandomDraw.h"

#include <gtest/gtest.h>

#include <boost/optional.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using dose_calculation_test::gantryMoments;
using numerics::Point3D;

namespace {

// Moments within validation: theta squared up to 0.01, any correlation, a plane within 10 m.
proton_spot_base::FermiEygesMoments randomMoments(numerics_test::RandomDraw& draw, double plane)
{
    const double radiusSquare = draw.logUniform(1e-4, 1e6);
    const double thetaSquared = draw.chance(0.3) ? 0.01 : draw.logUniform(1e-9, 1e-2);
    const double correlation = draw.chance(0.3) ? (draw.chance(0.5) ? 1.0 : -1.0) : draw.uniform(-1.0, 1.0);
    return gantryMoments(thetaSquared, correlation * std::sqrt(radiusSquare * thetaSquared), radiusSquare, plane);
}

// Where the subspot's axis lies at the spot's z (mm): its point there in the spot system.
Point3D atSpotDepth(const proton_spot_base::ProtonSubSpotData& subspot, double z)
{
    const numerics::OrthonormalTransform3D toSpot = subspot.getSetupGeometry().spotToSubSpotTransform().inverse();
    const Point3D origin = toSpot.transformPoint(Point3D(0, 0, 0));
    const Point3D ahead = toSpot.transformPoint(Point3D(0, 0, 1));
    const double t = (z - origin.z()) / (ahead.z() - origin.z());
    return toSpot.transformPoint(Point3D(0, 0, t));
}

}  // namespace

TEST(SubspotReach, BoundsEverySubspotOverTheStretch)
{
    numerics_test::RandomDraw draw(7);
    const numerics::Interval3D box(Point3D(-40, -60, -100), Point3D(40, 60, 100));
    int subspots = 0;
    for (int n = 0; n < 300; ++n) {
        const double planeX = draw.uniform(-1e4, 1e4);
        const double planeY = draw.chance(0.5) ? planeX : draw.uniform(-1e4, 1e4);
        const double focusX = draw.chance(0.3) ? 1e9 : draw.uniform(100, 3000);
        const double focusY = draw.chance(0.3) ? 1e9 : draw.uniform(100, 3000);
        // Up to the deflection validation allows: the focus's distance at the isocentre plane. A
        // spot on the gantry's z shows a subspot's own turn alone.
        const bool central = draw.chance(0.2);
        const double spotX = central ? 0.0 : draw.uniform(-1.0, 1.0) * std::min(focusX, 500.0);
        const double spotY = central ? 0.0 : draw.uniform(-1.0, 1.0) * std::min(focusY, 500.0);
        auto geometry = std::make_shared<numerics::ProtonSpotSetupGeometry>(
            draw.uniform(0, 360), draw.uniform(0, 360), 0, Point3D(0, 0, 0),
            numerics::ProtonSpotSetupGeometry::ProtonMachineGeometry(focusX, focusY));
        geometry->setSpotPosition(numerics::Point2D(spotX, spotY));
        const proton_spot_base::ProtonSpotData spot(randomMoments(draw, planeX), randomMoments(draw, planeY),
                                                    dose_calculation_test::sampleCurve(120.0), geometry, nullptr,
                                                    -1.0);
        const int level = draw.integer(0, 5);
        const double margin = draw.uniform(0.0, 5.0);
        const dose_calculation::SubspotReach fromX = dose_calculation::subspotReach(level, spot, box, margin, planeX);
        const dose_calculation::SubspotReach fromY = dose_calculation::subspotReach(level, spot, box, margin, planeY);
        ASSERT_TRUE(std::isfinite(fromX.travel) && std::isfinite(fromY.travel)) << n;
        for (const proton_spot_base::ProtonSubSpotData& subspot : dose_calculation::decomposeSpot(level, spot)) {
            SCOPED_TRACE("spot " + std::to_string(n) + ", level " + std::to_string(level));
            ++subspots;
            const numerics::Line3D& axis = subspot.getSetupGeometry().subSpotAxisInGantrySystem();
            // The axis parameter of the subspot's points at either end of the stretch.
            const Point3D low = atSpotDepth(subspot, fromX.low);
            const Point3D high = atSpotDepth(subspot, fromX.high);
            const numerics::OrthonormalTransform3D& spotToGantry = spot.getSetupGeometry().spotToGantryTransform();
            const double atLow = numerics::lineParameter(spotToGantry.transformPoint(low), axis);
            const double atHigh = numerics::lineParameter(spotToGantry.transformPoint(high), axis);
            // The rounding of coordinates as far out as the spot system's origin (a focus 1e9 mm up).
            const double slack = 1e-12 * (1.0 + std::abs(fromX.low) + std::abs(fromX.high)) + 1e-9 * fromX.chord;
            EXPECT_LE(std::hypot(low.x(), low.y()), fromX.offset * (1 + 1e-12) + slack);
            EXPECT_LE(std::hypot(high.x(), high.y()), fromX.offset * (1 + 1e-12) + slack);
            EXPECT_LE(std::abs(atHigh - atLow), fromX.chord + slack);
            // The angle from its sine and cosine: an acos near 1 is off by more than the bound's
            // margin. The hair is the rounding of the axis's unit vector, where the turn is too
            // small for the margin to cover it.
            const numerics::UnitVector3D& direction = axis.direction();
            EXPECT_LE(std::atan2(std::hypot(direction.x(), direction.y()), std::abs(direction.z())),
                      fromX.turn + 1e-15);
            for (const auto& [plane, reach] : {std::make_pair(planeX, fromX), std::make_pair(planeY, fromY)}) {
                const boost::optional<double> crossing = dose_calculation::planeIntersection(plane, axis);
                ASSERT_TRUE(crossing);
                EXPECT_LE(std::max(std::abs(atLow - *crossing), std::abs(atHigh - *crossing)), reach.travel + slack);
            }
        }
    }
    EXPECT_GT(subspots, 10000);
}

// Rays of random layers of the sample materials at densities from a trace of lung to far denser
// than any tissue, from a random water-equivalent depth on (a range shifter before them), at the
// sample curves' energies: the theta squared of the whole ray is at most twice the budget's
// integral up to its water-equivalent end, and the spread where it stops growing at most what
// the bound takes for the patient's cells.
TEST(ScatteringBudget, BoundsWhatMultipleScatteringAddsAlongAnyRay)
{
    numerics_test::RandomDraw draw(11);
    const auto& table = dose_calculation_test::sampleTable();
    const std::vector<std::string> materials = {"Water", "Air", "PMMA", "Lexan", "Lung", "Adipose", "Muscle",
                                                "CorticalBone"};
    for (int n = 0; n < 200; ++n) {
        const auto curve = dose_calculation_test::sampleCurve(draw.uniform(70.0, 220.0));
        const double g = curve->getBraggDepth();
        const double cell = draw.logUniform(0.001, 10.0);
        const int cells = draw.integer(2, 800);
        std::vector<physics::material::VoxelProperties> voxels;
        while (static_cast<int>(voxels.size()) < cells) {
            const int material =
                dose_calculation_test::materialIndex(materials[static_cast<std::size_t>(draw.integer(0, 7))]);
            const double density = draw.chance(0.1) ? draw.logUniform(1e-3, 1e3) * 0.001 : draw.logUniform(0.05, 2.0) * 0.001;
            voxels.insert(voxels.end(), static_cast<std::size_t>(draw.integer(1, 60)),
                          physics::material::VoxelProperties(material, density));
        }
        voxels.resize(static_cast<std::size_t>(cells));
        const numerics::UniformGrid1D grid(0.5 * cell, cell, voxels.size());
        const radio_therapy::MaterialRay ray(radio_therapy::MaterialRay::VoxelSamples(grid, voxels), table);
        const double start = draw.chance(0.5) ? 0.0 : draw.uniform(0.0, curve->getDoseEndDepth());
        const boost::optional<dose_calculation::RayProperties> properties =
            dose_calculation::getPropertiesAlongRay(curve->getEffectiveEnergy(), ray, start);
        if (!properties)
            continue;
        const auto scattering = dose_calculation::multipleScattering(
            properties->energies, properties->waterEquivalentDepths, ray, g);
        const dose_calculation::ScatteringBudget budget(table, curve->getEffectiveEnergy());
        // A budget of another energy in the same table is that energy's budget.
        const dose_calculation::ScatteringBudget other(table, 100.0);
        EXPECT_EQ(budget.integral(50.0), dose_calculation::ScatteringBudget(other, curve->getEffectiveEnergy()).integral(50.0));
        // The water-equivalent end: the last cell's centre and its half.
        const std::vector<double>& depths = properties->waterEquivalentDepths.values();
        const double end =
            depths.back() + 0.5 * ray.lastStepLength() * properties->stoppingPowerRatios.values().back();
        SCOPED_TRACE("ray " + std::to_string(n));
        EXPECT_LE(scattering.second.m_thetaSquared, 2.0 * budget.integral(end) * (1 + 1e-12));
        const double cutOff = dose_calculation::MULTIPLE_SCATTERING_DEPTH_CUT_OFF * g;
        const double length = cell * static_cast<double>(cells);
        const double spread = 2.0 * budget.integral(cutOff) * length * length +
                              budget.power(cutOff) * 2.0 * cutOff * (cell / 2) * (cell / 2);
        EXPECT_LE(scattering.first.back(), spread * (1 + 1e-12));
    }
}
