#include "dose_calculation/SubspotDepositionFactory.h"

#include "dose_calculation/DoseDepositPreparations.h"
#include "dose_calculation/ResidualDose.h"
#include "DepositionFakes.h"
#include "numerics/tests/ExceptionText.h"
#include "physics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

using dose_calculation::DoseDepositPreparations;
using dose_calculation::ICalculateSigma;
using dose_calculation::IRaytraceData;
using dose_calculation::ISubspotDepositionData;
using dose_calculation::SubspotDepositionFactory;
using deposition_test::FakeNuclearInteraction;
using deposition_test::FlagCase;
using deposition_test::FakeRaytraceData;
using deposition_test::Linear;
using proton_spot_base::FermiEygesMoments;
using proton_spot_base::ProtonSubSpotData;
using numerics::Point3D;
using numerics::UniformGrid1D;

namespace {

const FermiEygesMoments primaryX(1e-4, 0.01, 4.0, 0.0, proton_spot_base::SPOT_COORDINATE_SYSTEM);
const FermiEygesMoments primaryY(2e-4, 0.02, 9.0, 0.0, proton_spot_base::SPOT_COORDINATE_SYSTEM);

struct Subspot {
    Point3D offset;
    double angleAboutX;
    double angleAboutY;
    bool central;
    std::shared_ptr<radio_therapy::RangeShifter> rangeShifter;
};

// A subspot at the given offset and tilt whose depth dose rises along its first 100 mm and is 0
// beyond, with a multiple-scattering variance growing with depth and a linear halo model.
std::shared_ptr<IRaytraceData> ray(const Subspot& s, double weight = 0.3)
{
    numerics::ProtonSpotSetupGeometry geometry = deposition_test::spotGeometry();
    geometry.setSubSpot(s.offset, s.angleAboutX, s.angleAboutY);
    const auto subspot = std::make_shared<ProtonSubSpotData>(primaryX, primaryY, nullptr, geometry, s.rangeShifter,
                                                             primaryX, primaryY, weight, s.central, 12.5);
    std::vector<double> idd(50);
    std::vector<double> ms(50);
    for (std::size_t i = 0; i < idd.size(); ++i) {
        idd[i] = 1.0 + 0.1 * static_cast<double>(i);
        ms[i] = 0.02 * static_cast<double>(i);
    }
    return std::make_shared<FakeRaytraceData>(
        subspot, std::make_shared<const numerics::Spline1D<double>>(deposition_test::linearSpline(idd, 2.0)),
        std::make_shared<const numerics::Spline1D<double>>(deposition_test::linearSpline(ms, 2.0)),
        std::make_shared<FakeNuclearInteraction>(Linear{2.0, 0.1}, Linear{1.5, 0.0}, Linear{0.1, 0.002},
                                                 Linear{0.2, 0.001}));
}

// 30 planes of 1.3 mm from 80 mm, the last ones beyond the depth dose's 100 mm.
const UniformGrid1D spotAxisGrid(80.65, 1.3, 30);

template <typename T>
void expectSameGrid(const UniformGrid1D& expected, const numerics::SampledFunction1D<T>& f, const char* what)
{
    EXPECT_EQ(expected.interval(), f.grid().interval()) << what;
    EXPECT_EQ(static_cast<std::size_t>(expected.size()), f.values().size()) << what;
}

}  // namespace

TEST(SubspotDepositionFactory, NoRayDataNoRecords)
{
    EXPECT_TRUE(SubspotDepositionFactory().create(spotAxisGrid, {}, true).empty());
}

class FactoryFlags : public ::testing::TestWithParam<FlagCase> {};

