#include "dose_calculation/ProtonSpotPencilBeam.h"

#include "dose_calculation/DecomposeSpot.h"
#include "dose_calculation/DoseDepositPreparations.h"
#include "dose_calculation/ProtonPencilBeamSettings.h"
#include "dose_calculation/RaytraceData.h"
#include "dose_calculation/ResidualDose.h"
#include "SampleData.h"
#include "SpotGeometries.h"
#include "VoxelLoops.h"
#include "physics/tests/ContractDeath.h"

#include "numerics/geometry/Cylinder.h"
#include "numerics/mathematics/FastErf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using dose_calculation::NuclearInteraction;
using dose_calculation::ProtonPencilBeamSettings;
using dose_calculation::ProtonSpotPencilBeam;
using dose_calculation::RaytraceData;
using dose_calculation::ResidualDoseCorrection;
using dose_calculation::internal::erfCellIntegral;
using dose_calculation::internal::SubspotDeposition;
using dose_calculation::internal::VoxelLoop;
using dose_calculation_test::box;
using dose_calculation_test::gantryMoments;
using dose_calculation_test::heterogeneousPatient;
using dose_calculation_test::obliqueSpot;
using dose_calculation_test::geometry;
using dose_calculation_test::sampleTable;
using dose_calculation_test::sameBits;
using dose_calculation_test::SpotGeometry;
using dose_calculation_test::whyMissing;
using numerics::Point3D;
using numerics::Shape3D;
using numerics::UniformGrid3D;
using physics::material::MaterialPropertiesTable;
using physics::material::VoxelProperties;
using proton_spot_base::FermiEygesMoments;
using proton_spot_base::ProtonSpotData;
using proton_spot_base::ProtonSubSpotData;

namespace {

using Entries = dose_calculation_test::DoseEntries;

constexpr double SQRT2 = 1.4142135623730951;

// The share of the centred Gaussian of widths sx, sy on the square cell of side s at (a, b), with
// the library's erf.
double cellProbability(double a, double b, double s, double sx, double sy)
{
    return 0.25 * (std::erf((a + s / 2) / (SQRT2 * sx)) - std::erf((a - s / 2) / (SQRT2 * sx))) *
           (std::erf((b + s / 2) / (SQRT2 * sy)) - std::erf((b - s / 2) / (SQRT2 * sy)));
}

Entries entries(const numerics::SparseArray3D<double>& values)
{
    return Entries(values.begin(), values.end());
}

[[maybe_unused]] ::testing::Environment* const voxelLoopReport =
    ::testing::AddGlobalTestEnvironment(new dose_calculation_test::VoxelLoopReport);

std::shared_ptr<proton_spot_base::IProtonSpotSettings> settings(bool applyNuclearScatteringCorrection, int level)
{
    return std::make_shared<ProtonPencilBeamSettings>(applyNuclearScatteringCorrection, true, level);
}

// A 150 MeV spot of the sample machine with its moments on the gantry plane 500 mm upstream of
// the isocentre: sigma 4 mm in x, 3.5 mm in y there.
ProtonSpotData spot(const numerics::ProtonSpotSetupGeometry& setup,
                    std::shared_ptr<radio_therapy::RangeShifter> rangeShifter = nullptr,
                    double residualDoseParameter = -1.0, double radiusTheta = 0.0)
{
    return ProtonSpotData(gantryMoments(1e-5, radiusTheta, 16.0, 500.0),
                          gantryMoments(1.5e-5, radiusTheta, 12.25, 500.0), dose_calculation_test::sampleCurve(150.0),
                          std::make_shared<numerics::ProtonSpotSetupGeometry>(setup), std::move(rangeShifter),
                          residualDoseParameter);
}

Entries spotDose(bool applyNuclearScatteringCorrection, int level, const ProtonSpotData& spotData,
                 const radio_therapy::PatientModel& patient, const UniformGrid3D& doseGrid)
{
    const auto dose = ProtonSpotPencilBeam().calculateSpotDose(settings(applyNuclearScatteringCorrection, level),
                                                               proton_spot_base::SpotId(1, 0, 3, 2.5), spotData,
                                                               patient, doseGrid);
    return entries(dose->dose->values());
}

// 100 x 100 mm of water, 200 mm deep on a 2 mm grid: the beam enters at z = 100 and the spot's
// axis runs along x = y = 0.
const radio_therapy::PatientModel& waterPhantom()
{
    static const auto patient = box(Point3D(-50, -50, -100), 2.0, Shape3D(50, 50, 100));
    return patient;
}

const UniformGrid3D& phantomGrid()
{
    return waterPhantom().materialMatrix().grid();
}

// The depth dose along the central spot's own ray, as the algorithm smooths it, and the ray's
// subspot at the patient surface.
RaytraceData centralRay(const ProtonSpotData& spotData, bool applyNuclearScatteringCorrection)
{
    return RaytraceData(std::make_shared<const ProtonSubSpotData>(dose_calculation::decomposeSpot(0, spotData)[0]),
                        waterPhantom(), applyNuclearScatteringCorrection);
}

}  // namespace

