#include "dose_calculation/RectangularDoseDeposit.h"

#include "dose_calculation/SubspotDepositionData.h"
#include "SpotGeometries.h"
#include "VoxelLoops.h"
#include "physics/tests/ContractDeath.h"

#include "numerics/function/SampledFunction3D.h"
#include "numerics/mathematics/Gaussians.h"

#include <gtest/gtest.h>

#include <boost/math/special_functions/erf.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using dose_calculation::ICalculateSigma;
using dose_calculation::RectangularDoseDeposit;
using dose_calculation::ResidualDoseCorrection;
using dose_calculation::SubspotDepositionData;
using numerics::Point2D;
using numerics::Point3D;
using numerics::SampledFunction1D;
using numerics::UniformGrid1D;

namespace {

// What the deposit reads of one depth plane.
struct Plane {
    double idd;
    Point2D offset;
    ICalculateSigma::SigmasSquared sig;
    ICalculateSigma::Weight wt;
    double coneRadiusSquared;
    ResidualDoseCorrection rc;
};

ICalculateSigma::SigmasSquared sigmas(double msX, double msY, double nucX = 0.0, double nucY = 0.0,
                                      double rsNucX = 0.0, double rsNucY = 0.0)
{
    ICalculateSigma::SigmasSquared s;
    s.msX = msX;
    s.msY = msY;
    s.nucX = nucX;
    s.nucY = nucY;
    s.rsNucX = rsNucX;
    s.rsNucY = rsNucY;
    return s;
}

ICalculateSigma::Weight weights(double ms, double nuc = 0.0, double rsNuc = 0.0)
{
    ICalculateSigma::Weight w;
    w.ms = ms;
    w.nuc = nuc;
    w.rsNuc = rsNuc;
    return w;
}

// A record of the planes with one extra sample beyond them, as the factory makes it.
SubspotDepositionData record(double weight, bool nuclear, bool rangeShifterNuclear, std::vector<Plane> planes)
{
    planes.push_back(Plane{5.0, Point2D(0, 0), sigmas(1, 1, 1, 1, 1, 1), weights(1, 1, 1), 100.0, {1, 1, 1}});
    const UniformGrid1D grid(0.5, 1.0, planes.size());
    std::vector<double> idd, cone;
    std::vector<Point2D> offsets;
    std::vector<ICalculateSigma::SigmasSquared> sig;
    std::vector<ICalculateSigma::Weight> wt;
    std::vector<ResidualDoseCorrection> rc;
    for (const Plane& p : planes) {
        idd.push_back(p.idd);
        offsets.push_back(p.offset);
        sig.push_back(p.sig);
        wt.push_back(p.wt);
        cone.push_back(p.coneRadiusSquared);
        rc.push_back(p.rc);
    }
    return SubspotDepositionData(weight, nuclear, rangeShifterNuclear, {grid, idd}, {grid, sig}, {grid, wt},
                                 {grid, offsets}, {grid, cone}, {grid, rc});
}

// The aligned grid of the tests: 7 x 7 cells of 1 mm centred on the spot axis, cell edges -3.5 to
// 3.5, with the given number of planes.
numerics::UniformGrid3D alignedGrid(numerics::shape_int planes)
{
    return numerics::UniformGrid3D(Point3D(-3, -3, 0.5), 1.0, numerics::Shape3D(7, 7, planes));
}

// The probability of the 1 mm cell centred at c (relative to the axis), from erf directly.
double cellIntegral(double c, double sigmaSquared)
{
    if (sigmaSquared == 0.0)
        return c - 0.5 <= 0.0 && 0.0 < c + 0.5 ? 1.0 : 0.0;
    const double scale = std::sqrt(2.0 * sigmaSquared);
    return 0.5 * (boost::math::erf((c + 0.5) / scale) - boost::math::erf((c - 0.5) / scale));
}

// The dose a cell centred at (x, y) of the aligned grid receives from the plane (cells of 1 mm).
double expectedCell(const Plane& p, double weight, bool nuclear, bool rangeShifterNuclear, double x, double y)
{
    const double dx = x - p.offset.x();
    const double dy = y - p.offset.y();
    if (!(dx * dx + dy * dy < p.coneRadiusSquared) || p.idd <= 0.0)
        return 0.0;
    const auto component = [&](double sx, double sy, double w, double rc) {
        return w * p.idd * (cellIntegral(dx, sx) * cellIntegral(dy, sy) + rc);
    };
    double dose = component(p.sig.msX, p.sig.msY, weight * p.wt.ms, p.rc.ms);
    if (nuclear)
        dose += component(p.sig.nucX, p.sig.nucY, p.wt.nuc, p.rc.nuc);
    if (rangeShifterNuclear)
        dose += component(p.sig.rsNucX, p.sig.rsNucY, p.wt.rsNuc, p.rc.rsNuc);
    return dose;
}

numerics::Array3D<double> depositOnGrid(const SubspotDepositionData& data, const numerics::UniformGrid3D& grid)
{
    auto dose = numerics::makeArray3D<double>(grid.shape());
    RectangularDoseDeposit().depositDose(data, grid, dose);
    return dose;
}

void expectPlanes(const std::vector<Plane>& planes, double weight, bool nuclear, bool rangeShifterNuclear)
{
    const auto grid = alignedGrid(static_cast<numerics::shape_int>(planes.size()));
    const auto dose = depositOnGrid(record(weight, nuclear, rangeShifterNuclear, planes), grid);
    for (std::size_t k = 0; k < planes.size(); ++k)
        for (int j = 0; j < 7; ++j)
            for (int i = 0; i < 7; ++i) {
                const Point3D centre = grid.position(i, j, static_cast<numerics::shape_int>(k));
                const double expected =
                    expectedCell(planes[k], weight, nuclear, rangeShifterNuclear, centre.x(), centre.y());
                EXPECT_NEAR(expected, dose[i][j][k], 1e-14) << "plane " << k << ", cell " << i << ", " << j;
                if (expected == 0.0) {
                    EXPECT_EQ(0.0, dose[i][j][k]) << "plane " << k << ", cell " << i << ", " << j;
                }
            }
}

}  // namespace

