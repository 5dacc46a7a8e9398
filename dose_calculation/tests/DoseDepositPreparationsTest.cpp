#include "dose_calculation/DoseDepositPreparations.h"

#include "DepositionFakes.h"
#include "physics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

using dose_calculation::DoseDepositPreparations;
using dose_calculation::ICalculateSigma;
using deposition_test::FakeNuclearInteraction;
using deposition_test::FlagCase;
using deposition_test::Linear;
using proton_spot_base::FermiEygesMoments;
using proton_spot_base::ProtonSubSpotData;

namespace {

// Moments at planes of their own, so that each depth drifts them differently.
const FermiEygesMoments primaryX(1e-4, 0.01, 4.0, 10.0, proton_spot_base::SPOT_COORDINATE_SYSTEM);
const FermiEygesMoments primaryY(2e-4, 0.02, 9.0, 10.0, proton_spot_base::SPOT_COORDINATE_SYSTEM);
const FermiEygesMoments haloX(3e-4, 0.03, 16.0, 10.0, proton_spot_base::SPOT_COORDINATE_SYSTEM);
const FermiEygesMoments haloY(1e-4, 0.0, 25.0, 10.0, proton_spot_base::SPOT_COORDINATE_SYSTEM);

// Free-space variance r2 + 2 d rtheta + d2 theta2 of the moments above at depth 30 (d = 20).
constexpr double PRIMARY_X_AT_30 = 4.0 + 0.4 + 0.04;
constexpr double PRIMARY_Y_AT_30 = 9.0 + 0.8 + 0.08;
constexpr double HALO_X_AT_30 = 16.0 + 1.2 + 0.12;
constexpr double HALO_Y_AT_30 = 25.0 + 0.0 + 0.04;

// Multiple-scattering variance 1.5 mm2 everywhere on [0, 100].
std::shared_ptr<const numerics::Spline1D<double>> constantMsSpline()
{
    return std::make_shared<numerics::Spline1D<double>>(deposition_test::linearSpline(std::vector<double>(50, 1.5), 2.0));
}

// Halo variance 2 + 0.1 d, range-shifter width scale 1.5, halo weight 0.1 + 0.002 d and
// range-shifter weight 0.2 + 0.001 d.
std::shared_ptr<dose_calculation::INuclearInteraction> fakeNuclear()
{
    return std::make_shared<FakeNuclearInteraction>(Linear{2.0, 0.1}, Linear{1.5, 0.0}, Linear{0.1, 0.002},
                                                    Linear{0.2, 0.001});
}

std::shared_ptr<ProtonSubSpotData> subspot(bool central, const std::shared_ptr<radio_therapy::RangeShifter>& shifter)
{
    return std::make_shared<ProtonSubSpotData>(primaryX, primaryY, nullptr, deposition_test::spotGeometry(), shifter,
                                               haloX, haloY, 0.25, central, -1.0);
}

const auto allFlagCases = ::testing::Values(FlagCase{true, true, true}, FlagCase{true, true, false},
                                            FlagCase{true, false, true}, FlagCase{true, false, false},
                                            FlagCase{false, true, true}, FlagCase{false, true, false},
                                            FlagCase{false, false, true}, FlagCase{false, false, false});

}  // namespace

TEST(DoseDepositPreparations, FreeSpaceVarianceDriftsFromTheDefinitionPlane)
{
    const DoseDepositPreparations preparations;
    EXPECT_DOUBLE_EQ(PRIMARY_X_AT_30, preparations.calculateSigmaSquared(primaryX, 30.0));
    EXPECT_EQ(4.0, preparations.calculateSigmaSquared(primaryX, 10.0));
    // Upstream of the plane the correlation term changes sign.
    EXPECT_DOUBLE_EQ(4.0 - 0.2 + 0.01, preparations.calculateSigmaSquared(primaryX, 0.0));
}

class SigmaFlags : public ::testing::TestWithParam<FlagCase> {};