TEST(ErfCellIntegral, ProbabilityOfACellUnderTheGaussian)
{
    struct Case {
        double a, b, s, sx, sy;
    };
    for (const Case& c :
         {Case{0, 0, 2, 3, 4}, Case{1.5, -2.5, 2, 1.2, 0.7}, Case{-7, 3, 2.5, 3, 3}, Case{40, 0, 2, 3, 3}}) {
        const double value = erfCellIntegral(c.a, c.b, c.s, c.sx, c.sy);
        EXPECT_NEAR(value, cellProbability(c.a, c.b, c.s, c.sx, c.sy), 1e-4 * value + 1e-12) << c.a << ", " << c.b;
        // erf is odd in the table too: the signs of the offsets leave every bit as it was.
        EXPECT_EQ(value, erfCellIntegral(-c.a, c.b, c.s, c.sx, c.sy));
        EXPECT_EQ(value, erfCellIntegral(c.a, -c.b, c.s, c.sx, c.sy));
    }
}

TEST(ErfCellIntegral, ZeroWidthPutsTheWholeAxisInTheCellThatHoldsTheCentre)
{
    // erf(0 / 0) used to give NaN in both cells whose common edge holds the centre.
    struct Case {
        double a;
        double expected;  // the x share, the y width being 0 as well
    };
    for (const Case& c : {Case{0.0, 1.0}, Case{0.4, 1.0}, Case{1.0, 1.0}, Case{-1.0, 0.0}, Case{1.5, 0.0},
                          Case{-0.999, 1.0}}) {
        EXPECT_EQ(erfCellIntegral(c.a, 0.0, 2.0, 0.0, 0.0), c.expected) << c.a;
    }
    // One width 0, the other not: the other axis keeps its Gaussian share.
    EXPECT_EQ(erfCellIntegral(1.0, 0.5, 2.0, 0.0, 1.5), 0.5 * (numerics::tabulatedErf(1.5 / (SQRT2 * 1.5)) -
                                                               numerics::tabulatedErf(-0.5 / (SQRT2 * 1.5))));
    EXPECT_EQ(erfCellIntegral(-1.0, 0.5, 2.0, 0.0, 1.5), 0.0);
}

TEST(ProtonSpotPencilBeam, LateralIntegralAtEveryDepthIsTheDepthDose)
{
    // The residual correction gives every Gaussian's part beyond its cut-off back to the cone,
    // so the dose in a slice sums to the depth dose there; the halo carries its weight at full
    // strength on the central subspot, whatever that subspot's own weight. Without the halo a
    // range shifter takes its share from the primary. A round spot (the correction takes the
    // larger axis for both) whose axis avoids the symmetries of a 1 mm dose grid keeps the
    // voxels' approximation of the cones well below the tolerance.
    const UniformGrid3D grid(Point3D(-39.5, -39.5, -99.5), 1.0, Shape3D(80, 80, 200));
    const double area = grid.spacing() * grid.spacing();
    const auto axis = geometry(0.3, 0.17).spotAxisInPatientSystem();
    struct Case {
        int level;
        bool nuclear;
        bool rangeShifter;
    };
    for (const Case& c : {Case{0, false, false}, Case{0, true, false}, Case{2, true, false}, Case{0, true, true},
                          Case{0, false, true}}) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << ", nuclear " << c.nuclear << ", range shifter "
                                        << c.rangeShifter);
        const auto moments = gantryMoments(1e-5, 0.0, 25.0, 500.0);
        const ProtonSpotData spotData(
            moments, moments, dose_calculation_test::sampleCurve(150.0),
            std::make_shared<numerics::ProtonSpotSetupGeometry>(geometry(0.3, 0.17)),
            c.rangeShifter ? dose_calculation_test::rangeShifter(30.0, 400.0) : nullptr, -1.0);
        const RaytraceData ray = centralRay(spotData, c.nuclear);
        const auto& idd = *ray.iddSpline();
        const SubspotDeposition deposition = *dose_calculation::internal::calculateSubspotDose(
            dose_calculation::decomposeSpot(0, spotData)[0], waterPhantom(),
            ProtonPencilBeamSettings(c.nuclear, true, 0));

        const Entries dose = spotDose(c.nuclear, c.level, spotData, waterPhantom(), grid);
        std::vector<double> sums(static_cast<std::size_t>(grid.shape()[2]), 0.0);
        for (const auto& entry : dose)
            sums[static_cast<std::size_t>(entry.first / (grid.shape()[0] * grid.shape()[1]))] += entry.second * area;

        const double peak = *std::max_element(idd.coefficients().begin(), idd.coefficients().end());
        int slices = 0;
        for (numerics::shape_int k = 0; k < grid.shape()[2]; ++k) {
            // The depth where the slice meets the spot axis.
            const double d = (grid.position(0, 0, k).z() - axis.origin().z()) / axis.direction().z();
            double depthDose = idd(d);
            // The cylinder's radius is that of the depths of the largest scattering and halo
            // variance; beyond them a beam that diverges, as it does behind a range shifter,
            // widens past the cylinder, which then cuts off part of its cone.
            if (depthDose < 0.01 * peak || deposition.widthsAt(d).cutOffRadius > deposition.cylinderRadius())
                continue;
            if (c.rangeShifter && !c.nuclear)
                depthDose *= 1.0 - ray.nuclear()->rangeShifterWeight(d);
            ++slices;
            EXPECT_NEAR(sums[static_cast<std::size_t>(k)], depthDose, 1e-3 * depthDose) << "slice " << k;
        }
        EXPECT_GT(slices, 100);
    }
}