// The cells of a 5-cell axis (edges -5 to 5, 2 mm) that a cone touches, positioned relative to
// its centre.
TEST(RectangularDoseDeposit, AxisWithinRadiusKeepsTheTouchedCellsInsideTheAxis)
{
    const struct {
        double centre;
        double radius;
        bool touches;
        std::int32_t first;
        double firstPosition;
        std::int32_t count;
    } cases[] = {
        {0.0, 3.0, true, 1, -2.0, 4},    // an upper end on a cell edge touches the cell above it
        {1.0, 1.5, true, 2, -1.0, 2},    // inside
        {-4.0, 3.0, true, 0, 0.0, 3},    // past the lower end: from cell 0
        {4.5, 2.0, true, 3, -2.5, 2},    // past the upper end: up to the last cell
        {0.0, 100.0, true, 0, -4.0, 5},  // wider than the axis
        {8.0, 3.0, false, 0, 0.0, 0},    // touching the upper end from beside
        {-8.0, 3.0, false, 0, 0.0, 0},   // touching the lower end from beside
        {20.0, 1.0, false, 0, 0.0, 0},   // wholly beside
    };
    const RectangularDoseDeposit deposit;
    for (const auto& c : cases) {
        const auto axis = deposit.axisWithinRadius(-5.0, 5.0, 5, -4.0, 2.0, c.centre, c.radius);
        ASSERT_EQ(c.touches, axis.has_value()) << c.centre << " +- " << c.radius;
        if (!axis)
            continue;
        EXPECT_EQ(c.first, axis->first) << c.centre << " +- " << c.radius;
        EXPECT_DOUBLE_EQ(c.firstPosition, axis->second.first()) << c.centre << " +- " << c.radius;
        EXPECT_EQ(2.0, axis->second.spacing());
        EXPECT_EQ(c.count, axis->second.size()) << c.centre << " +- " << c.radius;
    }
}