// The halo widths add the multiple-scattering variance, the halo spread and the halo moments'
// own free-space spread; they and the cone they widen exist only for the central subspot with
// the correction, the range-shifter halo only with a range shifter as well.
TEST_P(SigmaFlags, ComponentsPresentOnlyWhereTheyApply)
{
    const FlagCase c = GetParam();
    const DoseDepositPreparations preparations;
    const ICalculateSigma::SigmasSquared s =
        preparations.calculateSigmaForDepth(30.0, constantMsSpline(), fakeNuclear(), primaryX, primaryY, c.apply, haloX,
                                            haloY, c.rangeShifter, c.central);
    EXPECT_DOUBLE_EQ(1.5 + PRIMARY_X_AT_30, s.msX);
    EXPECT_DOUBLE_EQ(1.5 + PRIMARY_Y_AT_30, s.msY);

    const bool halo = c.apply && c.central;
    const double nucX = 1.5 + 5.0 + HALO_X_AT_30;
    const double nucY = 1.5 + 5.0 + HALO_Y_AT_30;
    EXPECT_DOUBLE_EQ(halo ? nucX : 0.0, s.nucX);
    EXPECT_DOUBLE_EQ(halo ? nucY : 0.0, s.nucY);
    EXPECT_DOUBLE_EQ(halo && c.rangeShifter ? 2.25 * nucX : 0.0, s.rsNucX);
    EXPECT_DOUBLE_EQ(halo && c.rangeShifter ? 2.25 * nucY : 0.0, s.rsNucY);
    // The halo (2.5 sigma of 31.54 mm2) reaches farther than the primary (3 sigma of 11.38 mm2).
    EXPECT_DOUBLE_EQ(halo ? 2.5 * std::sqrt(nucY) : 3.0 * std::sqrt(1.5 + PRIMARY_Y_AT_30), s.coneRadius);
}

// The weights of the three components: the correction moves the halo weight from the primary
// to the central subspot's halo, of which the range shifter's share is split off; without the
// correction a range shifter only takes its share from the primary.
TEST_P(SigmaFlags, WeightsOfTheComponents)
{
    const FlagCase c = GetParam();
    const DoseDepositPreparations preparations;
    const ICalculateSigma::Weight w =
        preparations.calculateWeightForDepth(50.0, fakeNuclear(), c.apply, c.rangeShifter, c.central);
    const double halo = 0.2;
    const double rangeShifter = 0.25;
    double ms = 1.0;
    double nuc = 0.0;
    double rsNuc = 0.0;
    if (c.apply) {
        ms = 1.0 - halo;
        if (c.central) {
            nuc = c.rangeShifter ? halo * (1.0 - rangeShifter) : halo;
            rsNuc = c.rangeShifter ? halo * rangeShifter : 0.0;
        }
    } else if (c.rangeShifter) {
        ms = 1.0 - rangeShifter;
    }
    EXPECT_DOUBLE_EQ(ms, w.ms);
    EXPECT_DOUBLE_EQ(nuc, w.nuc);
    EXPECT_DOUBLE_EQ(rsNuc, w.rsNuc);
}

INSTANTIATE_TEST_SUITE_P(NuclearCentralRangeShifter, SigmaFlags, allFlagCases);

TEST(DoseDepositPreparations, SampledWidthsFollowTheSubspotAndItsRangeShifter)
{
    const DoseDepositPreparations preparations;
    const numerics::UniformGrid1D axisGrid(5.0, 2.5, 30);
    // A slab of no thickness is no range shifter: no range-shifter halo.
    const struct {
        std::shared_ptr<radio_therapy::RangeShifter> shifter;
        bool hasRangeShifter;
    } cases[] = {{deposition_test::pmmaRangeShifter(20.0), true},
                 {deposition_test::pmmaRangeShifter(0.0), false},
                 {nullptr, false}};
    for (const auto& c : cases) {
        const auto sigmas =
            preparations.calculateSigmasSquared(subspot(true, c.shifter), axisGrid, constantMsSpline(), true, fakeNuclear());
        ASSERT_EQ(axisGrid.interval(), sigmas.grid().interval());
        ASSERT_EQ(30u, sigmas.values().size());
        for (std::size_t i = 0; i < sigmas.values().size(); ++i) {
            const double depth = 5.0 + static_cast<double>(i) * 2.5;
            const auto expected = preparations.calculateSigmaForDepth(depth, constantMsSpline(), fakeNuclear(), primaryX,
                                                                      primaryY, true, haloX, haloY, c.hasRangeShifter, true);
            const auto& s = sigmas.values()[i];
            EXPECT_EQ(expected.msX, s.msX);
            EXPECT_EQ(expected.msY, s.msY);
            EXPECT_EQ(expected.nucX, s.nucX);
            EXPECT_EQ(expected.nucY, s.nucY);
            EXPECT_EQ(expected.rsNucX, s.rsNucX);
            EXPECT_EQ(expected.rsNucY, s.rsNucY);
            EXPECT_EQ(expected.coneRadius, s.coneRadius);
        }
        EXPECT_EQ(c.hasRangeShifter, sigmas.values().back().rsNucX > 0.0);
    }
}