TEST(ProtonSpotPencilBeam, DoseIsMirrorSymmetricAboutTheSpotAxis)
{
    const UniformGrid3D& grid = phantomGrid();
    const numerics::shape_int nx = grid.shape()[0];
    const numerics::shape_int ny = grid.shape()[1];
    const Entries dose = spotDose(true, 2, spot(geometry()), waterPhantom(), grid);
    ASSERT_GT(dose.size(), 10000u);
    for (const auto& entry : dose) {
        const numerics::shape_int i = entry.first % nx;
        const numerics::shape_int j = entry.first / nx % ny;
        const numerics::shape_int row = entry.first - i - j * nx;
        for (const std::int64_t mirror : {row + (nx - 1 - i) + j * nx, row + i + (ny - 1 - j) * nx}) {
            const auto found = dose.find(mirror);
            ASSERT_NE(found, dose.end()) << entry.first;
            EXPECT_NEAR(found->second, entry.second, 1e-12 * entry.second) << entry.first;
        }
    }
}

TEST(ProtonSpotPencilBeam, LevelZeroVoxelInClosedForm)
{
    // Without halo, range shifter or residual correction (parameter 0) a voxel receives
    // weight x primary x idd / area, the primary being the voxel's share of the Gaussian whose
    // variance is the scattering variance plus the drifted surface moments.
    const ProtonSpotData spotData = spot(geometry(), nullptr, 0.0);
    const UniformGrid3D& grid = phantomGrid();
    Entries dose = spotDose(false, 0, spotData, waterPhantom(), grid);
    const RaytraceData ray = centralRay(spotData, false);
    const ProtonSubSpotData& surface = *ray.spotDataAtPatientSurface();
    const auto toSpot = spotData.getSetupGeometry().patientToSubSpotTransform();
    const double s = grid.spacing();
    for (const numerics::Index3D voxel : {numerics::Index3D(26, 23, 60), numerics::Index3D(25, 25, 30),
                                          numerics::Index3D(20, 27, 95)}) {
        const Point3D pos = toSpot.transformPoint(grid.position(voxel));
        const double d = pos.z();
        const double m = (*ray.gaussianMSWidthSpline())(d);
        const auto sigma = [&](const FermiEygesMoments& M) {
            const double delta = d - M.m_definitionPlane;
            return std::sqrt(m + M.m_radiusSquare + 2 * delta * M.m_radiusTheta + delta * delta * M.m_thetaSquared);
        };
        const double primary =
            cellProbability(pos.x(), pos.y(), s, sigma(surface.m_FEMomentsX), sigma(surface.m_FEMomentsY));
        const double expected = 1.0 * primary * (*ray.iddSpline())(d) / (s * s);
        EXPECT_NEAR(dose[voxel.dot(grid.strides())], expected, 2e-4 * expected) << voxel[0] << voxel[1] << voxel[2];
    }
}

TEST(ProtonSpotPencilBeam, OutsideAirGetsNothingAndOutsideTheMatrixCountsAsWater)
{
    // A matrix 40 mm wide in x whose strip 10 < x < 20 is outside air, inside a dose grid 100 mm
    // wide: the halo reaches both the strip and the grid beyond the matrix on both sides.
    const UniformGrid3D matrixGrid(Point3D(-19, -49, -99), 2.0, Shape3D(20, 50, 100));
    auto values = numerics::makeArray3D<VoxelProperties>(matrixGrid.shape());
    const VoxelProperties air(MaterialPropertiesTable::OUTSIDE_AIR_INDEX, 1.2048e-6);
    for (auto it = matrixGrid.begin(); it != matrixGrid.end(); ++it)
        values.data()[it.linearIndex()] = (*it).x() > 10.0 ? air : VoxelProperties();
    const radio_therapy::PatientModel patient(radio_therapy::PatientModel::MaterialMatrix(matrixGrid, values),
                                              sampleTable());
    const UniformGrid3D& grid = phantomGrid();
    const Entries dose = spotDose(true, 0, spot(geometry()), patient, grid);

    int inStrip = 0;
    int beyondMatrix = 0;
    for (const auto& entry : dose) {
        const Point3D p = grid.at(entry.first);
        if (p.x() > 10.0 && p.x() < 20.0)
            ++inStrip;
        if (p.x() < -20.0) {
            ++beyondMatrix;
            // The same as its mirror image beyond the matrix's other side, air strip or not.
            const auto mirror = dose.find(entry.first + (grid.shape()[0] - 1 - 2 * (entry.first % grid.shape()[0])));
            ASSERT_NE(mirror, dose.end());
            EXPECT_EQ(mirror->second, entry.second);
        }
    }
    EXPECT_EQ(inStrip, 0);
    EXPECT_GT(beyondMatrix, 1000);
}

