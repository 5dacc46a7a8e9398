/*
 * Tests decomposeSpot, which splits one proton spot at level n into a (2n+1) by (2n+1) row-major
 * lattice of weighted subspots. The weights must be mirror-symmetric and sum to a product of erf
 * terms. Each subspot's moments are the spot's scaled by a per-level factor, and only the middle
 * subspot keeps the halo moments. The subspots must sit on a compressed lattice, each tilted
 * outwards. The tests also check level 0, that the spot's own geometry is left alone,
 * gaussianCellIntegral, and the refusal of levels outside 0 to 5.
 */
#include "dose_calculation/DecomposeSpot.h"

#include "DepositionFakes.h"
#include "physics/tests/ContractDeath.h"

#include <boost/math/special_functions/erf.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <utility>
#include <memory>
#include <ostream>
#include <vector>

using dose_calculation::decomposeSpot;
using proton_spot_base::FermiEygesMoments;
using proton_spot_base::ProtonSpotData;
using proton_spot_base::ProtonSubSpotData;

namespace {

// Read as (thetaSquared, radiusTheta, radiusSquare, definitionPlane), as the checks below use
// them: r² = 9 gives a 3 mm spot sigma in x and 16 gives 4 mm in y, both defined at plane 500 in
// gantry coordinates.
const FermiEygesMoments spotX(1e-5, 2e-3, 9.0, 500.0, proton_spot_base::GANTRY_COORDINATE_SYSTEM);
const FermiEygesMoments spotY(2e-5, 3e-3, 16.0, 480.0, proton_spot_base::GANTRY_COORDINATE_SYSTEM);

// No range shifter by default; the residual dose parameter 7.5 must reach every subspot unchanged.
ProtonSpotData spotData(const std::shared_ptr<radio_therapy::RangeShifter>& shifter = nullptr)
{
    return ProtonSpotData(spotX, spotY, nullptr,
                          std::make_shared<numerics::ProtonSpotSetupGeometry>(deposition_test::spotGeometry(30.0, -20.0)),
                          shifter, 7.5);
}

// The subspot's origin and unit axis direction in the spot system.
numerics::Point3D originInSpot(const ProtonSubSpotData& s)
{
    // The inverse of spot-to-subspot maps the subspot's own origin back into spot coordinates, so
    // the lateral offsets can be read off directly.
    return s.getSetupGeometry().spotToSubSpotTransform().inverse().transformPoint(numerics::Point3D(0, 0, 0));
}
numerics::UnitVector3D directionInSpot(const ProtonSubSpotData& s)
{
    // The subspot's z axis, seen from the spot system; its x and y parts give the tilt.
    return s.getSetupGeometry().spotToSubSpotTransform().inverse().transformDirection(numerics::UnitVector3D(0, 0, 1));
}

}  // namespace

// Per level: the central subspot's weight, the variance scale of the subspots and the compression
// of the subspot lattice against the weight cells.
struct LevelCase {
    // Decomposition level n; the lattice has 2n+1 subspots per axis.
    int level;
    // Expected weight of the middle subspot, checked to 5e-7.
    double centralWeight;
    // Factor applied to both r² and rθ, so it is the square of the sigma factor: 0.95² = 0.9025 at
    // level 1.
    double sigmaScale;
    // Factor by which the lattice spacing of 2.5 sigma / n is shrunk.
    double distanceScale;
};

// Lets gtest name each instance by its level instead of dumping the struct's bytes.
void PrintTo(const LevelCase& c, std::ostream* out) { *out << "level " << c.level; }

class DecompositionLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(DecompositionLevels, WeightsAreGaussianCellsSymmetricAboutTheCentre)
{
    const LevelCase c = GetParam();
    const int n = c.level;
    // At level 2 this is 5, giving 25 subspots.
    const int side = 2 * n + 1;
    const auto subspots = decomposeSpot(n, spotData());
    ASSERT_EQ(static_cast<std::size_t>(side * side), subspots.size());