TEST(DoseDepositPreparations, CentralWeightsWithRangeShifterAddUpToOneAtEveryDepth)
{
    const DoseDepositPreparations preparations;
    const numerics::UniformGrid1D axisGrid(1.0, 2.0, 100);
    const auto weights = preparations.calculateWeights(axisGrid, fakeNuclear(), true, true, true);
    ASSERT_EQ(100u, weights.values().size());
    for (std::size_t i = 0; i < weights.values().size(); ++i) {
        const auto& w = weights.values()[i];
        const double depth = 1.0 + 2.0 * static_cast<double>(i);
        EXPECT_DOUBLE_EQ(1.0 - (0.1 + 0.002 * depth), w.ms);
        EXPECT_DOUBLE_EQ((0.1 + 0.002 * depth) * (0.2 + 0.001 * depth), w.rsNuc);
        EXPECT_NEAR(1.0, w.ms + w.nuc + w.rsNuc, 1e-15);
    }
}

TEST(DoseDepositPreparations, ConeRadiusSquaredIgnoresTheRangeShifterHalo)
{
    const DoseDepositPreparations preparations;
    ICalculateSigma::SigmasSquared primaryWidest;
    primaryWidest.msX = 4.0;
    primaryWidest.msY = 5.0;
    primaryWidest.nucX = 6.0;
    primaryWidest.nucY = 7.0;
    primaryWidest.rsNucX = primaryWidest.rsNucY = 1000.0;
    ICalculateSigma::SigmasSquared haloWidest = primaryWidest;
    haloWidest.nucY = 10.0;
    const numerics::SampledFunction1D<ICalculateSigma::SigmasSquared> sigmas(numerics::UniformGrid1D(0.5, 1.0, 2),
                                                                            {primaryWidest, haloWidest});
    const auto withHalo = preparations.calculateConeRadiusSquaredAtDepth(sigmas, true);
    EXPECT_EQ((std::vector<double>{45.0, 62.5}), withHalo.values());
    EXPECT_EQ(sigmas.grid().interval(), withHalo.grid().interval());
    EXPECT_EQ((std::vector<double>{45.0, 45.0}), preparations.calculateConeRadiusSquaredAtDepth(sigmas, false).values());
}

TEST(DoseDepositPreparations, SpotReachAddsOffsetAndConeAsSquares)
{
    const DoseDepositPreparations preparations;
    const numerics::UniformGrid1D axisGrid(0.5, 1.0, 3);
    // The deposition records carry one sample more than the axis grid.
    const numerics::UniformGrid1D recordGrid(0.5, 1.0, 4);
    using numerics::Point2D;
    const std::vector<std::shared_ptr<dose_calculation::ISubspotDepositionData>> records = {
        std::make_shared<deposition_test::FakeDepositionData>(
            numerics::SampledFunction1D<Point2D>(recordGrid, {Point2D(3, 4), Point2D(0, 0), Point2D(-1, 0), Point2D(9, 9)}),
            numerics::SampledFunction1D<double>(recordGrid, {25.0, 4.0, 1.0, 1000.0})),
        std::make_shared<deposition_test::FakeDepositionData>(
            numerics::SampledFunction1D<Point2D>(recordGrid, {Point2D(0, 0), Point2D(0, -2), Point2D(0, 0), Point2D(9, 9)}),
            numerics::SampledFunction1D<double>(recordGrid, {30.0, 4.0, 1.0, 1000.0})),
    };
    const auto reach = preparations.calculateMaxRadiusSquaredAtDepth(axisGrid, records);
    // (3, 4) with a cone of 5 reaches 50 (not (5 + 5)^2 = 100).
    EXPECT_EQ((std::vector<double>{50.0, 8.0, 2.0}), reach.values());
    EXPECT_EQ(axisGrid.interval(), reach.grid().interval());
    EXPECT_EQ(3.0, preparations.calculateMaxValue(numerics::SampledFunction1D<double>(axisGrid, {4.0, 9.0, 1.0})));
}