// The thread reuses its buffers from spot to spot, and a released dose leaves the storage of its
// entries to the thread's next spot: what another spot in between leaves in them does not reach
// the next one, whether that spot has more entries or fewer.
TEST(ProtonSpotPencilBeam, TwoCallsGiveTheSameDose)
{
    const ProtonSpotData spotData =
        spot(geometry(3.0, -4.0), dose_calculation_test::rangeShifter(20.0, 400.0), -1.0, 0.004);
    const ProtonSpotData otherData = spot(geometry(-12.0, 7.0));
    const Entries first = spotDose(true, 1, spotData, waterPhantom(), phantomGrid());
    EXPECT_FALSE(first.empty());
    const Entries other = spotDose(true, 2, otherData, waterPhantom(), phantomGrid());
    EXPECT_NE(other.size(), first.size());
    EXPECT_EQ(first, spotDose(true, 1, spotData, waterPhantom(), phantomGrid()));
    EXPECT_EQ(other, spotDose(true, 2, otherData, waterPhantom(), phantomGrid()));
}

// A released spot dose leaves its entries' storage to the thread for its next spot, until the
// spot loop releases it; the doses do not depend on where the storage comes from.
TEST(ProtonSpotPencilBeam, ReleasingTheThreadStorageFreesTheSpareEntriesAndChangesNoDose)
{
    const ProtonSpotData spotData = spot(geometry(3.0, -4.0));
    const Entries first = spotDose(true, 1, spotData, waterPhantom(), phantomGrid());
    ASSERT_FALSE(first.empty());
    EXPECT_GE(dose_calculation::internal::spareEntries().capacity(), first.size());
    ProtonSpotPencilBeam().releaseThreadStorage();
    EXPECT_EQ(dose_calculation::internal::spareEntries().capacity(), 0u);
    EXPECT_EQ(first, spotDose(true, 1, spotData, waterPhantom(), phantomGrid()));
}

TEST(ProtonSpotPencilBeam, ConcurrentCallsOnOneObjectGiveTheDosesOfSequentialCalls)
{
    // Every thread accumulates in buffers of its own; spots of different sizes make the threads
    // reuse them for blocks of different shapes.
    const ProtonSpotPencilBeam algorithm;
    const auto spotAt = [](int n) {
        return spot(geometry(-12.0 + 3.0 * n, 4.0 - 2.0 * n), n % 2 ? dose_calculation_test::rangeShifter(20.0, 400.0)
                                                                      : nullptr);
    };
    const auto doseOf = [&](int n) {
        return entries(algorithm
                           .calculateSpotDose(settings(n % 3 != 0, n % 3), proton_spot_base::SpotId(1, 0, n, 1.0),
                                              spotAt(n), waterPhantom(), phantomGrid())
                           ->dose->values());
    };
    constexpr int SPOTS = 8;
    std::vector<Entries> sequential;
    for (int n = 0; n < SPOTS; ++n)
        sequential.push_back(doseOf(n));
    std::vector<Entries> concurrent(SPOTS);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int n = t; n < SPOTS; n += 4)
                concurrent[static_cast<std::size_t>(n)] = doseOf(n);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int n = 0; n < SPOTS; ++n) {
        EXPECT_FALSE(sequential[static_cast<std::size_t>(n)].empty());
        EXPECT_EQ(concurrent[static_cast<std::size_t>(n)], sequential[static_cast<std::size_t>(n)]) << n;
    }
}

TEST(ProtonSpotPencilBeam, SpotWithoutPatientGivesAnEmptyDose)
{
    const auto dose =
        ProtonSpotPencilBeam().calculateSpotDose(settings(true, 1), proton_spot_base::SpotId(2, 1, 7, 0.5),
                                                 spot(geometry(500.0, 0.0)), waterPhantom(), phantomGrid());
    ASSERT_TRUE(dose);
    ASSERT_TRUE(dose->dose);
    EXPECT_EQ(dose->spotId.scanSpotPositionIndex, 7);
    EXPECT_EQ(dose->dose->values().size(), 0u);
    EXPECT_EQ(dose->dose->grid().shape(), phantomGrid().shape());
}

