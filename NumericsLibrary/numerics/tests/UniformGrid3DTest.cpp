/*
 * Tests for the 3-D grid geometry: Index3D arithmetic, strides and the conversion between linear
 * and 3-D indices; UniformGrid3D's box, positions, clamped lookup, tolerant equality, x-fastest
 * iteration and contract failures; SubGrid3D's snapping of a box to whole voxels of a master grid
 * and its iteration in master linear indices; and IndexRange3D's iteration over a block. Most
 * tests start from smallGrid(), a 3 x 2 x 1 grid with spacing 2, so every expected number can be
 * checked by hand. Compile-time checks confirm that begin() cannot be called on a temporary grid.
 */
#include "numerics/geometry/Index3D.h"
#include "numerics/geometry/IndexRange3D.h"
#include "numerics/geometry/SubGrid3D.h"
#include "numerics/geometry/UniformGrid3D.h"
#include "diagnostics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

using namespace numerics;

namespace {

// First point (0, 0, 0), spacing 2, shape (3, 2, 1): box (-1, -1, -1) to (5, 3, 1).
UniformGrid3D smallGrid() { return UniformGrid3D(Point3D(0, 0, 0), 2, Shape3D(3, 2, 1)); }

}  // namespace

TEST(Index3D, ArithmeticAndLinearIndices)
{
    EXPECT_EQ(Index3D(1, 2, 3) + Index3D(10, 20, 30), Index3D(11, 22, 33));
    EXPECT_EQ(Index3D(1, 2, 3) - 1, Index3D(0, 1, 2));
    EXPECT_EQ(Shape3D(2, 3, 4).totalSize(), 24);
    EXPECT_EQ(Shape3D(5), Shape3D(5, 5, 5));
    // Strides are (1, nx, nx * ny): for shape (3, 2, 7) the x stride is 1, the y stride 3 and the
    // z stride 3 * 2 = 6; nz never enters.
    EXPECT_EQ(stridesOf(Shape3D(3, 2, 7)), Index3D(1, 3, 6));
    // Linear 4 with strides (1, 3, 6) is 0 * 6 + 1 * 3 + 1, so (1, 1, 0); 17 below is 2 * 6 + 1 *
    // 3 + 2, so (2, 1, 2).
    EXPECT_EQ(linearToIndex(4, Index3D(1, 3, 6)), Index3D(1, 1, 0));
    EXPECT_EQ(linearToIndex(17, Index3D(1, 3, 6)), Index3D(2, 1, 2));
    // Corner n takes bit 0 as x, bit 1 as y and bit 2 as z: 5 is binary 101, giving (1, 0, 1), and
    // 6 is 110, giving (0, 1, 1).
    EXPECT_EQ(cornerIndexOffset(0), Index3D(0, 0, 0));
    EXPECT_EQ(cornerIndexOffset(5), Index3D(1, 0, 1));
    EXPECT_EQ(cornerIndexOffset(6), Index3D(0, 1, 1));
    // Only corners 0 to 7 exist; outside them the function throws a const wchar_t*, not a standard
    // exception.
    EXPECT_THROW(cornerIndexOffset(8), const wchar_t*);
    EXPECT_THROW(cornerIndexOffset(-1), const wchar_t*);
}

TEST(UniformGrid3D, GeometryAndXFastestLinearIndices)
{
    const UniformGrid3D grid = smallGrid();
    // The box reaches half a spacing beyond the outer voxel centres: first (0, 0, 0) minus 1 and
    // last (4, 2, 0) plus 1.
    EXPECT_EQ(grid.interval().min(), Point3D(-1, -1, -1));
    EXPECT_EQ(grid.interval().max(), Point3D(5, 3, 1));
    EXPECT_EQ(grid.strides(), Index3D(1, 3, 6));
    EXPECT_EQ(grid.totalSize(), 6);
    EXPECT_EQ(grid.first(), Point3D(0, 0, 0));
    EXPECT_EQ(grid.last(), Point3D(4, 2, 0));
    EXPECT_EQ(grid.lastIndex(), Index3D(2, 1, 0));
    // Linear 4 is index (1, 1, 0), two spacings from the first point in both x and y.
    EXPECT_EQ(grid.positionOfLinearIndex(4), Point3D(2, 2, 0));
    EXPECT_EQ(grid.at(5), Point3D(4, 2, 0));
    // position accepts indices outside the shape and extrapolates: index -1 lies one spacing
    // before the first point.
    EXPECT_EQ(grid.position(-1, 0, 0), Point3D(-2, 0, 0));
}

