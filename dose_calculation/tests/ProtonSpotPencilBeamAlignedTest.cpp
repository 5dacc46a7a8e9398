#include "dose_calculation/ProtonSpotPencilBeamAligned.h"

#include "dose_calculation/DecomposeSpot.h"
#include "dose_calculation/DoseDepositPreparations.h"
#include "dose_calculation/ProtonPencilBeamSettings.h"
#include "dose_calculation/RaytraceData.h"
#include "dose_calculation/RectangularDoseDeposit.h"
#include "dose_calculation/SubspotDepositionFactory.h"
#include "SampleData.h"
#include "SpotGeometries.h"
#include "VoxelLoops.h"
#include "physics/tests/ContractDeath.h"

#include "numerics/function/SampledFunction3D.h"

#include <gtest/gtest.h>

#include <boost/math/special_functions/erf.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using dose_calculation::DoseDepositPreparations;
using dose_calculation::IRaytraceData;
using dose_calculation::ISubspotDepositionData;
using dose_calculation::ProtonPencilBeamSettings;
using dose_calculation::ProtonSpotPencilBeamAligned;
using dose_calculation_test::gantryMoments;
using dose_calculation_test::SpotGeometry;
using dose_calculation_test::whyMissing;
using dose_calculation::internal::VoxelLoop;
using numerics::Point3D;
using numerics::Shape3D;
using numerics::UniformGrid1D;
using numerics::UniformGrid3D;
using proton_spot_base::FermiEygesMoments;
using proton_spot_base::ProtonSpotData;
using proton_spot_base::ProtonSubSpotData;
using proton_spot_base::SpotDose;
using proton_spot_base::SpotId;

namespace {

using Dose = dose_calculation_test::DoseEntries;

// 80 x 80 x 180 mm of water on a 2 mm grid around the isocentre. At gantry 0 the beam runs
// along -z and enters at z = 90; the box's side faces lie at x, y = +-40.
const radio_therapy::PatientModel& waterPhantom()
{
    static const auto patient = dose_calculation_test::box(Point3D(-40, -40, -90), 2.0, Shape3D(40, 40, 90));
    return patient;
}

const UniformGrid3D& phantomGrid() { return waterPhantom().materialMatrix().grid(); }

const ProtonSpotPencilBeamAligned& algorithm()
{
    static const ProtonSpotPencilBeamAligned aligned(std::make_shared<dose_calculation::RectangularDoseDeposit>(),
                                                     std::make_shared<dose_calculation::SubspotDepositionFactory>());
    return aligned;
}

std::shared_ptr<proton_spot_base::IProtonSpotSettings> settings(int level, bool nuclear = true)
{
    return std::make_shared<ProtonPencilBeamSettings>(nuclear, true, level);
}

// Sigma 3 mm, 500 mm upstream of the isocentre.
const FermiEygesMoments NOZZLE = gantryMoments(2e-5, 0.01, 9.0, 500.0);
// Sigma 0.1 mm just above the phantom.
const FermiEygesMoments NARROW = gantryMoments(1e-8, 0.0, 0.01, 100.0);

// A 120 MeV spot at (x, y) in the isocentre plane.
ProtonSpotData spot(double x = 0.0, double y = 0.0, std::shared_ptr<radio_therapy::RangeShifter> shifter = nullptr,
                    double residualDoseParameter = -1.0, const FermiEygesMoments& moments = NOZZLE,
                    double gantryAngle = 0.0)
{
    auto geometry = std::make_shared<numerics::ProtonSpotSetupGeometry>(
        gantryAngle, 0.0, 0, Point3D(0, 0, 0), numerics::ProtonSpotSetupGeometry::ProtonMachineGeometry(2000, 1800));
    geometry->setSpotPosition(numerics::Point2D(x, y));
    return ProtonSpotData(moments, moments, dose_calculation_test::sampleCurve(120.0), std::move(geometry),
                          std::move(shifter), residualDoseParameter);
}

// The spot position in x whose axis crosses the phantom over a chord of about c mm, leaving it
// through the side face x = 40 just below the top: the axis from the x focus 2000 mm above the
// isocentre reaches x = 40 at z = 2000 - 80000 / X.
ProtonSpotData grazingSpot(double c, const FermiEygesMoments& moments)
{
    return spot(80000.0 / (1910.0 + c), 0.0, nullptr, -1.0, moments);
}

const SpotId ID(3, 1, 7, 0.5);

std::unique_ptr<SpotDose> calculate(const ProtonSpotData& s, int level, bool nuclear = true,
                                    const UniformGrid3D& doseGrid = phantomGrid())
{
    return algorithm().calculateSpotDose(settings(level, nuclear), ID, s, waterPhantom(), doseGrid);
}

Dose entries(const SpotDose& dose)
{
    Dose values;
    for (const auto& entry : dose.dose->values())
        values[entry.first] = entry.second;
    return values;
}

// The ray data of the spot's only subspot at level 0.
dose_calculation::RaytraceData levelZeroRay(const ProtonSpotData& s)
{
    return dose_calculation::RaytraceData(
        std::make_shared<const ProtonSubSpotData>(dose_calculation::decomposeSpot(0, s).front()), waterPhantom(), true);
}

}  // namespace

