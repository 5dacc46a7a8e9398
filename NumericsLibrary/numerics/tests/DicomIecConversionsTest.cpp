/*
 * Checks the DICOM and IEC conversions of points, linear voxel indices and uniform grids against
 * one another. Point maps are compared exactly in both directions. Grids and indices are checked
 * voxel by voxel to name the same positions. The run converter is compared with the single-index
 * inverse, both in sequential order and in scattered order.
 */
#include "numerics/transforms/DicomIecConversions.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using numerics::dicomGridToIecGrid;
using numerics::dicomIndexToIecIndex;
using numerics::dicomIndexToIecIndexInverse;
using numerics::dicomToIec;
using numerics::iecGridToDicomGrid;
using numerics::iecToDicom;
using numerics::Point3D;
using numerics::Shape3D;
using numerics::shape_int;
using numerics::stridesOf;
using numerics::UniformGrid3D;

// Compares each component exactly, since the tests expect conversions that only permute axes and
// negate, which lose no bits.
void expectExactly(const Point3D& actual, const Point3D& expected)
{
    EXPECT_EQ(actual.x(), expected.x());
    EXPECT_EQ(actual.y(), expected.y());
    EXPECT_EQ(actual.z(), expected.z());
}

TEST(DicomIecConversions, PointsMapExactlyBothWays)
{
    const Point3D dicom(1.5, -2.25, 3.0);
    // DICOM (x, y, z) becomes IEC (x, z, -y), so (1.5, -2.25, 3) gives (1.5, 3, 2.25); IEC (1, 2,
    // 3) maps back to (1, -3, 2).
    expectExactly(dicomToIec().transformPoint(dicom), Point3D(1.5, 3.0, 2.25));
    expectExactly(iecToDicom().transformPoint(Point3D(1.5, 3.0, 2.25)), dicom);
    expectExactly(iecToDicom().transformPoint(Point3D(1, 2, 3)), Point3D(1, -3, 2));
    // These values are not exact in binary, so the round trip must return the same bits, not
    // merely nearby values.
    const Point3D awkward(0.1, -1e5 / 3.0, 2.0 / 7.0);
    expectExactly(iecToDicom().transformPoint(dicomToIec().transformPoint(awkward)), awkward);
}

TEST(DicomIecConversions, LinearIndexOfTheWorkedExample)
{
    const Shape3D dicomShape(2, 3, 4);
    const Shape3D iecShape(2, 4, 3);
    // With strides (1, 2, 6), DICOM index 13 is voxel (1, 0, 2). That voxel is IEC voxel (1, 2,
    // 2), which is index 1 + 2 * 2 + 8 * 2 = 21 under IEC strides (1, 2, 8).
    EXPECT_EQ(dicomIndexToIecIndex(13, dicomShape, stridesOf(dicomShape)), 21);
    EXPECT_EQ(dicomIndexToIecIndexInverse(21, iecShape, stridesOf(iecShape)), 13);
}

TEST(DicomIecConversions, DoseGridOfTheWorkedExample)
{
    // The IEC first voxel is the image of DICOM voxel (0, ny - 1, 0): y0 + 19 * 2 = 38 becomes z = -38.
    const UniformGrid3D dicomGrid(Point3D(0, 0, 0), 2.0, Shape3D(10, 20, 30));
    const UniformGrid3D iecGrid = dicomGridToIecGrid(dicomGrid);
    EXPECT_EQ(iecGrid.shape(), Shape3D(10, 30, 20));
    expectExactly(iecGrid.first(), Point3D(0, 0, -38));
    const UniformGrid3D back = iecGridToDicomGrid(iecGrid);
    EXPECT_EQ(back.shape(), Shape3D(10, 20, 30));
    expectExactly(back.first(), Point3D(0, 0, 0));
    // Strides (1, 10, 200) are the x-fastest layout of shape (10, 20, 30).
    EXPECT_EQ(back.strides(), numerics::Index3D(1, 10, 200));
}