    // Row-major: i indexes the x offset and j the y offset, matching the lattice check below.
    const auto weight = [&](int i, int j) { return subspots[static_cast<std::size_t>(i * side + j)].m_weight; };
    EXPECT_NEAR(c.centralWeight, weight(n, n), 5e-7);
    double sum = 0.0;
    for (int i = 0; i < side; ++i) {
        for (int j = 0; j < side; ++j) {
            sum += weight(i, j);
            // Mirroring i or j must leave the weight unchanged, so the lattice is symmetric about
            // the centre on both axes.
            EXPECT_NEAR(weight(i, j), weight(side - 1 - i, j), 1e-15) << i << " " << j;
            EXPECT_NEAR(weight(i, j), weight(i, side - 1 - j), 1e-15) << i << " " << j;
        }
    }
    // The outer cells reach 10 lattice spacings, 25 / n spot sigmas.
    const double axisSum = boost::math::erf(25.0 / (n * 1.4142135623730951));
    // The weights factor into x and y cell probabilities, so their sum is the square of one axis'
    // covered mass. At n = 5 that covers ±5 sigma and falls short of 1 by about 1.1e-6; at n = 1
    // it is 1 to double precision.
    EXPECT_NEAR(axisSum * axisSum, sum, 1e-13);
}

TEST_P(DecompositionLevels, SubspotsAreNarrowerWithTheSpotsAngularSpread)
{
    const LevelCase c = GetParam();
    const auto shifter = deposition_test::pmmaRangeShifter(20.0);
    const ProtonSpotData spot = spotData(shifter);
    const auto subspots = decomposeSpot(c.level, spot);

    // The angular variance left over once the position–angle correlation is removed. For spotX:
    // 1e-5 − (2e-3)²/9 ≈ 9.556e-6, which every subspot must keep while r² and rθ shrink.
    const auto uncorrelated = [](const FermiEygesMoments& m) {
        return m.m_thetaSquared - m.m_radiusTheta * m.m_radiusTheta / m.m_radiusSquare;
    };
    for (std::size_t k = 0; k < subspots.size(); ++k) {
        const ProtonSubSpotData& s = subspots[k];
        const std::pair<const FermiEygesMoments*, const FermiEygesMoments*> axes[] = {{&s.m_FEMomentsX, &spotX},
                                                                                      {&s.m_FEMomentsY, &spotY}};
        for (const auto& axis : axes) {
            const FermiEygesMoments& sub = *axis.first;
            const FermiEygesMoments& whole = *axis.second;
            // At level 1 the subspot r² is 0.9025 × 9 = 8.1225.
            EXPECT_DOUBLE_EQ(c.sigmaScale * whole.m_radiusSquare, sub.m_radiusSquare);
            EXPECT_DOUBLE_EQ(c.sigmaScale * whole.m_radiusTheta, sub.m_radiusTheta);
            EXPECT_NEAR(uncorrelated(whole), uncorrelated(sub), 1e-18);
            EXPECT_EQ(whole.m_definitionPlane, sub.m_definitionPlane);
            EXPECT_EQ(proton_spot_base::GANTRY_COORDINATE_SYSTEM, sub.m_coordinateSystem);
        }
        // Only the middle subspot carries the halo, with the spot's own moments.
        const bool central = k == subspots.size() / 2;
        EXPECT_EQ(central, s.m_isCentralSubspot);
        const FermiEygesMoments& haloX = s.m_nucFEMomentsX;
        const FermiEygesMoments& haloY = s.m_nucFEMomentsY;
        // Halo moments are zeroed on every other subspot, but the definition plane is kept on all
        // of them.
        EXPECT_EQ(central ? spotX.m_thetaSquared : 0.0, haloX.m_thetaSquared);
        EXPECT_EQ(central ? spotX.m_radiusTheta : 0.0, haloX.m_radiusTheta);
        EXPECT_EQ(central ? spotX.m_radiusSquare : 0.0, haloX.m_radiusSquare);
        EXPECT_EQ(central ? spotY.m_thetaSquared : 0.0, haloY.m_thetaSquared);
        EXPECT_EQ(central ? spotY.m_radiusTheta : 0.0, haloY.m_radiusTheta);
        EXPECT_EQ(central ? spotY.m_radiusSquare : 0.0, haloY.m_radiusSquare);
        EXPECT_EQ(spotX.m_definitionPlane, haloX.m_definitionPlane);
        EXPECT_EQ(spotY.m_definitionPlane, haloY.m_definitionPlane);

        // The subspots share the spot's range shifter pointer itself.
        EXPECT_EQ(shifter, s.m_rangeShifter);
        EXPECT_EQ(7.5, s.m_residualDoseParameter);
    }
}