TEST(RectangularDoseDeposit, GaussianIntegralsAreTheCellProbabilitiesOfTheGaussian)
{
    const RectangularDoseDeposit deposit;
    const UniformGrid1D grid(-3.7, 1.3, 7);
    for (double variance : {0.3, 2.0, 40.0})
        EXPECT_EQ(numerics::Gaussian1D(variance).cellProbabilities(grid).values(), deposit.gaussianIntegrals(variance, grid))
            << variance;
}

// A component without width used to give erf(0 / 0), NaN, on every cell; it lies wholly in the
// cell [lower, upper) that holds its axis.
TEST(RectangularDoseDeposit, ZeroWidthComponentLiesInTheCellThatHoldsItsAxis)
{
    const struct {
        double first;
        std::uint64_t count;
        std::vector<double> expected;
    } cases[] = {
        {-2.0, 5, {0, 0, 1, 0, 0}},  // the axis inside cell 2
        {-1.5, 4, {0, 0, 1, 0}},     // on the edge between cells 1 and 2: the cell above
        {0.5, 3, {1, 0, 0}},         // on the lower edge of the axis
        {-2.5, 3, {0, 0, 0}},        // on the upper edge: the cell above lies beyond the axis
        {3.0, 2, {0, 0}},            // beside the axis
    };
    const RectangularDoseDeposit deposit;
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, deposit.gaussianIntegrals(0.0, UniformGrid1D(c.first, 1.0, c.count))) << c.first;
    EXPECT_TRUE(std::isnan(numerics::Gaussian1D(0.0).cellProbabilities(UniformGrid1D(-1.5, 1.0, 4)).values()[1]));

    // Deposited: a halo without width in x falls into the axis column, and no cell is NaN.
    const std::vector<Plane> planes = {
        {2.0, Point2D(0, 0), sigmas(1.0, 1.5, 0.0, 3.0), weights(0.8, 0.2), 9.0, {0.001, 0.002, 0.0}}};
    const auto dose = depositOnGrid(record(1.0, true, false, planes), alignedGrid(1));
    for (std::size_t n = 0; n < dose.num_elements(); ++n)
        ASSERT_FALSE(std::isnan(dose.data()[n])) << n;
    expectPlanes(planes, 1.0, true, false);
}

// Plane 0: on the axis, with cells exactly on the cone radius (2, 0) and (0, -2), which get
// nothing; planes 1 and 2 have no positive depth dose; plane 3 is off the axis; plane 4 reaches
// past the grid's x end, which touches only the cells inside.
TEST(RectangularDoseDeposit, PrimaryOfEachPlaneInsideItsCone)
{
    const std::vector<Plane> planes = {
        {2.0, Point2D(0, 0), sigmas(0.8, 1.2), weights(0.9), 4.0, {0.01, 0, 0}},
        {0.0, Point2D(0, 0), sigmas(0.8, 1.2), weights(0.9), 4.0, {0.01, 0, 0}},
        {-1.0, Point2D(0, 0), sigmas(0.8, 1.2), weights(0.9), 4.0, {0.01, 0, 0}},
        {1.5, Point2D(0.3, -0.45), sigmas(2.0, 0.7), weights(0.75), 5.3, {0.002, 0, 0}},
        {1.0, Point2D(3.2, 0.1), sigmas(1.5, 1.5), weights(1.0), 6.25, {0.004, 0, 0}},
    };
    expectPlanes(planes, 0.5, false, false);

    const auto dose = depositOnGrid(record(0.5, false, false, planes), alignedGrid(5));
    EXPECT_EQ(0.0, dose[5][3][0]);
    EXPECT_EQ(0.0, dose[3][1][0]);
    EXPECT_GT(dose[4][4][0], 0.0);
}

