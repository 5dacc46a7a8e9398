#include "numerics/function/Spline3DOrder1.h"
#include "diagnostics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(Spline3DOrder1DeathTest, ViewNeedsTheGridsShapeInFirstIndexFastestOrder)
{
    const UniformGrid3D grid(Point3D(0, 0, 0), 1, Shape3D(2, 3, 4));
    std::vector<double> storage(24, 1.0);
    const boost::multi_array_ref<double, 3> transposed(storage.data(), boost::extents[4][3][2],
                                                       boost::fortran_storage_order());
    EXPECT_CONTRACT_DEATH((Spline3DOrder1<double>(grid, transposed)), "Require:  Shape3D\\(");
    const boost::multi_array_ref<double, 3> lastIndexFastest(storage.data(), boost::extents[2][3][4]);
    EXPECT_CONTRACT_DEATH((Spline3DOrder1<double>(grid, lastIndexFastest)), "Require:  samples\\.storage_order\\(\\) ==");
}

TEST(Spline3DOrder1DeathTest, NeedsTwoVoxelsPerAxis)
{
    const UniformGrid3D grid(Point3D(0, 0, 0), 1, Shape3D(2, 1, 2));
    EXPECT_CONTRACT_DEATH(Spline3DOrder1<double>{SampledFunction3D<double>(grid, makeArray3D<double>(grid.shape()))},
        "Require:  m_grid\\.shape\\(\\)\\[0\\] > 1 && m_grid\\.shape\\(\\)\\[1\\] > 1 && m_grid\\.shape\\(\\)\\[2\\] >");
}