TEST(ProtonSpotPencilBeam, SpotStoppedInARangeShifterGivesNoDose)
{
    // 300 mm of PMMA stops a 150 MeV beam, and the moments behind the slab are no covariance any
    // more. Here the slab reaches 100 mm past the patient's surface, so they drift back to it,
    // their radius squares turn negative and the cylinder radius came out NaN.
    const ProtonSpotData stopped = spot(geometry(0.0, 0.0), dose_calculation_test::rangeShifter(300.0, 300.0));
    for (const int level : {0, 5}) {
        for (const bool nuclear : {false, true}) {
            EXPECT_TRUE(spotDose(nuclear, level, stopped, waterPhantom(), phantomGrid()).empty())
                << "level " << level << ", nuclear " << nuclear;
        }
    }
}

TEST(ProtonSpotPencilBeam, SubspotCrossingThePatientInASingleCellAddsNothing)
{
    // The slanted spot axis clips the edge of a small water box over 0.2 mm: one ray cell, whose
    // one-sample splines used to fail a check.
    const auto setup = geometry(1000.0, 0.0);
    const auto& axis = setup.subSpotAxisInPatientSystem();
    const Point3D q = axis.pointAt(1800.0);
    const auto& d = axis.direction();
    const double inside = 0.2 * std::abs(d.x());
    const double x0 = d.x() > 0 ? q.x() + inside - 10.0 : q.x() - inside;
    const auto patient = box(Point3D(x0, q.y() - 5.0, q.z() - 10.0), 2.0, Shape3D(5, 5, 5));
    ASSERT_EQ(patient.rayTrace(axis)->intervalGrid().size(), 1);
    EXPECT_TRUE(spotDose(true, 0, spot(setup), patient, patient.materialMatrix().grid()).empty());
}

TEST(ProtonSpotPencilBeamDeathTest, OnlyDoseToWater)
{
    const auto toMedium = std::make_shared<ProtonPencilBeamSettings>(true, false, 0);
    EXPECT_CONTRACT_DEATH(ProtonSpotPencilBeam().calculateSpotDose(toMedium, proton_spot_base::SpotId(1, 0, 0, 1.0),
                                                                   spot(geometry()), waterPhantom(), phantomGrid()),
                          "algorithmSettings->isDoseToWater\\(\\).*= 0");
}

TEST(ProtonSpotPencilBeamDeathTest, RayLeavingAStoppingPowerTableEndsTheProcess)
{
    // 200 mm of a material whose table ends at 100 MeV: a 150 MeV beam slows below it.
    const UniformGrid3D grid(Point3D(-9, -9, -99), 2.0, Shape3D(10, 10, 100));
    auto values = numerics::makeArray3D<VoxelProperties>(grid.shape());
    std::fill_n(values.data(), values.num_elements(), VoxelProperties(2, 0.001));
    const radio_therapy::PatientModel patient(radio_therapy::PatientModel::MaterialMatrix(grid, values),
                                              dose_calculation_test::tableWithNarrowMaterial());
    EXPECT_CONTRACT_DEATH(ProtonSpotPencilBeam().calculateSpotDose(settings(true, 0),
                                                                   proton_spot_base::SpotId(1, 0, 0, 1.0),
                                                                   spot(geometry()), patient, grid),
                          "rayProperties.is_initialized\\(\\).*dose_calculation::internal::calculateSubspotDose");
}

