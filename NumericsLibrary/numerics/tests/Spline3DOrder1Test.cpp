#include "numerics/function/Spline3DOrder1.h"
#include "diagnostics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace numerics;

namespace {

// Values a + b x + c y + d z at the voxel centres: trilinear interpolation reproduces them exactly.
SampledFunction3D<double> linearSamples(const UniformGrid3D& grid)
{
    auto values = makeArray3D<double>(grid.shape());
    for (auto it = grid.begin(); it != grid.end(); ++it) {
        const Point3D p = *it;
        values.data()[it.linearIndex()] = 1 + 2 * p.x() - 3 * p.y() + 0.5 * p.z();
    }
    return SampledFunction3D<double>(grid, values);
}

// Values with no pattern that rounding could hide.
SampledFunction3D<double> roughSamples(const UniformGrid3D& grid)
{
    auto values = makeArray3D<double>(grid.shape());
    for (auto it = grid.begin(); it != grid.end(); ++it) {
        const Point3D p = *it;
        values.data()[it.linearIndex()] = std::sin(3.1 * p.x() + 1.7) * std::cos(2.3 * p.y()) + std::exp(0.3 * p.z());
    }
    return SampledFunction3D<double>(grid, values);
}

// The samples of the block, in a buffer of their own, seen under the grid's indices.
struct Block {
    std::vector<double> storage;
    boost::multi_array_ref<double, 3> view;

    Block(const SampledFunction3D<double>& samples, const IndexRange3D& range)
        : storage(static_cast<std::size_t>(range.shape().totalSize())), view(storage.data(), extentsOf(range),
                                                                               boost::fortran_storage_order())
    {
        std::size_t n = 0;
        for (auto it = range.begin(); it != range.end(); ++it)
            storage[n++] = samples.values().data()[it.linearIndex()];
    }

    static boost::detail::multi_array::extent_gen<3> extentsOf(const IndexRange3D& range)
    {
        using Cells = boost::multi_array_types::extent_range;
        const Index3D& f = range.first();
        const Shape3D& n = range.shape();
        return boost::extents[Cells(f[0], f[0] + n[0])][Cells(f[1], f[1] + n[1])][Cells(f[2], f[2] + n[2])];
    }
};

}  // namespace

TEST(Spline3DOrder1, ExtrapolatesInTheOuterHalfCells)
{
    const UniformGrid3D grid(Point3D(0, 0, 0), 1, Shape3D(2, 2, 2));
    auto values = makeArray3D<double>(grid.shape());
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i)
                values[i][j][k] = i;
    const Spline3DOrder1<double> spline{SampledFunction3D<double>(grid, values)};
    EXPECT_DOUBLE_EQ(spline(Point3D(-0.5, 0, 0)), -0.5);
    EXPECT_DOUBLE_EQ(spline(Point3D(0.5, 0.5, 0.5)), 0.5);
    EXPECT_DOUBLE_EQ(spline(Point3D(1.5, 1.5, 1.5)), 1.5);
    EXPECT_EQ(spline(Point3D(1.6, 0, 0)), 0);
}

TEST(Spline3DOrder1, ReproducesLinearFunctionsAnywhereInTheBox)
{
    const UniformGrid3D grid(Point3D(-2, 1, 0.5), 0.5, Shape3D(5, 3, 4));
    const Spline3DOrder1<double> spline{linearSamples(grid)};
    const Point3D points[] = {Point3D(-2.1, 1.3, 0.3), Point3D(-0.23, 2.24, 2.24), Point3D(0, 1.5, 1.1),
                              grid.first(), grid.last()};
    for (const Point3D& p : points)
        EXPECT_NEAR(spline(p), 1 + 2 * p.x() - 3 * p.y() + 0.5 * p.z(), 1e-12) << p;
}

TEST(Spline3DOrder1, AssignmentTakesTheOtherGridAndAllItsValues)
{
    const UniformGrid3D small(Point3D(0, 0, 0), 1, Shape3D(2, 2, 2));
    const UniformGrid3D large(Point3D(-2, 1, 0.5), 0.5, Shape3D(5, 3, 4));
    Spline3DOrder1<double> spline{linearSamples(small)};
    spline = Spline3DOrder1<double>{linearSamples(large)};
    EXPECT_TRUE(spline.grid() == large);
    for (const Point3D& p : {large.first(), large.last(), Point3D(-0.23, 2.24, 2.24)})
        EXPECT_NEAR(spline(p), 1 + 2 * p.x() - 3 * p.y() + 0.5 * p.z(), 1e-12) << p;
}