// Each record holds what the preparations and the residual correction give on the subspot axis
// grid, with the halo flags of the nuclear correction, the central subspot and the range shifter.
TEST_P(FactoryFlags, RecordsHoldThePreparationsOnTheSubspotAxisGrid)
{
    const FlagCase c = GetParam();
    const Subspot s{Point3D(0, 0, 0), 0.0, 0.0, c.central,
                    c.rangeShifter ? deposition_test::pmmaRangeShifter(30.0) : nullptr};
    const std::shared_ptr<IRaytraceData> data = ray(s);
    const SubspotDepositionFactory factory;
    const auto records = factory.create(spotAxisGrid, {data}, c.apply);
    ASSERT_EQ(1u, records.size());
    const ISubspotDepositionData& r = *records.front();

    const bool halo = c.apply && c.central;
    EXPECT_EQ(halo, r.hasNuclearComponent());
    EXPECT_EQ(halo && c.rangeShifter, r.hasRangeShifterNuclearComponent());
    EXPECT_EQ(0.3, r.subspotWeight());

    // On the spot axis the subspot axis grid is the spot axis grid with one more point.
    const UniformGrid1D expectedGrid(spotAxisGrid.first(), spotAxisGrid.spacing(), 31);
    const UniformGrid1D grid = factory.calculateSubspotAxisGrid(*data->iddSpline(),
        data->spotDataAtPatientSurface()->getSetupGeometry().spotToSubSpotTransform(), spotAxisGrid);
    EXPECT_EQ(expectedGrid.interval(), grid.interval());
    EXPECT_EQ(31, grid.size());

    const DoseDepositPreparations preparations;
    const auto sigmas = preparations.calculateSigmasSquared(data->spotDataAtPatientSurface(), grid,
                                                            data->gaussianMSWidthSpline(), c.apply, data->nuclear());
    const auto weights = preparations.calculateWeights(grid, data->nuclear(), c.apply, c.rangeShifter, c.central);
    const auto cone = preparations.calculateConeRadiusSquaredAtDepth(sigmas, halo);
    const auto residual = dose_calculation::residualCorrectionsPerDepth(sigmas, halo, halo && c.rangeShifter, 12.5);
    expectSameGrid(grid, r.iddSamplesPerDepth(), "idd");
    expectSameGrid(grid, r.sigmaSquaresPerDepth(), "sigmas");
    expectSameGrid(grid, r.weightsPerDepth(), "weights");
    expectSameGrid(grid, r.axisOffsetsPerDepth(), "offsets");
    expectSameGrid(grid, r.coneRadiusSquaredAtDepth(), "cone");
    expectSameGrid(grid, r.residualCorrectionsPerDepth(), "residual");
    EXPECT_EQ(cone.values(), r.coneRadiusSquaredAtDepth().values());
    for (std::size_t k = 0; k < 31; ++k) {
        const auto& sig = r.sigmaSquaresPerDepth().values()[k];
        EXPECT_EQ(sigmas.values()[k].msX, sig.msX) << k;
        EXPECT_EQ(sigmas.values()[k].nucY, sig.nucY) << k;
        EXPECT_EQ(sigmas.values()[k].rsNucX, sig.rsNucX) << k;
        EXPECT_EQ(weights.values()[k].ms, r.weightsPerDepth().values()[k].ms) << k;
        EXPECT_EQ(weights.values()[k].rsNuc, r.weightsPerDepth().values()[k].rsNuc) << k;
        EXPECT_EQ(residual.values()[k].ms, r.residualCorrectionsPerDepth().values()[k].ms) << k;
        EXPECT_EQ(residual.values()[k].nuc, r.residualCorrectionsPerDepth().values()[k].nuc) << k;
        EXPECT_EQ(residual.values()[k].rsNuc, r.residualCorrectionsPerDepth().values()[k].rsNuc) << k;
        EXPECT_EQ(0.0, r.axisOffsetsPerDepth().values()[k].x()) << k;
        EXPECT_EQ(0.0, r.axisOffsetsPerDepth().values()[k].y()) << k;
        // The depth dose at the plane, 0 beyond the spline's 100 mm.
        const double depth = grid[k];
        EXPECT_EQ(depth < 100.0 ? (*data->iddSpline())(depth) : 0.0, r.iddSamplesPerDepth().values()[k]) << k;
    }
    EXPECT_GT(r.iddSamplesPerDepth().values()[10], 0.0);
    EXPECT_EQ(0.0, r.iddSamplesPerDepth().values()[20]);
}

INSTANTIATE_TEST_SUITE_P(NuclearCentralRangeShifter, FactoryFlags,
                         ::testing::Values(FlagCase{true, true, true}, FlagCase{true, true, false},
                                           FlagCase{true, false, true}, FlagCase{false, true, true},
                                           FlagCase{false, false, false}));

// A shifted and tilted subspot: its axis grid's point k lies where its axis crosses plane k of
// the spot, so its spacing is the spot's divided by the cosine of the tilt, and its lateral offset
// from the spot axis changes by the same step from plane to plane.
TEST(SubspotDepositionFactory, TiltedSubspotAxisCrossesTheSpotsPlanes)
{
    const auto data = ray(Subspot{Point3D(3.0, -2.0, 5.0), 2.0, -3.0, false, nullptr});
    const SubspotDepositionFactory factory;
    const auto records = factory.create(spotAxisGrid, {ray(Subspot{Point3D(0, 0, 0), 0, 0, true, nullptr}, 0.4), data}, true);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(0.4, records[0]->subspotWeight());
    const ISubspotDepositionData& r = *records[1];

    const numerics::ProtonSpotSetupGeometry& geometry = data->spotDataAtPatientSurface()->getSetupGeometry();
    const numerics::OrthonormalTransform3D subspotToSpot = geometry.spotToSubSpotTransform().inverse();
    const double cosine = subspotToSpot.transformDirection(numerics::UnitVector3D(0, 0, 1)).z();
    ASSERT_LT(cosine, 0.999);
    const UniformGrid1D& grid = r.iddSamplesPerDepth().grid();
    EXPECT_NEAR(spotAxisGrid.spacing() / cosine, grid.spacing(), 1e-12);
    ASSERT_EQ(31, grid.size());
    const auto& offsets = r.axisOffsetsPerDepth().values();
    for (std::size_t k = 0; k < 31; ++k) {
        const Point3D inSpot = subspotToSpot.transformPoint(Point3D(0, 0, grid[k]));
        EXPECT_NEAR(spotAxisGrid[k], inSpot.z(), 1e-9) << k;
        EXPECT_EQ(inSpot.x(), offsets[k].x()) << k;
        EXPECT_EQ(inSpot.y(), offsets[k].y()) << k;
        if (k > 0) {
            EXPECT_NEAR(offsets[1].x() - offsets[0].x(), offsets[k].x() - offsets[k - 1].x(), 1e-9) << k;
            EXPECT_NEAR(offsets[1].y() - offsets[0].y(), offsets[k].y() - offsets[k - 1].y(), 1e-9) << k;
        }
    }
    EXPECT_NE(offsets[0].x(), offsets[30].x());
}