// An order-1 depth-dose spline of 10 samples on 2 mm cells whose last positive sample is
// sample 5: its coefficients (with the two ghosts) are positive up to entry 6.
TEST(DoseDepositPreparations, RelevantSpotAxisGridEndsAfterTheLastPositiveCoefficient)
{
    const DoseDepositPreparations preparations;
    const auto idd = deposition_test::linearSpline({1, 2, 3, 4, 3, 1, 0, -1, 0, 0}, 2.0, 100.0);
    EXPECT_EQ(7u, preparations.calculateRelevantSize(idd));

    // The 14 mm from 100 to 114 on depth planes 0.65 of 2 mm apart, the first half a plane in.
    const numerics::UniformGrid1D grid = preparations.calculateRelevantSpotAxisGrid(idd, 2.0);
    EXPECT_DOUBLE_EQ(1.3, grid.spacing());
    EXPECT_DOUBLE_EQ(100.65, grid.first());
    EXPECT_EQ(static_cast<std::int32_t>(14.0 / 1.3) + 1, grid.size());

    // A subspot that crosses the patient over less than one voxel (6 mm of ray in voxels of
    // 6.5 mm) keeps its relevant depths: the first three coefficients, 6 mm.
    const numerics::UniformGrid1D grazing =
        preparations.calculateRelevantSpotAxisGrid(deposition_test::linearSpline({1, 2, 0}, 2.0), 6.5);
    EXPECT_DOUBLE_EQ(0.65 * 6.5, grazing.spacing());
    EXPECT_DOUBLE_EQ(0.5 * 0.65 * 6.5, grazing.first());
    EXPECT_EQ(static_cast<std::int32_t>(6.0 / (0.65 * 6.5)) + 1, grazing.size());

    // The ghosts count: a positive right ghost keeps every coefficient, an order-0 spline has
    // none.
    EXPECT_EQ(12u, preparations.calculateRelevantSize(deposition_test::linearSpline({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 2.0)));
    using numerics::SplineBoundaryCondition;
    const numerics::Spline1D<double> steps(
        numerics::SampledFunction1D<double>(numerics::UniformGrid1D(1.0, 2.0, 4), {0.0, 2.0, 0.0, -1.0}), 0,
        numerics::SplineBoundaryConditions<double>(SplineBoundaryCondition<double>(1), SplineBoundaryCondition<double>(1)));
    EXPECT_EQ(2u, preparations.calculateRelevantSize(steps));
    EXPECT_EQ(0u, preparations.calculateRelevantSize(deposition_test::linearSpline({0, 0, -1}, 2.0)));
}

// Two subspots whose axes run along the spot axis, starting 40 mm and 10 mm down it: the grid
// runs from the earlier start to the later relevant end, with planes 0.65 of the given spacing.
TEST(DoseDepositPreparations, SpotAxisGridCoversEverySubspotsRelevantDepths)
{
    const DoseDepositPreparations preparations;
    const auto subspotAt = [](double depth) {
        auto s = std::make_shared<ProtonSubSpotData>(primaryX, primaryY, nullptr, deposition_test::spotGeometry(), nullptr,
                                                     haloX, haloY, 1.0, false, -1.0);
        s->getSetupGeometry().setSubSpot(numerics::Point3D(0.0, 0.0, depth), 0.0, 0.0);
        return s;
    };
    // Relevant ranges [0, 14] (7 coefficients) and [0, 20] (10 coefficients) along each subspot.
    const auto shortIdd = std::make_shared<numerics::Spline1D<double>>(
        deposition_test::linearSpline({1, 2, 3, 4, 3, 1, 0, 0, 0, 0}, 2.0));
    const auto longIdd = std::make_shared<numerics::Spline1D<double>>(
        deposition_test::linearSpline({1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}, 2.0));
    const std::vector<std::shared_ptr<dose_calculation::IRaytraceData>> rays = {
        std::make_shared<deposition_test::FakeRaytraceData>(subspotAt(40.0), shortIdd),
        std::make_shared<deposition_test::FakeRaytraceData>(subspotAt(10.0), longIdd),
    };
    const numerics::UniformGrid1D grid = preparations.calculateSpotAxisGrid(rays, 1.5);
    const double h = 0.65 * 1.5;
    EXPECT_DOUBLE_EQ(h, grid.spacing());
    EXPECT_NEAR(10.0 + 0.5 * h, grid.first(), 1e-12);
    EXPECT_EQ(static_cast<std::int32_t>((54.0 - 10.0) / h) + 1, grid.size());
}

TEST(DoseDepositPreparations, AlignedGridIsCentredOnTheSpotAxis)
{
    const DoseDepositPreparations preparations;
    const numerics::UniformGrid1D axisGrid(20.5, 1.0, 40);
    const struct {
        double maxRadius;
        numerics::shape_int lateral;
    } cases[] = {{0.4, 1}, {1.0, 3}, {1.9, 3}, {2.5, 5}};
    for (const auto& c : cases) {
        const numerics::UniformGrid3D grid = preparations.calculateAlignedGrid(axisGrid, c.maxRadius);
        EXPECT_EQ(numerics::Shape3D(c.lateral, c.lateral, 40), grid.shape()) << c.maxRadius;
        EXPECT_EQ(1.0, grid.spacing());
        // The middle column lies on the axis; the planes are the axis grid's points.
        const auto middle = (c.lateral - 1) / 2;
        EXPECT_EQ(numerics::Point3D(0.0, 0.0, 20.5), grid.position(middle, middle, 0)) << c.maxRadius;
        EXPECT_DOUBLE_EQ(59.5, grid.last().z());
    }
}

TEST(DoseDepositPreparations, AnAlignedGridBeyondTheCellLimitIsALengthError)
{
    const DoseDepositPreparations preparations;
    // 40 planes of 1 mm: (2 k + 1)^2 * 40 cells, with k the whole millimetres of the radius.
    const numerics::UniformGrid1D axisGrid(20.5, 1.0, 40);
    const struct {
        double maxRadius;
        bool fits;
    } cases[] = {{3663.0, true},  // 7327^2 * 40 = 2147397160 cells
                 {3664.0, false}, {1e300, false}, {std::numeric_limits<double>::infinity(), false},
                 {std::numeric_limits<double>::quiet_NaN(), false}};
    for (const auto& c : cases) {
        if (c.fits)
            EXPECT_NO_THROW(preparations.calculateAlignedGrid(axisGrid, c.maxRadius)) << c.maxRadius;
        else
            EXPECT_THROW(preparations.calculateAlignedGrid(axisGrid, c.maxRadius), std::length_error) << c.maxRadius;
    }
}

TEST(DoseDepositPreparations, DoseDepositionSubGridCoversTheCylinder)
{
    const DoseDepositPreparations preparations;
    // 1 mm voxels with cell edges from 0 to 100 on every axis.
    const numerics::UniformGrid3D doseGrid(numerics::Point3D(0.5, 0.5, 0.5), 1.0, numerics::Shape3D(100, 100, 100));
    const numerics::Line3D axis(numerics::Point3D(50.0, 40.0, 0.0), numerics::UnitVector3D(0.0, 0.0, 1.0));
    const numerics::SubGrid3D subGrid =
        preparations.calculateDoseDepositionSubGrid(doseGrid, axis, 2.2, numerics::Interval1D(10.4, 19.6));
    // Box x [47.8, 52.2], y [37.8, 42.2], z [10.4, 19.6]: the voxels 47-52, 37-42 and 10-19.
    EXPECT_EQ(numerics::Index3D(47, 37, 10), subGrid.firstIndex());
    EXPECT_EQ(numerics::Shape3D(6, 6, 10), subGrid.shape());
}

TEST(DoseDepositPreparationsDeathTest, RefusesMissingModelsAndUnusableSplines)
{
    const DoseDepositPreparations preparations;
    EXPECT_CONTRACT_DEATH(preparations.calculateSigmaForDepth(1.0, constantMsSpline(), nullptr, primaryX, primaryY, true,
                                                              haloX, haloY, false, true),
                          "sigmaSquareMS != nullptr && nuclear != nullptr");
    EXPECT_CONTRACT_DEATH(preparations.calculateWeightForDepth(1.0, nullptr, false, false, false), "nuclear != nullptr");

    const auto idd = deposition_test::linearSpline({1, 2, 0}, 2.0);
    EXPECT_CONTRACT_DEATH(preparations.calculateRelevantSpotAxisGrid(idd, 0.0), "patientSystemGridSpacing > 0");
    EXPECT_CONTRACT_DEATH(preparations.calculateRelevantSpotAxisGrid(deposition_test::linearSpline({0, 0, 0}, 2.0), 1.0),
                          "relevantSize > 0");

    // Stated needs of the aligned algorithm's geometry steps: ray data to cover, and records with
    // a sample for every depth plane.
    EXPECT_CONTRACT_DEATH(preparations.calculateSpotAxisGrid({}, 1.0), "!rayTraceData.empty\\(\\)");
    const numerics::UniformGrid1D twoPlanes(0.5, 1.0, 2);
    const std::vector<std::shared_ptr<dose_calculation::ISubspotDepositionData>> shortRecords = {
        std::make_shared<deposition_test::FakeDepositionData>(
            numerics::SampledFunction1D<numerics::Point2D>(numerics::UniformGrid1D(0.5, 1.0, 1), {numerics::Point2D()}),
            numerics::SampledFunction1D<double>(numerics::UniformGrid1D(0.5, 1.0, 1), {1.0}))};
    EXPECT_CONTRACT_DEATH(preparations.calculateMaxRadiusSquaredAtDepth(twoPlanes, shortRecords),
                          "offsets.size\\(\\) >= count && coneRadiusSquared.size\\(\\) >= count");
}