TEST(UniformGrid3D, ClampedIndexTruncatesThenClamps)
{
    const UniformGrid3D grid = smallGrid();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        Point3D p;
        Index3D expected;
    } cases[] = {
        {Point3D(-100, 2.9, 0), Index3D(0, 1, 0)},
        {Point3D(4.99, 3.5, 0.9), Index3D(2, 1, 0)},
        {Point3D(-1.5, 0, 0), Index3D(0, 0, 0)},  // truncation of -0.25 gives 0
        {Point3D(1, 1, 0), Index3D(1, 1, 0)},     // an inner edge belongs to the voxel above
        {Point3D(1e300, -1e300, inf), Index3D(2, 0, 0)},
        {Point3D(nan, nan, -inf), Index3D(0, 0, 0)},
    };
    // The expected indices follow (p - box min) / spacing truncated toward zero, then clamped to
    // [0, shape - 1]: y 2.9 gives 3.9 / 2 = 1.95, so 1; y 3.5 gives 2.25, truncated to 2 and
    // clamped to 1; huge values and infinities clamp to an end, and NaN lands on 0.
    for (const auto& c : cases)
        EXPECT_EQ(grid.clampedIndex(c.p), c.expected) << c.p;
}

TEST(UniformGrid3D, EqualityToleratesSubNanometreCorners)
{
    const UniformGrid3D grid = smallGrid();
    // A corner shift of 5e-10 still compares equal while 1e-9 does not; shape order and spacing
    // must match as well.
    EXPECT_TRUE(grid == UniformGrid3D(Point3D(5e-10, 0, 0), 2, Shape3D(3, 2, 1)));
    EXPECT_TRUE(grid != UniformGrid3D(Point3D(1e-9, 0, 0), 2, Shape3D(3, 2, 1)));
    EXPECT_TRUE(grid != UniformGrid3D(Point3D(0, 0, 0), 2, Shape3D(2, 3, 1)));
    EXPECT_TRUE(grid != UniformGrid3D(Point3D(0, 0, 0), 2.1, Shape3D(3, 2, 1)));
}

TEST(UniformGrid3D, IteratorVisitsEveryVoxelXFastest)
{
    const UniformGrid3D grid = smallGrid();
    std::vector<Point3D> visited;
    shape_int expectedLinear = 0;
    for (auto it = grid.begin(); it != grid.end(); ++it) {
        EXPECT_EQ(it.linearIndex(), expectedLinear++);
        visited.push_back(*it);
    }
    ASSERT_EQ(visited.size(), 6u);
    // With 3 voxels in x, linear 1 is the next x voxel and linear 3 wraps to the first voxel of
    // the next y row.
    EXPECT_EQ(visited[1], Point3D(2, 0, 0));
    EXPECT_EQ(visited[3], Point3D(0, 2, 0));
    // An iterator built at Last stands on the final voxel, linear index 5, not on end.
    EXPECT_EQ(UniformGrid3D::Iterator(grid, IteratorPosition::Last).linearIndex(), 5);
}

TEST(UniformGrid3DDeathTest, RefusesBadGridsAndIndices)
{
    // Every axis of the shape must be non-zero.
    EXPECT_CONTRACT_DEATH(UniformGrid3D(Point3D(0, 0, 0), 1, Shape3D(2, 0, 3)),
        "Require:  shape\\.totalSize\\(\\) != 0");
    // Spacing 0 collapses the box to a single point, which is refused.
    EXPECT_CONTRACT_DEATH(UniformGrid3D(Point3D(0, 0, 0), 0, Shape3D(2, 2, 2)), "Require:  !\\(m_min == m_max\\)");
    // Linear 6 is one past the last voxel of this 6-voxel grid.
    EXPECT_CONTRACT_DEATH(smallGrid().at(6),
        "Check:  index\\[0\\] >= 0 && index\\[0\\] < m_shape\\[0\\] && index\\[1\\] >= 0 && index\\[1\\] <");
}

TEST(SubGrid3D, BoxIsClampedToWholeVoxels)
{
    const UniformGrid3D grid = smallGrid();
    // In x, 0.5 and 2.9 give (0.5 + 1) / 2 = 0.75 and 1.95, so voxels 0 and 1; in y, 0.5 and 0.9
    // both give voxel 0, and z likewise: shape (2, 1, 1).
    const SubGrid3D sub(Interval3D(Point3D(0.5, 0.5, -0.5), Point3D(2.9, 0.9, 0.5)), grid);
    EXPECT_EQ(sub.firstIndex(), Index3D(0, 0, 0));
    EXPECT_EQ(sub.shape(), Shape3D(2, 1, 1));
    // The sub-grid's box is made of the whole voxels it covers, not the requested box.
    EXPECT_EQ(sub.interval().min(), Point3D(-1, -1, -1));
    EXPECT_EQ(sub.interval().max(), Point3D(3, 1, 1));
    EXPECT_EQ(sub.first(), Point3D(0, 0, 0));
    EXPECT_EQ(sub.last(), Point3D(2, 0, 0));
    EXPECT_TRUE(sub.masterGrid() == grid);

    std::vector<shape_int> linear;
    std::vector<Point3D> positions;
    for (auto it = sub.begin(); it != sub.end(); ++it) {
        linear.push_back(it.linearIndex());
        positions.push_back(*it);
    }
    // Iterators report linear indices in the master grid, not in the sub-grid.
    EXPECT_EQ(linear, (std::vector<shape_int>{0, 1}));
    EXPECT_EQ(positions[1], Point3D(2, 0, 0));
    // End is first index plus shape, (2, 1, 1), and its linear index uses master strides: 2 + 1 *
    // 3 + 1 * 6 = 11.
    EXPECT_EQ(sub.end().index(), Index3D(2, 1, 1));
    EXPECT_EQ(sub.end().linearIndex(), 11);
}