// On a dose grid whose voxel centres are the aligned grid's cell centres, the dose of each plane
// summed over the plane is the depth-dose curve at the plane's depth; without the residual
// correction (a spot alone in its control point) the tails beyond the cones are missing.
TEST(AlignedWaterPhantom, LateralIntegralFollowsTheSmoothedDepthDose)
{
    // 1.3 mm voxels (0.65 of the phantom's 2 mm), centred on the axis, planes 0.65 mm + k 1.3 mm
    // below the surface.
    const UniformGrid3D grid(Point3D(-39, -39, -88.75), 1.3, Shape3D(61, 61, 138));
    const auto planeIntegrals = [&grid](double residualDoseParameter) {
        const auto dose = calculate(spot(0, 0, nullptr, residualDoseParameter), 0, true, grid);
        std::vector<double> sums(138, 0.0);
        for (const auto& entry : dose->dose->values())
            sums[static_cast<std::size_t>(entry.first / (61 * 61))] += entry.second * 1.3 * 1.3;
        return sums;
    };
    const std::vector<double> corrected = planeIntegrals(-1.0);
    const std::vector<double> uncorrected = planeIntegrals(0.0);

    const auto ray = levelZeroRay(spot());
    const numerics::OrthonormalTransform3D& toSubspot =
        ray.spotDataAtPatientSurface()->getSetupGeometry().patientToSubSpotTransform();
    int planesWithDose = 0;
    for (int k = 0; k < 138; ++k) {
        const double idd = (*ray.iddSpline())(toSubspot.transformPoint(grid.position(30, 30, k)).z());
        if (idd < 1e-3 * 2800.0) {
            EXPECT_LT(corrected[k], 1e-3 * 2800.0) << k;
            continue;
        }
        ++planesWithDose;
        EXPECT_NEAR(1.0, corrected[k] / idd, 1e-3) << "plane " << k;
        EXPECT_LT(uncorrected[k] / idd, 0.998) << "plane " << k;
        EXPECT_GT(uncorrected[k] / idd, 0.98) << "plane " << k;
    }
    EXPECT_GT(planesWithDose, 80);
}

TEST(AlignedWaterPhantom, CentralSpotIsLaterallySymmetric)
{
    const auto dose = calculate(spot(), 2);
    ASSERT_TRUE(dose);
    const Dose values = entries(*dose);
    const numerics::Index3D strides = phantomGrid().strides();
    const auto at = [&](std::int64_t i, std::int64_t j, std::int64_t k) {
        const auto found = values.find(i + j * strides[1] + k * strides[2]);
        return found == values.end() ? 0.0 : found->second;
    };
    double largest = 0.0;
    for (const auto& entry : values)
        largest = std::max(largest, entry.second);
    for (const auto& entry : values) {
        const numerics::Index3D index = numerics::linearToIndex(entry.first, strides);
        const std::int64_t i = index[0], j = index[1], k = index[2];
        EXPECT_NEAR(entry.second, at(39 - i, j, k), 1e-9 * largest) << i << ", " << j << ", " << k;
        EXPECT_NEAR(entry.second, at(i, 39 - j, k), 1e-9 * largest) << i << ", " << j << ", " << k;
    }
    EXPECT_GT(values.size(), 1000u);
}

// Each thread reuses its buffers from spot to spot; what a larger spot leaves in them does not
// reach the next one.
TEST(AlignedWaterPhantom, RepeatedCallsGiveTheSameDose)
{
    const Dose first = entries(*calculate(spot(5.0, -3.0), 1));
    const Dose larger = entries(*calculate(spot(-10.0, 4.0, nullptr, 20.0), 3));
    EXPECT_NE(first, larger);
    const auto again = calculate(spot(5.0, -3.0), 1);
    EXPECT_EQ(first, entries(*again));
    EXPECT_EQ(3, again->spotId.beamNumber);
    EXPECT_EQ(7, again->spotId.scanSpotPositionIndex);
    EXPECT_EQ(0.5, again->spotId.spotWeight);
    EXPECT_TRUE(again->dose->grid().masterGrid() == phantomGrid());
    EXPECT_EQ(numerics::Shape3D(40, 40, 90), again->dose->grid().shape());
}

TEST(AlignedWaterPhantom, SpotThatMissesThePatientHasNoDose)
{
    EXPECT_EQ(nullptr, calculate(spot(200.0, 0.0), 1));
}

// Laying a spot out on the algorithm's grids fails exactly where the spot's dose fails for them: an
// ordinary spot on a patient grid of 0.01 mm (cells of 0.0065 mm across its cone) and a spot far
// wider than any machine's on the phantom, not a spot that fits nor one that misses the patient. At
// every decomposition level, whether the bound of the grid clears the spot or its subspots are laid
// out.
TEST(AlignedWaterPhantom, LayingOutASpotFailsExactlyWhereItsDoseFailsForTheGrids)
{
    const auto finePatient = dose_calculation_test::box(Point3D(-0.1, -0.1, -2.0), 0.01, Shape3D(20, 20, 400));
    const struct {
        const char* name;
        ProtonSpotData spot;
        const radio_therapy::PatientModel& patient;
        bool fits;
    } cases[] = {
        {"ordinary spot", spot(), waterPhantom(), true},
        {"spot beside the patient", spot(200.0, 0.0), waterPhantom(), true},
        {"spot of 1e10 mm sigma", spot(0.0, 0.0, nullptr, -1.0, gantryMoments(1e-5, 0.0, 1e20, 500.0)), waterPhantom(),
         false},
        {"ordinary spot on a patient grid of 0.01 mm", spot(), finePatient, false},
    };
    for (const auto& c : cases) {
        for (const int level : {0, 1, 5}) {
            SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
            const UniformGrid3D doseGrid(Point3D(-1.0, -1.0, -1.0), 1.0, Shape3D(3, 3, 3));
            if (c.fits) {
                EXPECT_NO_THROW(algorithm().layOutSpot(settings(level), c.spot, c.patient));
                EXPECT_NO_THROW(algorithm().calculateSpotDose(settings(level), ID, c.spot, c.patient, doseGrid));
            } else {
                EXPECT_THROW(algorithm().layOutSpot(settings(level), c.spot, c.patient), std::length_error);
                EXPECT_THROW(algorithm().calculateSpotDose(settings(level), ID, c.spot, c.patient, doseGrid),
                             std::length_error);
            }
        }
    }
}