namespace {

// A subspot at the patient surface along the central axis of geometry(), depth d = 1800 - z: no
// moments of its own in x, y moments of variance yVariance, a depth dose of 1 from d = 1790 to
// 1810 and the given multiple-scattering variances at the depths 1790, 1791, ... 1810.
SubspotDeposition fabricatedSubspot(const std::vector<double>& msVariances, double yVariance)
{
    const FermiEygesMoments none(0.0, 0.0, 0.0, 1790.0, proton_spot_base::SPOT_COORDINATE_SYSTEM);
    const FermiEygesMoments y(0.0, 0.0, yVariance, 1790.0, proton_spot_base::SPOT_COORDINATE_SYSTEM);
    auto surface = std::make_shared<ProtonSubSpotData>(none, y, dose_calculation_test::sampleCurve(150.0), geometry(),
                                                       nullptr, none, none, 1.0, true, 0.0);
    using Condition = numerics::SplineBoundaryCondition<double>;
    const numerics::SplineBoundaryConditions<double> edges(Condition(1), Condition(1));
    const numerics::UniformGrid1D cells(numerics::Interval1D(1790.0, 1810.0), 20);
    auto idd = std::make_shared<const numerics::Spline1D<double>>(
        numerics::SampledFunction1D<double>(cells, std::vector<double>(20, 1.0)), 1, edges);
    const numerics::UniformGrid1D depths(1790.0, 1.0, msVariances.size());
    auto ms = std::make_shared<const numerics::Spline1D<double>>(
        numerics::SampledFunction1D<double>(depths, msVariances), 1, edges);
    std::vector<double> waterDepths(20);
    for (std::size_t i = 0; i < waterDepths.size(); ++i)
        waterDepths[i] = 0.5 + static_cast<double>(i);
    auto nuclear = std::make_shared<NuclearInteraction>(100.0, numerics::SampledFunction1D<double>(cells, waterDepths),
                                                        boost::none, boost::none, 1, false);
    auto residual = dose_calculation::internal::prepareSubspotSigmas(surface, *idd, ms, nuclear, false);
    return SubspotDeposition(surface, idd, ms, nuclear, std::move(residual), false);
}

// Water around the fabricated subspot, with a 1 mm dose grid of voxel centres at the integers
// and, when halfShifted, at half-integers in x and y. Every voxel loop of the machine gives the
// same entries.
Entries fabricatedDose(const SubspotDeposition& subspot, bool halfShifted, UniformGrid3D& grid)
{
    const double shift = halfShifted ? 0.5 : 0.0;
    grid = UniformGrid3D(Point3D(-7.0 + shift, -7.0 + shift, -7.0), 1.0, Shape3D(15, 15, 15));
    const auto patient = box(Point3D(-10, -10, -10), 1.0, Shape3D(20, 20, 20));
    const Entries plain = entries(
        dose_calculation::internal::depositSubspotDoses({subspot}, grid, patient, VoxelLoop::Plain));
    for (const VoxelLoop voxelLoop : dose_calculation::internal::availableVoxelLoops()) {
        EXPECT_TRUE(sameBits(
            plain, entries(dose_calculation::internal::depositSubspotDoses({subspot}, grid, patient, voxelLoop))))
            << dose_calculation::internal::voxelLoopName(voxelLoop) << " voxel loop";
    }
    return plain;
}

}  // namespace

TEST(ProtonSpotPencilBeam, VoxelOnACutOffRadiusGetsNothing)
{
    // Scattering variance 1 at every depth but 4 at d = 1800 (z = 0), moments without variance
    // of their own: the cylinder's radius is 6, the cut-off radius 6 at z = 0 and 3 elsewhere.
    std::vector<double> variances(21, 1.0);
    variances[10] = 4.0;
    UniformGrid3D grid(Point3D(0, 0, 0), 1.0, Shape3D(1, 1, 1));
    const Entries dose = fabricatedDose(fabricatedSubspot(variances, 0.0), false, grid);
    struct Case {
        double x, y, z;
        bool receives;
    };
    for (const Case& c : {Case{5, 0, 0, true}, Case{0, -5, 0, true}, Case{6, 0, 0, false}, Case{0, 6, 0, false},
                          Case{2, 2, -1, true}, Case{3, 0, -1, false}, Case{0, -3, 1, false}, Case{2, 2, 3, true}}) {
        const Point3D p(c.x, c.y, c.z);
        const std::int64_t index = grid.clampedIndex(p).dot(grid.strides());
        ASSERT_EQ(grid.at(index), p);
        EXPECT_EQ(dose.count(index), c.receives ? 1u : 0u) << c.x << ", " << c.y << ", " << c.z;
        if (c.receives) {
            EXPECT_GT(dose.at(index), 0.0);
        }
    }
}

TEST(ProtonSpotPencilBeam, ZeroWidthComponentFallsIntoTheCellHoldingItsAxis)
{
    // At d = 1800 (z = 0) the x width is 0: the voxels at x = -0.5 and x = 0.5 share the axis on
    // their common edge, where the Gaussian integral used to give NaN. The one at x = 0.5 takes
    // the whole x share; the y share keeps its Gaussian of variance 1.
    std::vector<double> variances(21, 1.0);
    variances[10] = 0.0;
    UniformGrid3D grid(Point3D(0, 0, 0), 1.0, Shape3D(1, 1, 1));
    const Entries dose = fabricatedDose(fabricatedSubspot(variances, 1.0), true, grid);
    double slice = 0.0;
    for (const auto& entry : dose) {
        ASSERT_FALSE(std::isnan(entry.second)) << entry.first;
        const Point3D p = grid.at(entry.first);
        if (p.z() != 0.0)
            continue;
        if (p.x() != 0.5) {
            EXPECT_EQ(entry.second, 0.0) << p.x() << ", " << p.y();
        }
        slice += entry.second;
    }
    // Within the cut-off radius of 3 sigma in y: erf(3 / sqrt 2), the depth dose being 1.
    EXPECT_NEAR(slice, std::erf(3.0 / SQRT2), 1e-4);
}