// The view interpolates the caller's array itself: what the caller writes afterwards is what
// the spline reads, and it agrees with a spline over a copy of the same samples.
TEST(Spline3DOrder1, ViewInterpolatesTheCallersSamplesInPlace)
{
    const UniformGrid3D grid(Point3D(-2, 1, 0.5), 0.5, Shape3D(5, 3, 4));
    const SampledFunction3D<double> samples = linearSamples(grid);
    std::vector<double> storage(samples.values().data(), samples.values().data() + samples.values().num_elements());
    const boost::multi_array_ref<double, 3> array(storage.data(), boost::extents[5][3][4], boost::fortran_storage_order());
    const Spline3DOrder1<double> view(grid, array);
    const Spline3DOrder1<double> copy(samples);
    for (const Point3D& p : {grid.first(), grid.last(), Point3D(-0.23, 2.24, 2.24), Point3D(-2.1, 1.3, 0.3)})
        EXPECT_EQ(view(p), copy(p)) << p;

    std::fill(storage.begin(), storage.end(), 7.0);
    EXPECT_EQ(view(Point3D(-0.23, 2.24, 2.24)), 7.0);
    EXPECT_NE(copy(Point3D(-0.23, 2.24, 2.24)), 7.0);
    // A copy of the view still reads the caller's array.
    const Spline3DOrder1<double> copyOfView = view;
    EXPECT_EQ(copyOfView(grid.first()), 7.0);
}

// A spline over the block of samples that trilinearSamplesRead names for a box reads nothing
// outside it (a read outside breaks a contract check) and gives the whole spline's bits at every
// point of the box: on voxel centres and cell edges, in the outer half cells, beyond the grid.
TEST(Spline3DOrder1, BlockOfTheSamplesReadInABoxGivesTheSameBitsThere)
{
    const UniformGrid3D grid(Point3D(-2.3, 1.1, 0.7), 0.65, Shape3D(9, 8, 10));
    const SampledFunction3D<double> samples = roughSamples(grid);
    const Spline3DOrder1<double> whole(samples);
    const Point3D lo = grid.interval().min();
    const Point3D hi = grid.interval().max();
    struct Box {
        Point3D low;
        Point3D high;
    };
    const Box boxes[] = {
        {Point3D(-1.0, 2.0, 2.1), Point3D(0.1, 2.9, 3.3)},            // inside
        {grid.position(2, 3, 4), grid.position(5, 5, 7)},             // corners on voxel centres
        {Point3D(lo.x(), lo.y(), lo.z()), grid.position(1, 1, 1)},    // the lower outer half cells
        {grid.position(7, 6, 8), Point3D(hi.x(), hi.y(), hi.z())},    // the upper outer half cells
        {Point3D(-5.0, 0.0, -1.0), Point3D(-1.9, 1.6, 1.2)},          // across the lower faces
        {Point3D(0.5, 5.0, 6.0), Point3D(9.0, 9.0, 9.0)},             // across the upper faces
        {Point3D(-0.7, 2.3, 2.0), Point3D(-0.7, 2.3, 2.0)},           // one point
        {Point3D(20.0, 20.0, 20.0), Point3D(21.0, 22.0, 23.0)},       // beyond the grid
        {Point3D(lo.x() - 1e-11, lo.y(), lo.z()), Point3D(lo.x() - 1e-11, hi.y(), hi.z())},  // on a face
    };
    for (const Box& box : boxes) {
        const IndexRange3D range = trilinearSamplesRead(grid, box.low, box.high);
        EXPECT_EQ(range, trilinearSamplesRead(grid, box.high, box.low)) << box.low << box.high;
        const Block block(samples, range);
        const Spline3DOrder1<double> cropped(grid, block.view);
        constexpr int steps = 12;
        for (int k = 0; k <= steps; ++k)
            for (int j = 0; j <= steps; ++j)
                for (int i = 0; i <= steps; ++i) {
                    const auto at = [&](int axis, int n) {
                        return box.low[axis] + (box.high[axis] - box.low[axis]) * n / steps;
                    };
                    const Point3D p(at(0, i), at(1, j), at(2, k));
                    EXPECT_EQ(whole(p), cropped(p)) << p << " in " << box.low << box.high;
                }
    }
    // A box inside the grid keeps a block smaller than it.
    EXPECT_LT(trilinearSamplesRead(grid, boxes[0].low, boxes[0].high).shape().totalSize(), grid.totalSize());
}