// Laying a spot out costs what computing its subspots' rays does, and every spot is laid out before
// the first is computed: a spot is laid out only where a bound of its grid, which traces nothing,
// leaves no room to spare. An ordinary spot needs no ray at all on the phantom, on a patient grid
// 50 cm deep at 1 mm or on a small one at 0.2 mm; on one of 0.01 mm its subspots are laid out (of
// them only the middle one meets a patient 0.2 mm wide).
namespace {

class CountingFactory : public dose_calculation::ISubspotDepositionFactory {
public:
    std::vector<std::shared_ptr<ISubspotDepositionData>> create(
        const numerics::UniformGrid1D& spotAxisGrid, const std::vector<std::shared_ptr<IRaytraceData>>& rayTraceData,
        bool applyNuclearScatteringCorrection) const override
    {
        m_rays += static_cast<int>(rayTraceData.size());
        return m_factory.create(spotAxisGrid, rayTraceData, applyNuclearScatteringCorrection);
    }
    mutable int m_rays = 0;

private:
    dose_calculation::SubspotDepositionFactory m_factory;
};

}  // namespace

TEST(AlignedWaterPhantom, ASpotIsLaidOutOnlyAsFarAsItsGridMayNotFit)
{
    const auto deepPatient = dose_calculation_test::box(Point3D(-30.0, -30.0, -410.0), 1.0, Shape3D(60, 60, 500));
    const auto smallFinePatient = dose_calculation_test::box(Point3D(-2.0, -2.0, -10.0), 0.2, Shape3D(20, 20, 100));
    const auto finePatient = dose_calculation_test::box(Point3D(-0.1, -0.1, -2.0), 0.01, Shape3D(20, 20, 400));
    const struct {
        const char* name;
        const radio_therapy::PatientModel& patient;
        int rays;  // the subspot rays laid out at level 5
    } cases[] = {
        {"the phantom", waterPhantom(), 0},
        {"a patient grid 50 cm deep at 1 mm", deepPatient, 0},
        {"a small patient grid of 0.2 mm", smallFinePatient, 0},
        {"a patient grid of 0.01 mm", finePatient, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto factory = std::make_shared<CountingFactory>();
        const ProtonSpotPencilBeamAligned aligned(std::make_shared<dose_calculation::RectangularDoseDeposit>(), factory);
        try {
            aligned.layOutSpot(settings(5), spot(), c.patient);
        } catch (const std::length_error&) {
        }
        EXPECT_EQ(factory->m_rays, c.rays);
    }
}

TEST(AlignedWaterPhantom, SpotsOnConcurrentThreadsGetTheirOwnDoses)
{
    const std::vector<ProtonSpotData> spots = {spot(0, 0), spot(12, -7), spot(-20, 15, nullptr, 10.0), spot(3, 30)};
    std::vector<Dose> sequential;
    for (const ProtonSpotData& s : spots)
        sequential.push_back(entries(*calculate(s, 2)));

    std::vector<std::vector<Dose>> concurrent(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t n = 0; n < spots.size(); ++n)
                concurrent[t].push_back(entries(*calculate(spots[(n + t) % spots.size()], 2)));
        });
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t t = 0; t < 4; ++t)
        for (std::size_t n = 0; n < spots.size(); ++n)
            EXPECT_EQ(sequential[(n + t) % spots.size()], concurrent[t][n]) << "thread " << t << ", spot " << n;
}

namespace {

// A case's name for the test's name: its index and the letters and digits of its case.
std::string caseName(std::size_t index, const SpotGeometry& g)
{
    std::string name = std::to_string(index) + "_";
    bool gap = false;
    for (const char c : g.name + " level " + std::to_string(g.level) +
                            (g.applyNuclearScatteringCorrection ? " halo" : "")) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alphanumeric && gap && name.back() != '_')
            name += '_';
        gap = !alphanumeric;
        if (alphanumeric)
            name += c;
    }
    return name;
}

std::string testName(const ::testing::TestParamInfo<SpotGeometry>& info)
{
    return caseName(info.index, info.param);
}