// A Gaussian far narrower than a cell: every other cell inside the cone gets exactly the residual.
TEST(RectangularDoseDeposit, EveryCellInsideTheConeGetsTheResidual)
{
    const std::vector<Plane> planes = {{3.0, Point2D(0, 0), sigmas(1e-6, 1e-6), weights(0.6), 5.0, {0.02, 0, 0}}};
    const auto dose = depositOnGrid(record(0.25, false, false, planes), alignedGrid(1));
    const double factor = 1.0 * 0.25 * 0.6 * 3.0;
    EXPECT_DOUBLE_EQ(factor * (1.0 + 0.02), dose[3][3][0]);
    for (const auto& cell : {std::make_pair(4, 3), std::make_pair(5, 3), std::make_pair(2, 2), std::make_pair(3, 1)})
        EXPECT_EQ(factor * 0.02, dose[cell.first][cell.second][0]) << cell.first << ", " << cell.second;
    // (2, 1) lies on the cone radius.
    EXPECT_EQ(0.0, dose[5][4][0]);
}

// A cone wholly beside the grid on either lateral axis, or touching its end from beside, leaves
// its plane untouched.
TEST(RectangularDoseDeposit, ConeBesideTheGridLeavesThePlaneUntouched)
{
    const std::vector<Plane> planes = {
        {1.0, Point2D(10.0, 0.0), sigmas(1, 1), weights(1), 9.0, {0.01, 0, 0}},
        {1.0, Point2D(0.0, -10.0), sigmas(1, 1), weights(1), 9.0, {0.01, 0, 0}},
        {1.0, Point2D(5.0, 0.0), sigmas(1, 1), weights(1), 2.25, {0.01, 0, 0}},
    };
    const auto dose = depositOnGrid(record(1.0, false, false, planes), alignedGrid(3));
    for (std::size_t n = 0; n < dose.num_elements(); ++n)
        ASSERT_EQ(0.0, dose.data()[n]) << n;
}

// An array that holds a block of the grid gets, in each of its cells, the bits the whole array
// gets there: the touched cells, their positions and the walk of their edges are the whole
// grid's. The round halo's integrals serve both axes, also where the block cuts them apart.
TEST(RectangularDoseDeposit, BlockOfTheGridGetsTheWholeArraysBitsInItsCells)
{
    const std::vector<Plane> planes = {
        {2.0, Point2D(0.3, -0.4), sigmas(0.8, 1.3, 3.0, 3.0, 5.0, 5.0), weights(0.7, 0.2, 0.1), 12.0,
         {0.003, 0.002, 0.001}},
        {1.5, Point2D(-0.6, 0.2), sigmas(1.1, 0.9, 4.0, 4.5, 6.0, 6.5), weights(0.6, 0.3, 0.1), 16.0,
         {0.004, 0.001, 0.002}},
        {1.0, Point2D(1.2, 1.2), sigmas(1.5, 1.5, 5.0, 5.0, 7.0, 7.0), weights(0.5, 0.3, 0.2), 20.0,
         {0.001, 0.003, 0.002}},
    };
    const auto grid = alignedGrid(3);
    const auto data = record(0.4, true, true, planes);
    const auto whole = depositOnGrid(data, grid);
    struct Block {
        numerics::Index3D first;
        numerics::Shape3D shape;
    };
    const Block blocks[] = {
        {numerics::Index3D(0, 0, 0), numerics::Shape3D(7, 7, 3)},  // the whole grid
        {numerics::Index3D(2, 0, 0), numerics::Shape3D(3, 7, 3)},  // a band of x
        {numerics::Index3D(0, 4, 1), numerics::Shape3D(3, 3, 1)},  // a corner of one plane
        {numerics::Index3D(5, 1, 1), numerics::Shape3D(2, 5, 2)},  // x and y cut apart
        {numerics::Index3D(3, 3, 2), numerics::Shape3D(1, 1, 1)},  // one cell
    };
    using Cells = boost::multi_array_types::extent_range;
    for (const Block& b : blocks) {
        std::vector<double> storage(static_cast<std::size_t>(b.shape.totalSize()), 0.0);
        dose_calculation::AlignedDoseArray block(storage.data(),
                                                 boost::extents[Cells(b.first[0], b.first[0] + b.shape[0])]
                                                               [Cells(b.first[1], b.first[1] + b.shape[1])]
                                                               [Cells(b.first[2], b.first[2] + b.shape[2])],
                                                 boost::fortran_storage_order());
        RectangularDoseDeposit().depositDose(data, grid, block);
        for (auto k = b.first[2]; k < b.first[2] + b.shape[2]; ++k)
            for (auto j = b.first[1]; j < b.first[1] + b.shape[1]; ++j)
                for (auto i = b.first[0]; i < b.first[0] + b.shape[0]; ++i)
                    EXPECT_EQ(whole[i][j][k], block[i][j][k]) << "cell " << i << ", " << j << ", " << k;
    }
}