TEST_P(DecompositionLevels, SubspotsSitOnACompressedLatticeTiltedWithTheBeam)
{
    const LevelCase c = GetParam();
    const int n = c.level;
    const int side = 2 * n + 1;
    const auto subspots = decomposeSpot(n, spotData());

    // The central subspot starts where the spot axis crosses the moments' plane, untilted.
    const ProtonSubSpotData& central = subspots[subspots.size() / 2];
    const numerics::Point3D centralOrigin = originInSpot(central);
    EXPECT_NEAR(0.0, centralOrigin.x(), 1e-12);
    EXPECT_NEAR(0.0, centralOrigin.y(), 1e-12);
    // The central subspot's origin lies on the moments' definition plane, z = 500 in gantry
    // coordinates.
    EXPECT_NEAR(spotX.m_definitionPlane, central.getSetupGeometry().subSpotAxisInGantrySystem().origin().z(), 1e-9);
    const numerics::UnitVector3D centralDirection = directionInSpot(central);
    EXPECT_NEAR(0.0, centralDirection.x(), 1e-15);
    EXPECT_NEAR(0.0, centralDirection.y(), 1e-15);

    // Every subspot starts at the central one's depth on a lattice of 2.5 spot sigmas / n,
    // compressed by the level's distance scale, and leans outwards by the beam's mean angle
    // at its offset, rtheta / r2 times the offset.
    for (int i = 0; i < side; ++i) {
        for (int j = 0; j < side; ++j) {
            const ProtonSubSpotData& s = subspots[static_cast<std::size_t>(i * side + j)];
            const numerics::Point3D origin = originInSpot(s);
            // Level 2 in x: 2.5 × 3 / 2 × 0.738 = 2.7675 mm per lattice step, signed by i − n.
            const double offX = 2.5 * 3.0 / n * c.distanceScale * (i - n);
            const double offY = 2.5 * 4.0 / n * c.distanceScale * (j - n);
            EXPECT_NEAR(offX, origin.x(), 1e-9);
            EXPECT_NEAR(offY, origin.y(), 1e-9);
            EXPECT_NEAR(centralOrigin.z(), origin.z(), 1e-9);
            const numerics::UnitVector3D direction = directionInSpot(s);
            // The direction's lateral parts are the sines of the small tilts.
            const double slopeX = offX * spotX.m_radiusTheta / spotX.m_radiusSquare;
            const double slopeY = offY * spotY.m_radiusTheta / spotY.m_radiusSquare;
            // The relative allowance covers the gap between the slope and the lateral part of a
            // unit vector. The 1e-15 absolute term lets the central zero pass.
            EXPECT_NEAR(slopeX, direction.x(), 2e-6 * std::fabs(slopeX) + 1e-15);
            EXPECT_NEAR(slopeY, direction.y(), 2e-6 * std::fabs(slopeY) + 1e-15);
        }
    }
}

// Each level's expected central weight, sigma factor and lattice compression, fixed numbers for
// levels 1 to 5.
INSTANTIATE_TEST_SUITE_P(Levels1To5, DecompositionLevels,
                         ::testing::Values(LevelCase{1, 0.622048, 0.95 * 0.95, 0.276},
                                           LevelCase{2, 0.219051, 0.62 * 0.62, 0.738},
                                           LevelCase{3, 0.104379, 0.5 * 0.5, 0.842},
                                           LevelCase{4, 0.060191, 0.35 * 0.35, 0.92},
                                           LevelCase{5, 0.038972, 0.27 * 0.27, 0.952}));