// Spots whose aligned grid reaches far beyond what their dose grid reads.
const std::vector<SpotGeometry>& croppedGeometries()
{
    static const std::vector<SpotGeometry> cases = [] {
        using dose_calculation_test::heterogeneousPatient;
        using dose_calculation_test::spotOfSampleMachine;
        using dose_calculation_test::tallWaterBox;
        // Moments given far upstream: sigma about 20 mm at the isocentre.
        const auto wide = [](double gantryAngle, double couchAngle, double x, double y, bool withRangeShifter) {
            auto setup = std::make_shared<numerics::ProtonSpotSetupGeometry>(
                gantryAngle, couchAngle, 0, Point3D(0, 0, 0),
                numerics::ProtonSpotSetupGeometry::ProtonMachineGeometry(2000, 1800));
            setup->setSpotPosition(numerics::Point2D(x, y));
            const FermiEygesMoments moments = gantryMoments(1e-5, 0.0, 25.0, 6000.0);
            return ProtonSpotData(moments, moments, dose_calculation_test::sampleCurve(150.0), std::move(setup),
                                  withRangeShifter ? dose_calculation_test::rangeShifter(25.0, 350.0) : nullptr, 30.0);
        };
        std::vector<SpotGeometry> list;
        // A small dose grid beside the axis, x and y cut differently: the round halo's integrals
        // serve both axes over different cells.
        list.push_back({"wide spot, small dose grid beside the axis", &tallWaterBox(),
                        UniformGrid3D(Point3D(7, -21, -31), 2.0, Shape3D(8, 12, 20)),
                        [wide] { return wide(0.0, 0.0, 0.0, 0.0, false); }, true, 0});
        // A slab of the dose grid across the middle depths: planes cut at both ends.
        list.push_back({"dose grid slab at mid depth", &tallWaterBox(),
                        UniformGrid3D(Point3D(-49, -49, 9), 2.0, Shape3D(50, 50, 6)),
                        [] { return spotOfSampleMachine(0.0, 0.0, Point3D(0, 0, 0), 3.0, -2.0, false, 25.0, 0.0); },
                        true, 2});
        // Oblique through air, lung and bone onto a small dose grid off the axis.
        list.push_back({"oblique wide spot, small dose grid, range shifter", &heterogeneousPatient(),
                        UniformGrid3D(Point3D(-5.5, 8.25, -20.5), 1.5, Shape3D(10, 9, 12)),
                        [wide] { return wide(30.0, 10.0, 6.0, -9.0, true); }, true, 2});
        return list;
    }();
    return cases;
}

}  // namespace