namespace {

// The smallest variance above v whose erf scale sqrt(2 v) is another double.
double varianceOfTheNextScale(double v)
{
    double next = std::nextafter(v, 2.0 * v);
    while (std::sqrt(2.0 * next) == std::sqrt(2.0 * v))
        next = std::nextafter(next, 2.0 * v);
    return next;
}

// The smallest axis offset above c whose touched cells (of the tests' aligned grid, within the
// radius) lie at other doubles relative to it.
double offsetOfTheNextCellPositions(double c, double radius)
{
    const RectangularDoseDeposit deposit;
    const auto first = [&](double centre) {
        return deposit.axisWithinRadius(-3.5, 3.5, 7, -3.0, 1.0, centre, radius)->second.first();
    };
    double next = std::nextafter(c, 1.0 + c);
    while (first(next) == first(c))
        next = std::nextafter(next, 1.0 + c);
    return next;
}

}  // namespace

// A round component on a square of cells has one set of integrals for both axes. Where the two
// axes' variances or cell positions differ in the last bit, each axis gets its own: cell for
// cell the bits of each axis's integrals taken apart, the halo added after the primary.
TEST(RectangularDoseDeposit, AxesShareIntegralsOnlyWhenTheirInputsHaveTheSameBits)
{
    const double ms = 0.9;
    const double halo = 4.0;
    const double offset = 0.3;
    const struct {
        const char* name;
        double msY;
        double haloY;
        double offsetY;
        bool yDiffers;
    } cases[] = {
        {"the same inputs", ms, halo, offset, false},
        {"primary variance a scale step apart", varianceOfTheNextScale(ms), halo, offset, true},
        {"halo variance a scale step apart", ms, varianceOfTheNextScale(halo), offset, true},
        {"cell positions one step apart", ms, halo, offsetOfTheNextCellPositions(offset, 3.0), true},
    };
    const RectangularDoseDeposit deposit;
    const auto grid = alignedGrid(1);
    // Cone radius 3.
    for (const auto& c : cases) {
        const Plane plane{2.0, Point2D(offset, c.offsetY), sigmas(ms, c.msY, halo, c.haloY), weights(0.7, 0.3), 9.0,
                          {0.003, 0.002, 0.0}};
        const auto dose = depositOnGrid(record(0.4, true, false, {plane}), grid);

        const double r = std::sqrt(plane.coneRadiusSquared);
        const auto x = deposit.axisWithinRadius(-3.5, 3.5, 7, -3.0, 1.0, offset, r);
        const auto y = deposit.axisWithinRadius(-3.5, 3.5, 7, -3.0, 1.0, c.offsetY, r);
        ASSERT_TRUE(x && y) << c.name;
        const auto integrals = [](double variance, const UniformGrid1D& cells) {
            return numerics::Gaussian1D(variance).cellProbabilities(cells).values();
        };
        const std::vector<double> msX = integrals(ms, x->second), msY = integrals(c.msY, y->second);
        const std::vector<double> haloX = integrals(halo, x->second), haloY = integrals(c.haloY, y->second);
        // The case is only worth its name if the axes' integrals differ somewhere.
        EXPECT_EQ(c.yDiffers, msX != msY || haloX != haloY) << c.name;
        for (std::size_t j = 0; j < msY.size(); ++j)
            for (std::size_t i = 0; i < msX.size(); ++i) {
                const double px = x->second[i];
                const double py = y->second[j];
                const auto cellI = static_cast<std::size_t>(x->first) + i;
                const auto cellJ = static_cast<std::size_t>(y->first) + j;
                double expected = 0.0;
                if (px * px + py * py < plane.coneRadiusSquared) {
                    expected += 1.0 * 0.4 * 0.7 * 2.0 * (msX[i] * msY[j] + 1.0 * 0.003);
                    expected += 1.0 * 0.3 * 2.0 * (haloX[i] * haloY[j] + 1.0 * 0.002);
                }
                using dose_calculation_test::bitsOf;
                EXPECT_EQ(bitsOf(expected), bitsOf(dose[cellI][cellJ][0]))
                    << c.name << ", cell " << cellI << ", " << cellJ;
            }
    }
}