// A subspot tilted 90 degrees or more no longer advances along the spot's axis: no plane of the
// spot maps onto a point of its own axis, and the factory refuses it with a clear text. A dose
// request cannot reach it (its theta squared is bounded well below the divergence that tilts a
// subspot this far); the engine still keeps the guard.
TEST(SubspotDepositionFactory, SubspotTiltedBackwardsIsRefused)
{
    const SubspotDepositionFactory factory;
    EXPECT_NO_THROW(factory.create(spotAxisGrid, {ray(Subspot{Point3D(0, 0, 0), 89.0, 0.0, false, nullptr})}, true));
    for (const double angle : {100.0, 135.0, -120.0}) {
        EXPECT_EQ(numerics_test::thrownText<std::invalid_argument>([&] {
                      factory.create(spotAxisGrid, {ray(Subspot{Point3D(0, 0, 0), 0.0, angle, false, nullptr})}, true);
                  }),
                  "A subspot of the spot is tilted 90 degrees or more from the spot's axis (the spot's divergence is "
                  "too large): the aligned algorithm cannot deposit it.")
            << angle;
    }
}

namespace {

// The preparations, except that the widths lack their last sample.
class ShortSigmas : public ICalculateSigma {
public:
    double calculateSigmaSquared(const FermiEygesMoments& moments, double depth) const override
    {
        return m_preparations.calculateSigmaSquared(moments, depth);
    }
    numerics::SampledFunction1D<SigmasSquared> calculateSigmasSquared(
        const std::shared_ptr<ProtonSubSpotData>& subspot, const UniformGrid1D& axisGrid,
        const std::shared_ptr<const numerics::Spline1D<double>>& sigmaSquareMS, bool apply,
        const std::shared_ptr<dose_calculation::INuclearInteraction>& nuclear) const override
    {
        const UniformGrid1D shorter(axisGrid.first(), axisGrid.spacing(), static_cast<std::uint64_t>(axisGrid.size() - 1));
        return m_preparations.calculateSigmasSquared(subspot, shorter, sigmaSquareMS, apply, nuclear);
    }
    Weight calculateWeightForDepth(double depth, const std::shared_ptr<dose_calculation::INuclearInteraction>& nuclear,
                                   bool apply, bool hasRangeShifter, bool isCentralSubspot) const override
    {
        return m_preparations.calculateWeightForDepth(depth, nuclear, apply, hasRangeShifter, isCentralSubspot);
    }
    numerics::SampledFunction1D<Weight> calculateWeights(const UniformGrid1D& axisGrid,
                                                         const std::shared_ptr<dose_calculation::INuclearInteraction>& nuclear,
                                                         bool apply, bool hasRangeShifter, bool isCentralSubspot) const override
    {
        return m_preparations.calculateWeights(axisGrid, nuclear, apply, hasRangeShifter, isCentralSubspot);
    }

private:
    DoseDepositPreparations m_preparations;
};

}  // namespace

TEST(SubspotDepositionFactoryDeathTest, EveryFunctionNeedsASamplePerPlane)
{
    const SubspotDepositionFactory factory(std::make_shared<DoseDepositPreparations>(), std::make_shared<ShortSigmas>());
    EXPECT_CONTRACT_DEATH(factory.create(spotAxisGrid, {ray(Subspot{Point3D(0, 0, 0), 0, 0, true, nullptr})}, true),
                          "Ensure:  subSpotAxisGrid.size\\(\\) == sigmaSquaresPerDepth.size\\(\\)");
    EXPECT_CONTRACT_DEATH(SubspotDepositionFactory().iddPerDepth(spotAxisGrid, nullptr), "iddSpline != nullptr");
}
