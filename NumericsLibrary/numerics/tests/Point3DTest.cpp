/*
 * Unit tests pin down the tolerant equality, checked component indexing, arithmetic and
 * normalisation of the 3D point and vector types, then use those types through line, plane, box
 * and cylinder intersections. Each test builds values with the public constructors. EXPECT_EQ on
 * these types goes through their own tolerant equality, while plain doubles use gtest's near or
 * double comparisons. Exceptions are checked by their exact message through thrownText, and
 * contract violations through EXPECT_CONTRACT_DEATH, so any change to that wording breaks these
 * tests.
 */
#include "numerics/geometry/Cylinder.h"
#include "numerics/geometry/Intersections.h"
#include "numerics/geometry/Point2D.h"
#include "numerics/geometry/Point3D.h"
#include "numerics/geometry/UnitVector3D.h"
#include "numerics/geometry/Vector3D.h"

#include "ExceptionText.h"
#include "diagnostics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace numerics;
using numerics_test::thrownText;

TEST(Point3D, EqualityToleratesOneNanometreInTheMillimetreScale)
{
    // Points 1e-9 apart compare equal and points 2e-9 apart do not, so the absolute tolerance lies
    // between those two offsets.
    EXPECT_EQ(Point3D(0, 0, 0), Point3D(1e-9, 0, 0));
    EXPECT_NE(Point3D(0, 0, 0), Point3D(2e-9, 0, 0));
    // A NaN component makes points unequal even though the other two components match exactly.
    EXPECT_NE(Point3D(0, 0, 0), Point3D(0, 0, std::nan("")));
    // The same tolerance holds for Vector3D: a change of 5e-10 in one component still compares
    // equal.
    EXPECT_EQ(Vector3D(1, 2, 3), Vector3D(1, 2, 3 + 5e-10));
}

TEST(Point3D, ComponentAccessRefusesBadIndices)
{
    Point3D p(1, 2, 3);
    // The non-const operator[] returns a writable reference, shown by the write through p[2] being
    // read back as 4.
    p[2] = 4;
    EXPECT_EQ(p[2], 4);
    // Both the non-const and const overloads throw std::out_of_range for an index above 2 or below
    // 0, and the messages are matched exactly, trailing space included.
    EXPECT_EQ(thrownText<std::out_of_range>([&] { p[3]; }), "Index out of range for accessing component in Point3D. ");
    EXPECT_EQ(thrownText<std::out_of_range>([&] { static_cast<const Point3D&>(p)[-1]; }),
              "Index out of range for accessing component in Point3D. ");
    Point2D q(1, 2);
    EXPECT_EQ(thrownText<std::out_of_range>([&] { static_cast<const Point2D&>(q)[2]; }),
              "Index out of range for accessing component in Point2D. ");
    // The non-const Point2D overload is expected to give its own wording, so each overload's text
    // is pinned separately.
    EXPECT_EQ(thrownText<std::out_of_range>([&] { q[2] = 0; }),
              "Index out of range for accessing component in Point2D");
    EXPECT_EQ(thrownText<std::out_of_range>([] { UnitVector3D(0, 0, 1)[3]; }),
              "Index out of range for accessing component in UnitVector3D. ");
}

TEST(Point3D, MovesByVectorsAndMeasuresDistance)
{
    Point3D p(1, 1, 1);
    p += Vector3D(1, 2, 3);
    EXPECT_EQ(p, Point3D(2, 3, 4));
    // Vector3D built from a single point is that point's position vector (1,1,1), so p goes from
    // (2,3,4) back to (1,2,3) before the final shift to (1,2,4).
    p -= Vector3D(Point3D(1, 1, 1));
    EXPECT_EQ(p + Vector3D(0, 0, 1), Point3D(1, 2, 4));
    EXPECT_DOUBLE_EQ(Point3D(0, 0, 0).squaredDistance(Point3D(3, 0, 4)), 25);
    EXPECT_DOUBLE_EQ(Point3D(0, 0, 0).distance(Point3D(3, 0, 4)), 5);
    // The two-point constructor gives the vector from the first point to the second: (2,3,4) −
    // (1,1,1) = (1,2,3).
    EXPECT_EQ(Vector3D(Point3D(1, 1, 1), Point3D(2, 3, 4)), Vector3D(1, 2, 3));
}