struct NuclearFlags {
    bool nuclear;
    bool rangeShifterNuclear;
};

void PrintTo(const NuclearFlags& f, std::ostream* out)
{
    *out << (f.nuclear ? "halo" : "no halo") << (f.rangeShifterNuclear ? ", range-shifter halo" : "");
}

class DepositComponents : public ::testing::TestWithParam<NuclearFlags> {};

// Only the components the record carries are deposited, whatever the weights hold; the subspot
// weight scales the primary alone.
TEST_P(DepositComponents, OnlyTheRecordsComponents)
{
    const NuclearFlags f = GetParam();
    const std::vector<Plane> planes = {
        {2.0, Point2D(0.2, 0.1), sigmas(0.9, 1.1, 4.0, 5.0, 6.0, 7.0), weights(0.7, 0.2, 0.1), 10.0, {0.003, 0.002, 0.001}},
    };
    expectPlanes(planes, 0.3, f.nuclear, f.rangeShifterNuclear);
}

INSTANTIATE_TEST_SUITE_P(HaloFlags, DepositComponents,
                         ::testing::Values(NuclearFlags{false, false}, NuclearFlags{true, false},
                                           NuclearFlags{true, true}));

class DepositVoxelLoops : public ::testing::TestWithParam<dose_calculation::internal::VoxelLoop> {};