// Level 0 gives one subspot equal to the spot: weight 1, the halo moments equal to the spot's own,
// and an identity spot-to-subspot transform.
TEST(DecomposeSpot, LevelZeroIsTheSpotItself)
{
    const auto shifter = deposition_test::pmmaRangeShifter(20.0);
    const ProtonSpotData spot = spotData(shifter);
    const auto subspots = decomposeSpot(0, spot);
    ASSERT_EQ(1u, subspots.size());
    const ProtonSubSpotData& s = subspots.front();
    EXPECT_EQ(1.0, s.m_weight);
    EXPECT_TRUE(s.m_isCentralSubspot);
    for (const FermiEygesMoments* m : {&s.m_FEMomentsX, &s.m_nucFEMomentsX}) {
        EXPECT_EQ(spotX.m_thetaSquared, m->m_thetaSquared);
        EXPECT_EQ(spotX.m_radiusTheta, m->m_radiusTheta);
        EXPECT_EQ(spotX.m_radiusSquare, m->m_radiusSquare);
        EXPECT_EQ(spotX.m_definitionPlane, m->m_definitionPlane);
    }
    for (const FermiEygesMoments* m : {&s.m_FEMomentsY, &s.m_nucFEMomentsY}) {
        EXPECT_EQ(spotY.m_thetaSquared, m->m_thetaSquared);
        EXPECT_EQ(spotY.m_radiusSquare, m->m_radiusSquare);
        EXPECT_EQ(spotY.m_definitionPlane, m->m_definitionPlane);
    }
    EXPECT_EQ(shifter, s.m_rangeShifter);
    EXPECT_EQ(7.5, s.m_residualDoseParameter);
    // A default TransformMatrix is compared as the untilted, identity case.
    EXPECT_TRUE(numerics::TransformMatrix() == s.getSetupGeometry().spotToSubSpotTransform());
    EXPECT_TRUE(spot.getSetupGeometry().patientToSpotTransform() == s.getSetupGeometry().patientToSubSpotTransform());
}

// The subspots are set on a copy of the spot's geometry: decomposing the same spot again, at any
// level, starts from the untilted spot.
TEST(DecomposeSpot, LeavesTheSpotsGeometryUntilted)
{
    const ProtonSpotData spot = spotData();
    const auto first = decomposeSpot(2, spot);
    // The tilts of the earlier decomposition must not have been written into the spot's own
    // geometry.
    EXPECT_TRUE(numerics::TransformMatrix() == spot.getSetupGeometry().spotToSubSpotTransform());

    // A level 0 decomposition after a level 2 one still starts untilted.
    const auto levelZero = decomposeSpot(0, spot);
    EXPECT_TRUE(numerics::TransformMatrix() == levelZero.front().getSetupGeometry().spotToSubSpotTransform());

    // Repeating the same level must reproduce identical transforms and weights, so nothing carries
    // over from the first call.
    const auto second = decomposeSpot(2, spot);
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t k = 0; k < first.size(); ++k) {
        EXPECT_TRUE(first[k].getSetupGeometry().patientToSubSpotTransform() ==
                    second[k].getSetupGeometry().patientToSubSpotTransform());
        EXPECT_EQ(first[k].m_weight, second[k].m_weight);
    }
}

TEST(DecomposeSpot, GaussianCellIntegralIsTheIntervalsProbability)
{
    struct Case {
        double lower, upper, sigma, probability;
    };
    // Each expected value is the normal probability mass of the given interval, sigma-scaled,
    // matched to 1e-15; at ±50 sigma the mass is 1 to double precision.
    const Case cases[] = {
        {-1.0, 1.0, 1.0, 0.6826894921370859},  // one sigma either side
        {0.0, 4.0, 2.0, 0.4772498680518208},   // two sigmas on one side
        {1.0, -1.0, 1.0, -0.6826894921370859}, // reversed ends give the negative
        {-50.0, 50.0, 1.0, 1.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(c.probability, dose_calculation::gaussianCellIntegral(c.lower, c.upper, c.sigma), 1e-15)
            << c.lower << " " << c.upper << " " << c.sigma;
}

TEST(DecomposeSpotDeathTest, LevelOutsideZeroToFiveIsRefused)
{
    const ProtonSpotData spot = spotData();
    // Both ends of the allowed range are checked, one step past each.
    EXPECT_CONTRACT_DEATH(decomposeSpot(6, spot), "spotDecompositionLevel >= 0 && spotDecompositionLevel <= 5");
    EXPECT_CONTRACT_DEATH(decomposeSpot(-1, spot), "spotDecompositionLevel >= 0 && spotDecompositionLevel <= 5");
}