namespace reference {

// The steps of the algorithm written out the plain way: the aligned dose in a multi-array, the
// Gaussian cell integrals from both erf terms of each edge, a spline over a copy of the aligned
// dose, and the resampled voxels added one by one into the sparse result.

std::vector<double> cellIntegrals(double variance, const UniformGrid1D& grid)
{
    std::vector<double> values;
    double edge = grid.interval().min();
    if (variance == 0.0) {
        for (std::int32_t i = 0; i < grid.size(); ++i, edge += grid.spacing())
            values.push_back(edge <= 0.0 && 0.0 < edge + grid.spacing() ? 1.0 : 0.0);
        return values;
    }
    const double scale = std::sqrt(2.0 * variance);
    const auto cdf = [scale](double e) {
        return 0.5 + 0.5 * (boost::math::erf(e / scale) - boost::math::erf(0.0 / scale));
    };
    double previous = cdf(edge);
    for (std::int32_t i = 0; i < grid.size(); ++i) {
        edge += grid.spacing();
        const double current = cdf(edge);
        values.push_back(current - previous);
        previous = current;
    }
    return values;
}

boost::optional<std::pair<std::int32_t, UniformGrid1D>> touchedCells(double min, double max, std::int32_t count,
                                                                      double first, double s, double centre, double r)
{
    const double lo = centre - r;
    const double hi = centre + r;
    if (!(lo < max) || !(min < hi))
        return boost::none;
    const std::int32_t low = lo <= min ? 0 : static_cast<std::int32_t>((lo - min) / s);
    const std::int32_t high = max <= hi ? count - 1 : static_cast<std::int32_t>((hi - min) / s);
    return std::make_pair(low, UniformGrid1D((first + low * s) - centre, s, static_cast<std::uint64_t>(high - low + 1)));
}

void deposit(const ISubspotDepositionData& data, const UniformGrid3D& grid, numerics::Array3D<double>& dose)
{
    const double s = grid.spacing();
    const double area = s * s;
    const double inverseArea = 1.0 / area;
    for (std::int64_t k = 0; k < grid.shape()[2]; ++k) {
        const auto n = static_cast<std::size_t>(k);
        const double idd = data.iddSamplesPerDepth().values()[n];
        if (idd <= 0.0)
            continue;
        const auto& offset = data.axisOffsetsPerDepth().values()[n];
        const auto& sig = data.sigmaSquaresPerDepth().values()[n];
        const auto& wt = data.weightsPerDepth().values()[n];
        const double r2 = data.coneRadiusSquaredAtDepth().values()[n];
        const auto& rc = data.residualCorrectionsPerDepth().values()[n];
        const auto x = touchedCells(grid.interval().min().x(), grid.interval().max().x(),
                                    static_cast<std::int32_t>(grid.shape()[0]), grid.first().x(), s, offset.x(),
                                    std::sqrt(r2));
        const auto y = touchedCells(grid.interval().min().y(), grid.interval().max().y(),
                                    static_cast<std::int32_t>(grid.shape()[1]), grid.first().y(), s, offset.y(),
                                    std::sqrt(r2));
        if (!x || !y)
            continue;
        const auto add = [&](double varianceX, double varianceY, double residual, double factor) {
            const std::vector<double> gx = cellIntegrals(varianceX, x->second);
            const std::vector<double> gy = cellIntegrals(varianceY, y->second);
            for (std::int32_t j = 0; j < y->second.size(); ++j)
                for (std::int32_t i = 0; i < x->second.size(); ++i) {
                    const double px = x->second[static_cast<std::uint64_t>(i)];
                    const double py = y->second[static_cast<std::uint64_t>(j)];
                    if (px * px + py * py < r2)
                        dose[x->first + i][y->first + j][k] += factor * (gx[static_cast<std::size_t>(i)] *
                                                                             gy[static_cast<std::size_t>(j)] +
                                                                         residual);
                }
        };
        add(sig.msX, sig.msY, area * rc.ms, inverseArea * data.subspotWeight() * wt.ms * idd);
        if (data.hasNuclearComponent())
            add(sig.nucX, sig.nucY, area * rc.nuc, inverseArea * wt.nuc * idd);
        if (data.hasRangeShifterNuclearComponent())
            add(sig.rsNucX, sig.rsNucY, area * rc.rsNuc, inverseArea * wt.rsNuc * idd);
    }
}

Dose resample(const numerics::Spline3DOrder1<double>& spline, const numerics::OrthonormalTransform3D& toSpot,
              const numerics::SubGrid3D& subGrid, const numerics::SampledFunction1D<double>& cone,
              const radio_therapy::PatientModel& patient)
{
    numerics::SparseArray3D<double> result(subGrid.masterGrid().shape());
    for (auto it = subGrid.begin(); it != subGrid.end(); ++it) {
        const Point3D p = toSpot.transformPoint(*it);
        const auto k = static_cast<std::int64_t>(
            std::trunc((p.z() - spline.grid().interval().min().z()) / spline.grid().spacing()));
        if (k < 0 || k >= static_cast<std::int64_t>(cone.size()))
            continue;
        if (cone.values()[static_cast<std::size_t>(k)] < p.x() * p.x() + p.y() * p.y())
            continue;
        if (patient.isOutsideAir(*it))
            continue;
        const double v = spline(p);
        if (v > 0.0)
            result[it.linearIndex()] += v;
    }
    Dose values;
    for (const auto& entry : result)
        values[entry.first] = entry.second;
    return values;
}

// The ray data of the subspots that reach the phantom with a positive depth dose.
std::vector<std::shared_ptr<IRaytraceData>> raysWithDose(const ProtonSpotData& s, int level, bool nuclear,
                                                         const radio_therapy::PatientModel& patient = waterPhantom())
{
    std::vector<std::shared_ptr<IRaytraceData>> rays;
    for (const ProtonSubSpotData& subspot : dose_calculation::decomposeSpot(level, s)) {
        auto ray = std::make_shared<dose_calculation::RaytraceData>(std::make_shared<const ProtonSubSpotData>(subspot),
                                                                    patient, nuclear);
        if (ray->isValid() && DoseDepositPreparations().calculateRelevantSize(*ray->iddSpline()) > 0)
            rays.push_back(ray);
    }
    return rays;
}

// The whole aligned grid of the spot and the sub-grid of the dose grid that it reaches.
struct Grids {
    UniformGrid3D aligned;
    numerics::SubGrid3D subGrid;
};

boost::optional<Dose> spotDose(const ProtonSpotData& s, int level, bool nuclear,
                               const UniformGrid3D& doseGrid = phantomGrid(),
                               const radio_therapy::PatientModel& patient = waterPhantom(), Grids* grids = nullptr)
{
    const DoseDepositPreparations preparations;
    const std::vector<std::shared_ptr<IRaytraceData>> rays = raysWithDose(s, level, nuclear, patient);
    if (rays.empty())
        return boost::none;
    UniformGrid1D axis = preparations.calculateSpotAxisGrid(rays, patient.materialMatrix().grid().spacing());
    if (axis.size() < 2)
        axis = UniformGrid1D(axis.first(), axis.spacing(), 2);
    const auto records = dose_calculation::SubspotDepositionFactory().create(axis, rays, nuclear);
    const auto cone = preparations.calculateMaxRadiusSquaredAtDepth(axis, records);
    const double maxRadius = preparations.calculateMaxValue(cone);
    const UniformGrid3D aligned = preparations.calculateAlignedGrid(axis, std::max(maxRadius, axis.spacing()));
    auto dose = numerics::makeArray3D<double>(aligned.shape());
    for (const auto& record : records)
        deposit(*record, aligned, dose);
    const numerics::SubGrid3D subGrid = preparations.calculateDoseDepositionSubGrid(
        doseGrid, s.getSetupGeometry().spotAxisInPatientSystem(), maxRadius, axis.interval());
    const numerics::Spline3DOrder1<double> spline{numerics::SampledFunction3D<double>(aligned, dose)};
    if (grids != nullptr)
        *grids = Grids{aligned, subGrid};
    return resample(spline, s.getSetupGeometry().patientToSpotTransform(), subGrid, cone, patient);
}

}  // namespace reference

namespace {

// Besides the shared geometries: the spot of the tests above at three levels, and spots whose
// aligned grid reaches far beyond what the dose grid reads, so that only a block of it is kept.
const std::vector<SpotGeometry>& alignedGeometries()
{
    static const std::vector<SpotGeometry> cases = [] {
        std::vector<SpotGeometry> list = dose_calculation_test::spotGeometries();
        // Gantry 30 into the water phantom, a range shifter, tilted subspots and an oblique entry.
        for (const int level : {0, 2, 5})
            list.push_back({"gantry 30, range shifter", &waterPhantom(), phantomGrid(),
                            [] { return spot(8.0, -5.0, dose_calculation_test::rangeShifter(20.0, 400.0), 12.0,
                                             NOZZLE, 30.0); },
                            true, level});
        for (const SpotGeometry& g : croppedGeometries())
            list.push_back(g);
        return list;
    }();
    return cases;
}

}  // namespace

[[maybe_unused]] ::testing::Environment* const voxelLoopReport =
    ::testing::AddGlobalTestEnvironment(new dose_calculation_test::VoxelLoopReport);