namespace {

// A subspot's residual corrections along the whole of its axis, every sample of the grid of its
// multiple-scattering spline worked out.
numerics::Spline1D<ResidualDoseCorrection> residualCorrectionsAlongTheAxis(
    const std::shared_ptr<ProtonSubSpotData>& surface, const std::shared_ptr<const numerics::Spline1D<double>>& ms,
    const std::shared_ptr<dose_calculation::INuclearInteraction>& nuclear, bool apply)
{
    const dose_calculation::DoseDepositPreparations preparations;
    const dose_calculation::ICalculateSigma& calculateSigma = preparations;
    const auto sigmas = calculateSigma.calculateSigmasSquared(surface, ms->grid(), ms, apply, nuclear);
    const bool hasNuclearComponent = apply && surface->m_isCentralSubspot;
    const auto samples = dose_calculation::residualCorrectionsPerDepth(
        sigmas, hasNuclearComponent, hasNuclearComponent && radio_therapy::isPresent(surface->m_rangeShifter),
        surface->m_residualDoseParameter);
    using Condition = numerics::SplineBoundaryCondition<ResidualDoseCorrection>;
    return numerics::Spline1D<ResidualDoseCorrection>(
        samples, ms->order(),
        numerics::SplineBoundaryConditions<ResidualDoseCorrection>(Condition(ResidualDoseCorrection()), Condition(0)));
}

// The spot's dose as a plain transcription of the voxel loop computes it: every voxel of each
// subspot's cylinder sub-grid straight into the sparse store, without the narrowing and the
// dense buffer of the algorithm. The per-voxel arithmetic is written out term by term in the
// same order.
Entries referenceSpotDose(const SpotGeometry& g)
{
    const bool apply = g.applyNuclearScatteringCorrection;
    const radio_therapy::PatientModel& patient = *g.patient;
    const UniformGrid3D& doseGrid = g.doseGrid;
    numerics::SparseArray3D<double> doseResult(doseGrid.shape());
    const auto erfCell = [](double a, double b, double s, double sx, double sy) {
        const auto& erf = numerics::tabulatedErf;
        return 0.25 * (erf((a + s / 2) / (SQRT2 * sx)) - erf((a - s / 2) / (SQRT2 * sx))) *
               (erf((b + s / 2) / (SQRT2 * sy)) - erf((b - s / 2) / (SQRT2 * sy)));
    };
    for (const ProtonSubSpotData& subspot : dose_calculation::decomposeSpot(g.level, g.spot())) {
        const RaytraceData ray(std::make_shared<const ProtonSubSpotData>(subspot), patient, apply);
        if (!ray.isValid())
            continue;
        const auto surface = ray.spotDataAtPatientSurface();
        const auto& idd = *ray.iddSpline();
        const auto& ms = *ray.gaussianMSWidthSpline();
        const auto nuclear = std::dynamic_pointer_cast<NuclearInteraction>(ray.nuclear());
        const auto residual =
            residualCorrectionsAlongTheAxis(surface, ray.gaussianMSWidthSpline(), ray.nuclear(), apply);
        const bool central = surface->m_isCentralSubspot;
        const bool halo = apply && central;
        const bool rangeShifter = radio_therapy::isPresent(surface->m_rangeShifter);
        struct Widths {
            double sx, sy, nx, ny, r;
        };
        const auto doseCutOff = [&](double d) {
            const double m = ms(d);
            const double delta = d - surface->m_FEMomentsX.m_definitionPlane;
            const auto prop = [delta](const FermiEygesMoments& M) {
                return M.m_radiusSquare + 2.0 * delta * M.m_radiusTheta + delta * delta * M.m_thetaSquared;
            };
            Widths w{std::sqrt(m + prop(surface->m_FEMomentsX)), std::sqrt(m + prop(surface->m_FEMomentsY)), 0, 0, 0};
            w.r = 3.0 * std::max(w.sx, w.sy);
            if (halo) {
                const double n = nuclear->sigmaSquared(d);
                w.nx = std::sqrt(n + m + prop(surface->m_nucFEMomentsX));
                w.ny = std::sqrt(n + m + prop(surface->m_nucFEMomentsY));
                w.r = std::max(2.5 * std::max(w.nx, w.ny), 3.0 * std::max(w.sx, w.sy));
            }
            return w;
        };
        const double radius =
            std::max(doseCutOff(nuclear->maxSigmaSquaredPosition()).r, doseCutOff(ms.maxElementPosition()).r);
        const numerics::Cylinder cylinder(surface->getSetupGeometry().subSpotAxisInPatientSystem(),
                                          idd.grid().interval(), radius);
        const numerics::SubGrid3D subGrid(cylinder.boundingBox(), doseGrid);
        const double s = doseGrid.spacing();
        const double area = s * s;
        const auto& toSubspot = surface->getSetupGeometry().patientToSubSpotTransform();
        for (auto it = subGrid.begin(); it != subGrid.end(); ++it) {
            const Point3D patPos = *it;
            const Point3D pos = toSubspot.transformPoint(patPos);
            const double x = pos.x();
            const double y = pos.y();
            const double d = pos.z();
            if (x * x + y * y >= radius * radius)
                continue;
            const double iddValue = idd(d);
            if (iddValue <= 0)
                continue;
            if (patient.isOutsideAir(patPos))
                continue;
            const ResidualDoseCorrection rc = residual(d);
            const Widths w = doseCutOff(d);
            if (x * x + y * y >= w.r * w.r)
                continue;
            const double primary = erfCell(std::abs(x), std::abs(y), s, w.sx, w.sy) + area * rc.ms;
            double primaryWeight = 1;
            double nuclearWeight = 0;
            double haloDose = 0;
            if (apply) {
                nuclearWeight = nuclear->weight(d);
                primaryWeight = 1 - nuclearWeight;
                if (central) {
                    const double nuc = erfCell(std::abs(x), std::abs(y), s, w.nx, w.ny) + area * rc.nuc;
                    double rsWeight = 0;
                    double rsNuc = 0;
                    if (rangeShifter) {
                        const double k = nuclear->rangeShifterSigmaScaling(d);
                        rsNuc = erfCell(std::abs(x), std::abs(y), s, k * w.nx, k * w.ny) + area * rc.rsNuc;
                        rsWeight = nuclear->rangeShifterWeight(d);
                    }
                    haloDose = (1 - rsWeight) * nuc + rsWeight * rsNuc;
                }
            } else if (rangeShifter) {
                primaryWeight = 1 - nuclear->rangeShifterWeight(d);
            }
            const double total = surface->m_weight * primaryWeight * primary + nuclearWeight * haloDose;
            doseResult[it.linearIndex()] += (iddValue / area) * total;
        }
    }
    return entries(doseResult);
}

}  // namespace