// Each voxel loop gives every cell the plain loop's bits: planes of one, two and three
// components, cells exactly on the cone radius, rows whose run of cells inside the cone ends in
// every lane of the vector registers, and a plane whose cone lies wholly within one cell.
TEST_P(DepositVoxelLoops, SameBitsAsThePlainLoop)
{
    const dose_calculation::internal::VoxelLoop voxelLoop = GetParam();
    const std::string missing = dose_calculation_test::whyMissing(voxelLoop);
    if (!missing.empty())
        GTEST_SKIP() << missing;
    const numerics::UniformGrid3D grid(Point3D(-9.3, -8.7, 0.5), 0.6, numerics::Shape3D(33, 31, 6));
    std::vector<Plane> planes;
    for (int k = 0; k < 5; ++k) {
        const double r = 1.1 + 1.3 * k;
        planes.push_back({1.0 + 0.1 * k, Point2D(0.37 * k - 0.5, 0.6 - 0.23 * k),
                          sigmas(0.5 + k, 0.7 + k, 4.0 + k, 4.5 + k, 6.0 + k, 6.5 + k), weights(0.7, 0.2, 0.1), r * r,
                          {0.003, 0.002, 0.001}});
    }
    // The cells at distance 3 from an axis on cell centres: on the cone radius.
    planes.push_back({1.5, Point2D(-0.3, 0.3), sigmas(1.0, 1.0, 5.0, 5.0, 7.0, 7.0), weights(0.6, 0.3, 0.1), 9.0,
                      {0.004, 0.001, 0.002}});
    planes[1].coneRadiusSquared = 0.01;
    const NuclearFlags flags[] = {{false, false}, {true, false}, {true, true}};
    for (const NuclearFlags& f : flags) {
        const auto data = record(0.4, f.nuclear, f.rangeShifterNuclear, planes);
        auto plain = numerics::makeArray3D<double>(grid.shape());
        auto lanes = numerics::makeArray3D<double>(grid.shape());
        RectangularDoseDeposit(dose_calculation::internal::VoxelLoop::Plain).depositDose(data, grid, plain);
        RectangularDoseDeposit(voxelLoop).depositDose(data, grid, lanes);
        std::size_t touched = 0;
        for (std::size_t n = 0; n < plain.num_elements(); ++n) {
            ASSERT_EQ(dose_calculation_test::bitsOf(plain.data()[n]), dose_calculation_test::bitsOf(lanes.data()[n]))
                << "cell " << n;
            touched += plain.data()[n] != 0.0 ? 1 : 0;
        }
        EXPECT_GT(touched, 500u);
    }
}

INSTANTIATE_TEST_SUITE_P(VoxelLoops, DepositVoxelLoops, ::testing::ValuesIn(dose_calculation_test::ALL_VOXEL_LOOPS),
                         dose_calculation_test::voxelLoopTestName);

TEST(RectangularDoseDepositDeathTest, TouchedCellsMustLieInTheArray)
{
    const RectangularDoseDeposit deposit;
    auto dose = numerics::makeArray3D<double>(numerics::Shape3D(4, 4, 1));
    const SampledFunction1D<double> three(UniformGrid1D(-1.0, 1.0, 3), {0.2, 0.5, 0.2});
    EXPECT_CONTRACT_DEATH(deposit.addDoseComponent(-1, 0, three, three, 0.0, 1.0, 0, 4.0, dose), "lowXidx >= 0");
    EXPECT_CONTRACT_DEATH(deposit.addDoseComponent(0, 4, three, three, 0.0, 1.0, 0, 4.0, dose),
                          "lowYidx < dose.shape\\(\\)\\[1\\]");
    EXPECT_CONTRACT_DEATH(deposit.addDoseComponent(2, 0, three, three, 0.0, 1.0, 0, 4.0, dose),
                          "dose.shape\\(\\)\\[0\\] >= lowXidx \\+ gaussianIntegralsX.size\\(\\)");

    // A record with fewer samples than the grid has planes.
    const auto shortRecord = record(1.0, false, false, {{1.0, Point2D(0, 0), sigmas(1, 1), weights(1), 4.0, {}}});
    auto wholeGrid = numerics::makeArray3D<double>(alignedGrid(3).shape());
    EXPECT_CONTRACT_DEATH(deposit.depositDose(shortRecord, alignedGrid(3), wholeGrid), "offsets.size\\(\\) >= planes");
    // An array that reaches beyond the grid, through its extents or its index bases.
    auto wider = numerics::makeArray3D<double>(numerics::Shape3D(8, 7, 1));
    EXPECT_CONTRACT_DEATH(deposit.depositDose(shortRecord, alignedGrid(1), wider), "blockEnd\\[0\\] <= nx");
    auto shifted = numerics::makeArray3D<double>(numerics::Shape3D(7, 7, 1));
    shifted.reindex(std::array<numerics::shape_int, 3>{{0, 1, 0}});
    EXPECT_CONTRACT_DEATH(deposit.depositDose(shortRecord, alignedGrid(1), shifted), "blockEnd\\[1\\] <= ny");
}