class AlignedGeometries : public ::testing::TestWithParam<std::tuple<SpotGeometry, VoxelLoop>> {};

// Voxel for voxel the same bits as the plain steps on the whole aligned grid, with each voxel loop
// of the deposit and the resampling; one this build or machine lacks is skipped, saying so. The entries are listed
// in ascending linear index.
TEST_P(AlignedGeometries, SameDoseAsThePlainSteps)
{
    const SpotGeometry& g = std::get<0>(GetParam());
    const VoxelLoop voxelLoop = std::get<1>(GetParam());
    const std::string missing = whyMissing(voxelLoop);
    if (!missing.empty())
        GTEST_SKIP() << missing;
    const ProtonSpotPencilBeamAligned aligned(std::make_shared<dose_calculation::RectangularDoseDeposit>(voxelLoop),
                                              std::make_shared<dose_calculation::SubspotDepositionFactory>(),
                                              voxelLoop);
    const auto dose = aligned.calculateSpotDose(g.settings(), ID, g.spot(), *g.patient, g.doseGrid);
    const auto expected =
        reference::spotDose(g.spot(), g.level, g.applyNuclearScatteringCorrection, g.doseGrid, *g.patient);
    ASSERT_TRUE(dose);
    ASSERT_TRUE(expected);
    const Dose values = entries(*dose);
    EXPECT_TRUE(dose_calculation_test::sameBits(*expected, values));
    EXPECT_GT(values.size(), 100u);
    EXPECT_TRUE(std::is_sorted(dose->dose->values().begin(), dose->dose->values().end()));
}

INSTANTIATE_TEST_SUITE_P(Table, AlignedGeometries,
                         ::testing::Combine(::testing::ValuesIn(alignedGeometries()),
                                            ::testing::ValuesIn(dose_calculation_test::ALL_VOXEL_LOOPS)),
                         [](const ::testing::TestParamInfo<std::tuple<SpotGeometry, VoxelLoop>>& combined) {
                             // The loop varies fastest: the case's own index is that of its geometry.
                             return caseName(combined.index / std::size(dose_calculation_test::ALL_VOXEL_LOOPS),
                                             std::get<0>(combined.param)) + "_" +
                                    dose_calculation_test::voxelLoopTestName(::testing::TestParamInfo<VoxelLoop>(
                                        std::get<1>(combined.param), combined.index));
                         });

class CroppedAlignedGrid : public ::testing::TestWithParam<SpotGeometry> {};

// On these the algorithm keeps a small block of the aligned grid: what the dose voxels read.
TEST_P(CroppedAlignedGrid, KeepsOnlyTheCellsTheDoseVoxelsRead)
{
    const SpotGeometry& g = GetParam();
    const ProtonSpotData s = g.spot();
    reference::Grids grids{UniformGrid3D(Point3D(0, 0, 0), 1.0, Shape3D(1)),
                           numerics::SubGrid3D(numerics::Index3D(0), Shape3D(1), g.doseGrid)};
    ASSERT_TRUE(reference::spotDose(s, g.level, g.applyNuclearScatteringCorrection, g.doseGrid, *g.patient, &grids));
    const numerics::IndexRange3D block =
        dose_calculation::alignedCellsRead(grids.aligned, grids.subGrid, s.getSetupGeometry().patientToSpotTransform());
    EXPECT_LT(block.shape().totalSize() * 4, grids.aligned.totalSize())
        << block.shape()[0] << " x " << block.shape()[1] << " x " << block.shape()[2] << " of "
        << grids.aligned.shape()[0] << " x " << grids.aligned.shape()[1] << " x " << grids.aligned.shape()[2];
}

INSTANTIATE_TEST_SUITE_P(Table, CroppedAlignedGrid, ::testing::ValuesIn(croppedGeometries()), testName);

// The voxels of a 1 mm dose grid on a 5 x 5 x 4 aligned grid of 1 mm (spot and patient systems
// coincide): planes centred at z = 1 to 4, cone radius 2 on every plane, the last plane negative.
class ResampleSpotAlignedDose : public ::testing::TestWithParam<VoxelLoop> {};