// The voxel loop reads a subspot's residual corrections only where its depth dose is positive;
// there they are those of the whole axis, bit for bit.
TEST(ProtonSpotPencilBeam, ResidualCorrectionsWhereverTheDepthDoseIsPositive)
{
    for (const bool withRangeShifter : {false, true}) {
        for (const ProtonSubSpotData& subspot : dose_calculation::decomposeSpot(1, obliqueSpot(withRangeShifter))) {
            const RaytraceData ray(std::make_shared<const ProtonSubSpotData>(subspot), heterogeneousPatient(), true);
            ASSERT_TRUE(ray.isValid());
            const SubspotDeposition deposition = *dose_calculation::internal::calculateSubspotDose(
                subspot, heterogeneousPatient(), ProtonPencilBeamSettings(true, true, 1));
            const auto whole = residualCorrectionsAlongTheAxis(ray.spotDataAtPatientSurface(),
                                                               ray.gaussianMSWidthSpline(), ray.nuclear(), true);
            const numerics::Interval1D& depths = ray.iddSpline()->grid().interval();
            int positive = 0;
            for (double d = depths.min() - 0.5; d < depths.max() + 0.5; d += 0.0173) {
                const SubspotDeposition::DepthLocation at = deposition.locate(d);
                if (!(deposition.iddAt(at) > 0.0))
                    continue;
                ++positive;
                const ResidualDoseCorrection expected = whole(d);
                const ResidualDoseCorrection rc = deposition.residualCorrectionAt(at);
                ASSERT_TRUE(rc.ms == expected.ms && rc.nuc == expected.nuc && rc.rsNuc == expected.rsNuc)
                    << "range shifter " << withRangeShifter << ", central " << subspot.m_isCentralSubspot << " at " << d;
            }
            EXPECT_GT(positive, 1000);
        }
    }
}

class VoxelLoops : public ::testing::TestWithParam<VoxelLoop> {};

// Voxel for voxel the same bits as the plain voxel loop, on every geometry of the table, with each
// voxel loop; one this build or machine lacks is skipped, saying so.
TEST_P(VoxelLoops, SameBitsAsThePlainVoxelLoop)
{
    const VoxelLoop voxelLoop = GetParam();
    const std::string missing = whyMissing(voxelLoop);
    if (!missing.empty())
        GTEST_SKIP() << missing;
    for (const SpotGeometry& g : dose_calculation_test::spotGeometries()) {
        const Entries expected = referenceSpotDose(g);
        ASSERT_GT(expected.size(), 1000u) << g;
        const auto dose = ProtonSpotPencilBeam(voxelLoop).calculateSpotDose(
            g.settings(), proton_spot_base::SpotId(1, 0, 3, 2.5), g.spot(), *g.patient, g.doseGrid);
        EXPECT_TRUE(sameBits(expected, entries(dose->dose->values()))) << g;
    }
}

INSTANTIATE_TEST_SUITE_P(ProtonSpotPencilBeam, VoxelLoops, ::testing::ValuesIn(dose_calculation_test::ALL_VOXEL_LOOPS),
                         dose_calculation_test::voxelLoopTestName);