TEST(Spline3DOrder1DeathTest, APointThatReadsOutsideTheBlockBreaksACheck)
{
    const UniformGrid3D grid(Point3D(0, 0, 0), 1, Shape3D(6, 6, 6));
    const SampledFunction3D<double> samples = roughSamples(grid);
    const Block block(samples, trilinearSamplesRead(grid, Point3D(1, 1, 1), Point3D(2, 2, 2)));
    const Spline3DOrder1<double> cropped(grid, block.view);
    EXPECT_EQ(cropped(Point3D(1.5, 1.5, 1.5)), Spline3DOrder1<double>(samples)(Point3D(1.5, 1.5, 1.5)));
    EXPECT_CONTRACT_DEATH(cropped(Point3D(4.5, 1.5, 1.5)), "Check:  holdsLowerCorner\\(inBlock\\)");
}

TEST(Spline3DOrder1DeathTest, ViewNeedsVoxelsOfTheGridInFirstIndexFastestOrder)
{
    const UniformGrid3D grid(Point3D(0, 0, 0), 1, Shape3D(2, 3, 4));
    std::vector<double> storage(24, 1.0);
    const boost::multi_array_ref<double, 3> transposed(storage.data(), boost::extents[4][3][2],
                                                       boost::fortran_storage_order());
    EXPECT_CONTRACT_DEATH((Spline3DOrder1<double>(grid, transposed)), "Require:  m_blockFirst\\[0\\] >= 0");
    using Cells = boost::multi_array_types::extent_range;
    const boost::multi_array_ref<double, 3> beyondTheLastPlane(storage.data(),
                                                               boost::extents[2][3][Cells(1, 5)],
                                                               boost::fortran_storage_order());
    EXPECT_CONTRACT_DEATH((Spline3DOrder1<double>(grid, beyondTheLastPlane)), "Require:  m_blockFirst\\[0\\] >= 0");
    const boost::multi_array_ref<double, 3> lastIndexFastest(storage.data(), boost::extents[2][3][4]);
    EXPECT_CONTRACT_DEATH((Spline3DOrder1<double>(grid, lastIndexFastest)), "Require:  samples\\.storage_order\\(\\) ==");
}

TEST(Spline3DOrder1DeathTest, NeedsTwoVoxelsPerAxis)
{
    const UniformGrid3D grid(Point3D(0, 0, 0), 1, Shape3D(2, 1, 2));
    EXPECT_CONTRACT_DEATH(Spline3DOrder1<double>{SampledFunction3D<double>(grid, makeArray3D<double>(grid.shape()))},
        "Require:  m_grid\\.shape\\(\\)\\[0\\] > 1 && m_grid\\.shape\\(\\)\\[1\\] > 1 && m_grid\\.shape\\(\\)\\[2\\] >");
}

// A block with no voxel on one axis would pass every point as held and read beyond its samples.
TEST(Spline3DOrder1DeathTest, BlockNeedsAVoxelOnEveryAxis)
{
    const UniformGrid3D grid(Point3D(0, 0, 0), 1, Shape3D(4, 4, 4));
    std::vector<double> storage(16, 1.0);
    using Cells = boost::multi_array_types::extent_range;
    const Cells none(2, 2);
    const Cells all(0, 4);
    for (const auto& extents : {boost::extents[none][all][all], boost::extents[all][none][all],
                                boost::extents[all][all][none]}) {
        const boost::multi_array_ref<double, 3> empty(storage.data(), extents, boost::fortran_storage_order());
        EXPECT_CONTRACT_DEATH((Spline3DOrder1<double>(grid, empty)), "Require:  samples\\.shape\\(\\)\\[0\\] > 0");
    }
}