TEST_P(ResampleSpotAlignedDose, ConeAirAndGridEdges)
{
    const VoxelLoop voxelLoop = GetParam();
    const std::string missing = whyMissing(voxelLoop);
    if (!missing.empty())
        GTEST_SKIP() << missing;
    const UniformGrid3D alignedGrid(Point3D(-2, -2, 1), 1.0, Shape3D(5, 5, 4));
    auto values = numerics::makeArray3D<double>(alignedGrid.shape());
    for (std::int64_t k = 0; k < 4; ++k)
        for (std::int64_t j = 0; j < 5; ++j)
            for (std::int64_t i = 0; i < 5; ++i)
                values[i][j][k] = k == 3 ? -1.0 : 10.0 + static_cast<double>(i) + 0.5 * static_cast<double>(j) + k;
    const numerics::Spline3DOrder1<double> spline{numerics::SampledFunction3D<double>(alignedGrid, values)};
    const numerics::SampledFunction1D<double> cone(UniformGrid1D(1.0, 1.0, 4), std::vector<double>(4, 4.0));
    const numerics::OrthonormalTransform3D identity(3, 0.0, Point3D(0, 0, 0));

    // The material matrix ends at x = 1.5, so the voxels at x = 2 lie outside it and count as
    // water; the voxel at (0, 1, 2) is outside air.
    const UniformGrid3D matrixGrid(Point3D(-3, -3, 0), 1.0, Shape3D(5, 7, 6));
    auto materials = numerics::makeArray3D<physics::material::VoxelProperties>(matrixGrid.shape());
    std::fill_n(materials.data(), materials.num_elements(), physics::material::VoxelProperties(0, 0.001));
    materials[3][4][2] = physics::material::VoxelProperties(1, 1.2e-6);
    const radio_therapy::PatientModel patient(radio_therapy::PatientModel::MaterialMatrix(matrixGrid, materials),
                                              dose_calculation_test::sampleTable());

    const UniformGrid3D doseGrid(Point3D(-3, -3, 0), 1.0, Shape3D(7, 7, 6));
    const numerics::SubGrid3D subGrid(doseGrid.interval(), doseGrid);
    const numerics::SparseArray3D<double> result =
        dose_calculation::resampleSpotAlignedDose(spline, identity, subGrid, patient, cone, voxelLoop);

    Dose expected;
    for (auto it = subGrid.begin(); it != subGrid.end(); ++it) {
        const Point3D p = *it;
        // z = 0 lies half a plane before the first edge: plane 0, but outside the spline's box.
        // z = 4 is the negative plane; z = 5 lies beyond the last plane.
        const bool onAPositivePlane = p.z() >= 1.0 && p.z() <= 3.0;
        // Inclusive: (2, 0) and (0, -2) on the cone radius are resampled.
        const bool inCone = p.x() * p.x() + p.y() * p.y() <= 4.0;
        const bool air = p.x() == 0.0 && p.y() == 1.0 && p.z() == 2.0;
        if (onAPositivePlane && inCone && !air)
            expected[it.linearIndex()] = spline(p);
    }
    Dose actual;
    for (const auto& entry : result)
        actual[entry.first] = entry.second;
    EXPECT_TRUE(dose_calculation_test::sameBits(expected, actual));
    // 13 voxels inside the cone on each of 3 planes, less the one in air.
    EXPECT_EQ(3u * 13u - 1u, actual.size());
    // The voxel (2, 0, 1) on the cone radius is the sample (4, 2, 0).
    EXPECT_EQ(10.0 + 4.0 + 0.5 * 2.0, actual.at(5 + 3 * 7 + 1 * 49));
}

// Rows that cross the spot axis obliquely, on a dose grid of 0.7 mm, at twenty angles: the cone
// of every plane is the distance squared of one voxel, as the loops compute it, so that voxel lies
// exactly on the cone radius and is resampled. The loops skip the ends of a row that lie beyond
// the cone; cutting a row where its exact line leaves the cone, without room for rounding, loses
// such a voxel at several of the angles.
TEST_P(ResampleSpotAlignedDose, KeepsTheVoxelsOnTheConeRadiusOfObliqueRows)
{
    const VoxelLoop voxelLoop = GetParam();
    const std::string missing = whyMissing(voxelLoop);
    if (!missing.empty())
        GTEST_SKIP() << missing;
    const std::int64_t planes = 12;
    const UniformGrid3D alignedGrid(Point3D(-5, -5, -5.5), 1.0, Shape3D(11, 11, planes));
    auto values = numerics::makeArray3D<double>(alignedGrid.shape());
    for (std::size_t n = 0; n < values.num_elements(); ++n)
        values.data()[n] = 1.0 + 0.001 * static_cast<double>(n % 17);
    const numerics::Spline3DOrder1<double> spline{numerics::SampledFunction3D<double>(alignedGrid, values)};
    const radio_therapy::PatientModel patient =
        dose_calculation_test::box(Point3D(-12, -12, -12), 0.7, Shape3D(35, 35, 35));
    const UniformGrid3D& doseGrid = patient.materialMatrix().grid();
    const numerics::SubGrid3D subGrid(doseGrid.interval(), doseGrid);
    for (int angle = 0; angle < 20; ++angle) {
        numerics::OrthonormalTransform3D toSpot(1, 13.7 + 3.1 * angle, Point3D(0.3, -0.2, 0.1));
        toSpot.compose(numerics::OrthonormalTransform3D(2, -11.3 + 1.7 * angle, Point3D(0, 0, 0)));
        // The cone: the distance squared of a voxel a twentieth along their order, well inside
        // the aligned grid's lateral box.
        std::vector<double> distances;
        for (auto it = subGrid.begin(); it != subGrid.end(); ++it) {
            const Point3D p = toSpot.transformPoint(*it);
            distances.push_back(p.x() * p.x() + p.y() * p.y());
        }
        const std::size_t at = distances.size() / 20;
        std::nth_element(distances.begin(), distances.begin() + static_cast<std::ptrdiff_t>(at), distances.end());
        const numerics::SampledFunction1D<double> cone(UniformGrid1D(-5.0, 1.0, static_cast<std::uint64_t>(planes)),
                                                       std::vector<double>(static_cast<std::size_t>(planes),
                                                                           distances[at]));

        const numerics::SparseArray3D<double> result =
            dose_calculation::resampleSpotAlignedDose(spline, toSpot, subGrid, patient, cone, voxelLoop);
        Dose actual;
        for (const auto& entry : result)
            actual[entry.first] = entry.second;
        const Dose expected = reference::resample(spline, toSpot, subGrid, cone, patient);
        EXPECT_TRUE(dose_calculation_test::sameBits(expected, actual)) << "angle " << angle;
        EXPECT_GT(actual.size(), 100u) << "angle " << angle;
    }
}