TEST(DicomIecConversions, GridsAndIndicesDescribeTheSameVoxels)
{
    // Odd extents and an off-origin corner, so a swapped axis or a flipped direction shows.
    const UniformGrid3D dicomGrid(Point3D(-12.5, 40.0, 7.0), 2.5, Shape3D(3, 4, 5));
    const UniformGrid3D iecGrid = dicomGridToIecGrid(dicomGrid);
    EXPECT_EQ(iecGrid.shape(), Shape3D(3, 5, 4));
    EXPECT_EQ(iecGrid.spacing(), 2.5);
    // The round trip must give back an equal grid, corner and spacing included.
    EXPECT_EQ(iecGridToDicomGrid(iecGrid), dicomGrid);

    const auto dicomToIecPoint = dicomToIec();
    // For every DICOM voxel: the converted index must lie inside the IEC grid, name the IEC
    // position the point map gives, and convert back to l.
    for (shape_int l = 0; l < dicomGrid.totalSize(); ++l) {
        const shape_int iecIndex = dicomIndexToIecIndex(l, dicomGrid.shape(), dicomGrid.strides());
        ASSERT_GE(iecIndex, 0);
        ASSERT_LT(iecIndex, iecGrid.totalSize());
        EXPECT_EQ(iecGrid.positionOfLinearIndex(iecIndex), dicomToIecPoint.transformPoint(dicomGrid.positionOfLinearIndex(l)))
            << "DICOM voxel " << l;
        EXPECT_EQ(dicomIndexToIecIndexInverse(iecIndex, iecGrid.shape(), iecGrid.strides()), l);
    }
}

TEST(DicomIecConversions, RunConverterAgreesWithTheSingleIndexConversionInAnyOrder)
{
    const Shape3D iecShape(3, 5, 4);
    const numerics::Index3D strides = stridesOf(iecShape);
    const shape_int total = 3 * 5 * 4;
    std::vector<shape_int> order;
    for (shape_int l = 0; l < total; ++l)
        order.push_back(l);  // rows in turn
    // Indices 59, 52, ..., 3, jumping backwards across row boundaries after the sequential pass.
    for (shape_int l = total - 1; l >= 0; l -= 7)
        order.push_back(l);  // jumping backwards across rows
    numerics::IecToDicomIndexConverter convert(iecShape, strides);
    for (const shape_int l : order)
        EXPECT_EQ(convert(l), dicomIndexToIecIndexInverse(l, iecShape, strides)) << "IEC index " << l;
    // The row of an index converts every index of it by one offset, and holds no other.
    for (const shape_int l : order) {
        const numerics::IecToDicomIndexConverter::Row row = convert.rowOf(l);
        // A row starts at a multiple of the x extent (3 here) and spans exactly that extent, so
        // index 7 lies in the row [6, 9).
        EXPECT_TRUE(row.begin <= l && l < row.end && row.end - row.begin == iecShape[0] && row.begin % iecShape[0] == 0)
            << "IEC index " << l;
        for (shape_int m = row.begin; m < row.end; ++m)
            EXPECT_EQ(m + row.toDicom, dicomIndexToIecIndexInverse(m, iecShape, strides)) << "IEC index " << m;
    }
}

TEST(DicomIecConversions, IecGridRoundTrip)
{
    const UniformGrid3D iecGrid(Point3D(1, 2, 3), 0.75, Shape3D(2, 6, 3));
    const UniformGrid3D dicomGrid = iecGridToDicomGrid(iecGrid);
    // IEC shape (2, 6, 3) becomes DICOM shape (2, 3, 6): the last two extents swap.
    EXPECT_EQ(dicomGrid.shape(), Shape3D(2, 3, 6));
    EXPECT_EQ(dicomGridToIecGrid(dicomGrid), iecGrid);
    // IEC voxel (i, j, k) is DICOM voxel (i, c - 1 - k, j).
    EXPECT_EQ(iecToDicom().transformPoint(iecGrid.position(1, 4, 0)), dicomGrid.position(1, 2, 4));
}

}  // namespace