TEST(Vector3D, ProductsAndScaling)
{
    EXPECT_EQ(Vector3D(1, 0, 0).cross(Vector3D(0, 1, 0)), Vector3D(0, 0, 1));
    Vector3D v(0, 1, 0);
    // crossInPlace replaces v with v × w: (0,1,0) × (0,0,1) = (1,0,0), which is then scaled by 3.
    v.crossInPlace(Vector3D(0, 0, 1));
    EXPECT_EQ(v, Vector3D(1, 0, 0));
    EXPECT_DOUBLE_EQ(Vector3D(1, 2, 3).dot(Vector3D(4, 5, 6)), 32);
    v *= 3;
    EXPECT_EQ(v, Vector3D(3, 0, 0));
    EXPECT_EQ(2.0 * Vector3D(1, 2, 3), Vector3D(2, 4, 6));
    // UnitVector3D(0,3,0) normalises to (0,1,0) before scaling, so multiplying by 2 gives (0,2,0)
    // rather than (0,6,0).
    EXPECT_EQ(UnitVector3D(0, 3, 0) * 2.0, Vector3D(0, 2, 0));
    EXPECT_DOUBLE_EQ(Vector3D(3, 0, 4).norm(), 5);
}

TEST(UnitVector3D, NormalisesAndRefusesNearZeroVectors)
{
    EXPECT_EQ(UnitVector3D(3, 0, 4), UnitVector3D(0.6, 0, 0.8));
    EXPECT_DOUBLE_EQ(UnitVector3D(3, 0, 4).x(), 0.6);
    EXPECT_EQ(Vector3D(0, 0, 7).unitVector(), UnitVector3D(0, 0, 1));
    // A vector of length 5e-9 already counts as zero and is refused with std::domain_error, as is
    // the default zero vector through unitVector.
    EXPECT_EQ(thrownText<std::domain_error>([] { UnitVector3D(0, 0, 5e-9); }), "UnitVector3D : Division by zero. ");
    EXPECT_THROW(Vector3D().unitVector(), std::domain_error);
}

TEST(Line3D, FootOfPerpendicular)
{
    // The direction (0,0,2) normalises to the unit z axis, so line parameters are distances along
    // it.
    const Line3D line(Point3D(1, 0, 0), UnitVector3D(0, 0, 2));
    // For the point (5,5,3), the projection onto the axis through (1,0,0) lies at parameter 3,
    // giving the foot (1,0,3).
    EXPECT_DOUBLE_EQ(lineParameter(Point3D(5, 5, 3), line), 3);
    EXPECT_EQ(closestPointOnLine(Point3D(5, 5, 3), line), Point3D(1, 0, 3));
    EXPECT_EQ(line.pointAt(-2), Point3D(1, 0, -2));
}

TEST(Intersections, LineWithBox)
{
    const Interval3D box(Point3D(-1, -1, -1), Point3D(1, 1, 1));
    const struct {
        Point3D origin;
        UnitVector3D direction;
        bool hits;
        double entry, exit;
    } cases[] = {
        {Point3D(0, 0, -10), UnitVector3D(0, 0, 1), true, 9, 11},
        {Point3D(0, 0, 10), UnitVector3D(0, 0, 1), true, -11, -9},  // the whole line, not a ray
        {Point3D(5, 0, 0), UnitVector3D(0, 0, 1), false, 0, 0},
        {Point3D(-2, 1, 0), UnitVector3D(1, 0, 0), true, 1, 3},     // grazes an edge
        {Point3D(-2, -2, -2), UnitVector3D(1, 1, 1), true, std::sqrt(3.0), 3 * std::sqrt(3.0)},
        {Point3D(0, 2, 0), UnitVector3D(1, -1, 0), true, 1 * std::sqrt(2.0), std::sqrt(2.0) * 1},  // touches a corner edge
    };
    // A line starting above the box still hits it, with both parameters negative, because the
    // whole line is intersected rather than a ray. The diagonal case enters at (-1,-1,-1) after
    // sqrt(3) and leaves at (1,1,1) after 3·sqrt(3). The corner case reaches (1,1,0) after
    // sqrt(2), so its entry and exit coincide.
    for (const auto& c : cases) {
        const auto hit = intersectLineWithBox(Line3D(c.origin, c.direction), box);
        // ASSERT ends the test at the first wrong hit-or-miss, so the optional is never
        // dereferenced when it is empty.
        ASSERT_EQ(static_cast<bool>(hit), c.hits) << c.origin;
        if (hit) {
            EXPECT_NEAR(hit->first, c.entry, 1e-12) << c.origin;
            EXPECT_NEAR(hit->second, c.exit, 1e-12) << c.origin;
        }
    }
}