TEST(SubGrid3D, BoxBeyondTheGridGivesNearestBoundaryVoxels)
{
    const UniformGrid3D grid = smallGrid();
    // x 50 and 60 both clamp to the last x voxel 2, so the x extent is 1; y 0 and 2 give voxels 0
    // and 1.
    const SubGrid3D beyond(Interval3D(Point3D(50, 0, 0), Point3D(60, 2, 0)), grid);
    EXPECT_EQ(beyond.firstIndex(), Index3D(2, 0, 0));
    EXPECT_EQ(beyond.shape(), Shape3D(1, 2, 1));

    const SubGrid3D byIndex(Index3D(1, 0, 0), Shape3D(2, 2, 1), grid);
    // Voxels 1 and 2 in x span from position 2 - 1 to position 4 + 1.
    EXPECT_EQ(byIndex.interval().min(), Point3D(1, -1, -1));
    EXPECT_EQ(byIndex.interval().max(), Point3D(5, 3, 1));
    EXPECT_EQ(byIndex.last(), Point3D(4, 2, 0));
}

namespace {
// Whether begin() may be called on an expression of type T.
template <typename T, typename = void>
struct HasBegin : std::false_type {};
// Chosen only when calling begin() on a T is well-formed; otherwise the primary template gives
// false.
template <typename T>
struct HasBegin<T, std::void_t<decltype(std::declval<T>().begin())>> : std::true_type {};
}  // namespace

TEST(SubGrid3D, IteratorsComeOnlyFromAGridThatOutlivesThem)
{
    // Their iterators point into the grid: a temporary would leave them dangling.
    static_assert(!HasBegin<SubGrid3D&&>::value && !HasBegin<const SubGrid3D&&>::value);
    static_assert(!HasBegin<UniformGrid3D&&>::value);
    static_assert(HasBegin<const SubGrid3D&>::value && HasBegin<const UniformGrid3D&>::value);
    // An index range's iterators hold a copy of it.
    static_assert(HasBegin<IndexRange3D&&>::value);

    // A loop keeps its temporary alive, so it may still run over one.
    const UniformGrid3D grid = smallGrid();
    std::vector<Point3D> positions;
    // The range-for binds the temporary to a named reference and calls begin() on that lvalue,
    // which the ban on rvalues does not reach.
    for (const Point3D& p : SubGrid3D(Interval3D(Point3D(0.5, 0.5, -0.5), Point3D(2.9, 0.9, 0.5)), grid))
        positions.push_back(p);
    EXPECT_EQ(positions, (std::vector<Point3D>{Point3D(0, 0, 0), Point3D(2, 0, 0)}));
}

TEST(IndexRange3D, IterationCarriesAndEndIsSticky)
{
    // A 2 x 2 x 2 block at (1, 1, 1) of a 4 x 3 x 5 grid.
    const IndexRange3D range(Shape3D(2, 2, 2), Shape3D(4, 3, 5), Index3D(1, 1, 1));
    std::vector<Index3D> visited;
    shape_int previous = -1;
    auto it = range.begin();
    // Stepping by linear index checks that each step goes strictly up in the 4 x 3 x 5 grid, whose
    // strides are (1, 4, 12); the first voxel (1, 1, 1) is linear 17.
    for (; it.linearIndex() < range.end().linearIndex(); ++it) {
        EXPECT_GT(it.linearIndex(), previous);
        previous = it.linearIndex();
        visited.push_back(it.index());
    }
    // Incrementing past the last voxel lands exactly on end.
    EXPECT_TRUE(it == range.end());
    const std::vector<Index3D> expected = {Index3D(1, 1, 1), Index3D(2, 1, 1), Index3D(1, 2, 1), Index3D(2, 2, 1),
                                           Index3D(1, 1, 2), Index3D(2, 1, 2), Index3D(1, 2, 2), Index3D(2, 2, 2)};
    EXPECT_EQ(visited, expected);
    // Last is the far corner of the block: first index plus shape minus one.
    EXPECT_EQ(IndexRange3D::Iterator(range, IteratorPosition::Last).index(), Index3D(2, 2, 2));

    auto end = range.end();
    ++end;
    EXPECT_TRUE(end == range.end());
    // Same position in another range is a different iterator.
    EXPECT_TRUE(range.begin() != IndexRange3D(Shape3D(2, 2, 2), Shape3D(5, 3, 5), Index3D(1, 1, 1)).begin());

    const IndexRange3D whole(Shape3D(3, 2, 1));
    EXPECT_EQ(whole.first(), Index3D(0, 0, 0));
    // With no offset the range starts at (0, 0, 0), and end is index (3, 2, 1) taken with strides
    // (1, 3, 6).
    EXPECT_EQ(whole.end().linearIndex(), 3 + 2 * 3 + 1 * 6);
}