INSTANTIATE_TEST_SUITE_P(VoxelLoops, ResampleSpotAlignedDose,
                         ::testing::ValuesIn(dose_calculation_test::ALL_VOXEL_LOOPS),
                         dose_calculation_test::voxelLoopTestName);

// A subspot that grazes the phantom's side face crosses it over less than a voxel: it keeps its
// dose, and its depth dose fits in one depth plane, which the spline cannot interpolate alone.
// A spot beside the phantom's corner edge whose one subspot that reaches the phantom crosses
// its corner over 1 mm: less than a voxel (the grid used to need one), and its depth dose fits
// within one depth plane (the spline needs two). The subspot keeps its dose, on two planes.
// 0.5 mm further out the chord ends before the first plane: no plane has a positive depth dose
// and the spot has none.
TEST(AlignedFaults, SubspotGrazingACornerKeepsItsDose)
{
    const ProtonSpotData s = spot(45.02, 45.02);
    const auto rays = reference::raysWithDose(s, 1, true);
    ASSERT_EQ(1u, rays.size());
    const numerics::Interval1D chord = rays.front()->iddSpline()->grid().interval();
    ASSERT_LT(chord.max() - chord.min(), 2.0);
    const UniformGrid1D axis = DoseDepositPreparations().calculateSpotAxisGrid(rays, 2.0);
    ASSERT_EQ(1, axis.size());
    ASSERT_GT(dose_calculation::SubspotDepositionFactory().create(axis, rays, true).front()->iddSamplesPerDepth().values()[0],
              0.0);

    const auto dose = calculate(s, 1);
    ASSERT_TRUE(dose);
    const Dose values = entries(*dose);
    ASSERT_FALSE(values.empty());
    for (const auto& entry : values) {
        const Point3D p = phantomGrid().positionOfLinearIndex(entry.first);
        EXPECT_GT(std::min(p.x(), p.y()), 30.0) << p;
        EXPECT_GT(p.z(), 80.0) << p;
    }
    EXPECT_TRUE(dose_calculation_test::sameBits(*reference::spotDose(s, 1, true), values));

    EXPECT_EQ(nullptr, calculate(spot(45.03, 45.03), 1));
}

// A spot narrower than a third of an aligned cell whose axis crosses the phantom's side face over
// 3 mm: without the halo its cone stays within the cell on its axis, and it gets the cells
// beside it for the spline. Dose voxels of 0.25 mm around where it leaves the phantom see it.
TEST(AlignedFaults, NarrowSpotGetsTheCellsBesideItsAxis)
{
    const ProtonSpotData s = grazingSpot(3.0, NARROW);
    const auto rays = reference::raysWithDose(s, 0, false);
    ASSERT_EQ(1u, rays.size());
    const DoseDepositPreparations preparations;
    const UniformGrid1D axis = preparations.calculateSpotAxisGrid(rays, 2.0);
    ASSERT_GE(axis.size(), 2);
    const auto records = dose_calculation::SubspotDepositionFactory().create(axis, rays, false);
    const double maxRadius = preparations.calculateMaxValue(preparations.calculateMaxRadiusSquaredAtDepth(axis, records));
    ASSERT_EQ(1, preparations.calculateAlignedGrid(axis, maxRadius).shape()[0]);

    const UniformGrid3D fine(Point3D(39.125, -0.875, 84.125), 0.25, Shape3D(8, 8, 28));
    const auto dose = calculate(s, 0, false, fine);
    ASSERT_TRUE(dose);
    const Dose values = entries(*dose);
    EXPECT_FALSE(values.empty());
    EXPECT_TRUE(dose_calculation_test::sameBits(*reference::spotDose(s, 0, false, fine), values));
}

// A range shifter thicker than the beam's range leaves no positive depth dose in the patient:
// the subspots deposit nothing and the spot has no dose.
TEST(AlignedFaults, RangeShifterThatStopsTheBeamLeavesNoDose)
{
    const ProtonSpotData s = spot(0.0, 0.0, dose_calculation_test::rangeShifter(150.0, 400.0));
    const auto ray = levelZeroRay(s);
    ASSERT_TRUE(ray.isValid());
    ASSERT_EQ(0u, DoseDepositPreparations().calculateRelevantSize(*ray.iddSpline()));
    EXPECT_EQ(nullptr, calculate(s, 0));
    EXPECT_EQ(nullptr, calculate(spot(0.0, 0.0, dose_calculation_test::rangeShifter(150.0, 400.0)), 2));
    // Behind a slab that stops the beam the moments are no covariance; one reaching 100 mm past
    // the surface drifts them back to it, where their radius squares are negative.
    for (const int level : {0, 5})
        EXPECT_EQ(nullptr, calculate(spot(0.0, 0.0, dose_calculation_test::rangeShifter(300.0, 290.0)), level));
}

TEST(ProtonSpotPencilBeamAlignedDeathTest, DoseToWaterOnly)
{
    const auto toMedium = std::make_shared<ProtonPencilBeamSettings>(true, false, 0);
    EXPECT_CONTRACT_DEATH(algorithm().calculateSpotDose(toMedium, ID, spot(), waterPhantom(), phantomGrid()),
                          "algorithmSettings->isDoseToWater\\(\\)");
    EXPECT_CONTRACT_DEATH(algorithm().calculateSpotDose(std::make_shared<proton_spot_base::IProtonSpotSettings>(), ID,
                                                        spot(), waterPhantom(), phantomGrid()),
                          "algorithmSettings != nullptr");
}