TEST(Intersections, LineWithPlane)
{
    const Plane3D plane(Point3D(0, 0, 5), UnitVector3D(0, 0, 1));
    // A line parallel to the plane gives an empty result. Otherwise the result is the line
    // parameter of the crossing, which is negative when the crossing lies behind the origin along
    // the direction.
    EXPECT_FALSE(intersectLineWithPlane(Line3D(Point3D(0, 0, 0), UnitVector3D(1, 0, 0)), plane));
    EXPECT_DOUBLE_EQ(*intersectLineWithPlane(Line3D(Point3D(0, 0, 0), UnitVector3D(0, 0, 1)), plane), 5);
    EXPECT_DOUBLE_EQ(*intersectLineWithPlane(Line3D(Point3D(0, 0, 0), UnitVector3D(0, 0, -1)), plane), -5);
}

TEST(Cylinder, MembershipCoordinatesAndBoundingBox)
{
    // The cylinder runs along z from parameter 0 to 10 with radius 2, so its bounding box is
    // (-2,-2,0) to (2,2,10).
    const Cylinder cylinder(Line3D(Point3D(0, 0, 0), UnitVector3D(0, 0, 1)), Interval1D(0, 10), 2);
    // cylinderCoordinates returns (radial distance, axial parameter) and is non-empty for a point
    // exactly on the rim, so the boundary counts as inside. A point 1e-12 below the base is
    // already outside.
    const auto onRim = cylinder.cylinderCoordinates(Point3D(2, 0, 10));
    ASSERT_TRUE(onRim);
    EXPECT_DOUBLE_EQ(onRim->first, 2);
    EXPECT_DOUBLE_EQ(onRim->second, 10);
    EXPECT_TRUE(cylinder.isInside(Point3D(0, 0, 0)));
    EXPECT_FALSE(cylinder.isInside(Point3D(2.0001, 0, 5)));
    EXPECT_FALSE(cylinder.isInside(Point3D(0, 0, 10.0001)));
    EXPECT_FALSE(cylinder.cylinderCoordinates(Point3D(0, 0, -1e-12)));

    const Interval3D box = cylinder.boundingBox();
    EXPECT_EQ(box.min(), Point3D(-2, -2, 0));
    EXPECT_EQ(box.max(), Point3D(2, 2, 10));

    // A tilted axis: the end discs widen the box by radius * sin(angle to each axis).
    const Cylinder tilted(Line3D(Point3D(0, 0, 0), UnitVector3D(1, 0, 1)), Interval1D(0, std::sqrt(2.0)), 1);
    const Interval3D tiltedBox = tilted.boundingBox();
    // The axis runs along (1,0,1)/sqrt2 from (0,0,0) to (1,0,1). Each end disc reaches radius·sin
    // 45° = sqrt(0.5) further in x and z, and the full radius 1 in y, which is perpendicular to
    // the axis.
    const double s = std::sqrt(0.5);
    EXPECT_EQ(tiltedBox.min(), Point3D(-s, -1, -s));
    EXPECT_EQ(tiltedBox.max(), Point3D(1 + s, 1, 1 + s));
}

TEST(CylinderDeathTest, RadiusMustBePositive)
{
    // A zero radius fails the constructor's precondition, and the regex escapes the dot in 0.0.
    EXPECT_CONTRACT_DEATH(Cylinder(Line3D(Point3D(0, 0, 0), UnitVector3D(0, 0, 1)), Interval1D(0, 1), 0.0),
        "Require:  radius > 0\\.0");
}
