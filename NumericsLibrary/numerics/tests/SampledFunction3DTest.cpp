#include "numerics/function/SampledFunction1D.h"
#include "numerics/function/SampledFunction3D.h"
#include "diagnostics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

using namespace numerics;

namespace {

// A voxel record whose default differs from all-zero, as material voxels do.
struct Voxel {
    int material = 0;
    double density = 0.001;
};

}  // namespace

TEST(SampledFunction1D, HoldsOneValuePerGridPoint)
{
    const UniformGrid1D grid(1, 0.5, 3);
    const SampledFunction1D<double> tabulated(grid, [](double x) { return x * x; });
    EXPECT_EQ(tabulated.values(), (std::vector<double>{1, 2.25, 4}));
    EXPECT_EQ(tabulated.grid().interval(), grid.interval());
    EXPECT_CONTRACT_DEATH(SampledFunction1D<double>(UniformGrid1D(0, 1, 3), std::vector<double>{1, 2}),
        "Require:  static_cast<std::size_t>\\(m_grid\\.size\\(\\)\\) == m_values\\.size\\(\\)");
}

TEST(SampledFunction3D, NearestVoxelInsideDefaultOutside)
{
    // Box (-1, -1, -1) to (1, 1, 1): 2 x 2 x 2 voxels of spacing 1.
    const UniformGrid3D grid(Point3D(-0.5, -0.5, -0.5), 1, Shape3D(2, 2, 2));
    auto values = makeArray3D<Voxel>(grid.shape());
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i)
                values[i][j][k] = Voxel{1 + i + 2 * j + 4 * k, 0.002};
    const SampledFunction3D<Voxel> matrix(grid, values);
    // Elements lie x fastest, so the grid's linear index addresses them.
    EXPECT_EQ(matrix.values().data()[5].material, 1 + 5);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        Point3D p;
        int material;
        double density;
    } cases[] = {
        {Point3D(-0.9, -0.9, -0.9), 1, 0.002},
        {Point3D(0, 0, 0), 8, 0.002},                 // inner edges belong to the voxel above
        {Point3D(0.5, -0.5, 0.5), 6, 0.002},
        {Point3D(1 + 5e-11, -0.5, -0.5), 2, 0.002},   // upper face, within the tolerance
        {Point3D(1.001, 0, 0), 0, 0.001},             // outside: the default value
        {Point3D(nan, 0, 0), 0, 0.001},
    };
    for (const auto& c : cases) {
        const Voxel v = matrix(c.p);
        EXPECT_EQ(v.material, c.material) << c.p;
        EXPECT_EQ(v.density, c.density) << c.p;
    }
}

TEST(SampledFunction3D, CopiesAreIndependentAndAssignableAcrossShapes)
{
    const UniformGrid3D small(Point3D(0, 0, 0), 1, Shape3D(1, 1, 1));
    const UniformGrid3D large(Point3D(0, 0, 0), 1, Shape3D(3, 2, 2));
    auto values = makeArray3D<double>(large.shape());
    values[2][1][1] = 7;
    SampledFunction3D<double> target(small, makeArray3D<double>(small.shape()));
    const SampledFunction3D<double> source(large, values);
    target = source;
    EXPECT_TRUE(target.grid() == large);
    EXPECT_EQ(target(Point3D(2, 1, 1)), 7);
    values[2][1][1] = 1;
    EXPECT_EQ(source(Point3D(2, 1, 1)), 7);
}

// A function moved from gives its values away whole: it kept a pointer to them and went on reading
// them, through the function it was moved to, or after that one was gone. It can be assigned again.
// Reads the value at the point, so that the read is not left out.
template <typename T>
void read(const SampledFunction3D<T>& function, const Point3D& point)
{
    volatile T value = function(point);
    static_cast<void>(value);
}

TEST(SampledFunction3DDeathTest, AFunctionMovedFromReadsNoValues)
{
    const UniformGrid3D grid(Point3D(0, 0, 0), 1, Shape3D(2, 2, 2));
    auto values = makeArray3D<double>(grid.shape());
    values[1][1][1] = 7;
    SampledFunction3D<double> source(grid, values);
    {
        const SampledFunction3D<double> target(std::move(source));
        EXPECT_EQ(target(Point3D(1, 1, 1)), 7);
    }
    EXPECT_DEATH(read(source, Point3D(1, 1, 1)), "");
    SampledFunction3D<double> other(grid, values);
    SampledFunction3D<double> assigned(grid, makeArray3D<double>(grid.shape()));
    assigned = std::move(other);
    EXPECT_EQ(assigned(Point3D(1, 1, 1)), 7);
    EXPECT_DEATH(read(other, Point3D(1, 1, 1)), "");
    other = SampledFunction3D<double>(grid, values);
    EXPECT_EQ(other(Point3D(1, 1, 1)), 7);
}

TEST(SampledFunction3DDeathTest, RefusesMismatchedShapeOrStorageOrder)
{
    const UniformGrid3D grid(Point3D(0, 0, 0), 1, Shape3D(4, 2, 3));
    EXPECT_CONTRACT_DEATH(SampledFunction3D<double>(grid, makeArray3D<double>(Shape3D(4, 3, 2))),
        "Require:  m_grid\\.shape\\(\\)\\[0\\] == static_cast<shape_int>\\(samples\\.shape\\(\\)\\[0\\]\\) &&");
    const Array3D<double> lastIndexFastest(boost::extents[4][2][3]);
    EXPECT_CONTRACT_DEATH(SampledFunction3D<double>(grid, lastIndexFastest),
        "Require:  samples\\.storage_order\\(\\) ==");
}
