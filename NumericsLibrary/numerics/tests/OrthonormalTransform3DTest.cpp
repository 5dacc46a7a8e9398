/*
 * Tests OrthonormalTransform3D, a rotation about coordinate axis ±1, ±2 or ±3 by an angle in
 * degrees, applied after moving a centre to the origin (x -> R(x - c)). The tests cover products,
 * compose, inverse, translation, and the origin-centred RotationalTransform3D and
 * RotationalTransform2D. Degrees are converted with pi = 3.141592654, and quarter turns come out
 * exact. In a product the left operand is applied first.
 */
#include "numerics/transforms/OrthonormalTransform3D.h"
#include "numerics/transforms/RotationalTransforms.h"

#include "ExceptionText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

using numerics_test::thrownText;
using numerics::OrthonormalTransform3D;
using numerics::Point3D;
using numerics::RotationalTransform2D;
using numerics::RotationalTransform3D;
using numerics::TransformMatrix;
using numerics::UnitVector3D;
using numerics::Vector3D;

const Point3D kOrigin(0, 0, 0);

// Each coordinate is compared with exact double equality, so a leftover such as -2.05e-10 fails.
void expectExactly(const Point3D& actual, const Point3D& expected)
{
    EXPECT_EQ(actual.x(), expected.x());
    EXPECT_EQ(actual.y(), expected.y());
    EXPECT_EQ(actual.z(), expected.z());
}

// The rotation turns the frame: about x by 90, (y, z) = (2, 3) goes to (3, -2). About z by -90, x'
// = 2 × sin(-90) = -2 and y' = -1 × sin(-90) = 1.
TEST(OrthonormalTransform3D, QuarterTurnsAreExact)
{
    // With the ten-digit pi, cos 90 degrees is about -2.05e-10 and must come out as 0.
    const OrthonormalTransform3D aboutX(1, 90.0, kOrigin);
    expectExactly(aboutX.transformPoint(Point3D(1, 2, 3)), Point3D(1, 3, -2));
    const OrthonormalTransform3D aboutY(2, 90.0, kOrigin);
    expectExactly(aboutY.transformPoint(Point3D(1, 2, 3)), Point3D(-3, 2, 1));
    const OrthonormalTransform3D aboutZ(3, -90.0, kOrigin);
    expectExactly(aboutZ.transformPoint(Point3D(1, 2, 3)), Point3D(-2, 1, 3));
}

// Rotating (1,0,0) about z by 30 gives (cos 30, -sin 30) in the ten-digit conversion.
TEST(OrthonormalTransform3D, AnglesConvertWithTenDigitPi)
{
    const double tenDigit = 30.0 * (3.141592654 / 180.0);
    const double fullPi = 30.0 * (M_PI / 180.0);
    const Point3D p = OrthonormalTransform3D(3, 30.0, kOrigin).transformPoint(Point3D(1, 0, 0));
    EXPECT_NEAR(p.x(), std::cos(tenDigit), 1e-15);
    EXPECT_NEAR(p.y(), -std::sin(tenDigit), 1e-15);
    // The two values of pi move the result by about 3e-11; the transform must follow the first.
    EXPECT_GT(std::fabs(p.y() + std::sin(fullPi)), 1e-11);
}

// A negative axis is the positive one with the angle negated. Axes 0 and ±4 are refused, and the
// two classes' messages differ by a trailing blank.
TEST(OrthonormalTransform3D, NegativeAxisNegatesTheAngle)
{
    EXPECT_EQ(static_cast<const TransformMatrix&>(OrthonormalTransform3D(-2, 30.0, kOrigin)),
              static_cast<const TransformMatrix&>(OrthonormalTransform3D(2, -30.0, kOrigin)));
    for (int axis : {0, 4, -4}) {
        EXPECT_EQ(thrownText<std::domain_error>([&] { OrthonormalTransform3D(axis, 10.0, kOrigin); }), "Illegal rotational axis");
        EXPECT_EQ(thrownText<std::domain_error>([&] { RotationalTransform3D(axis, 10.0); }), "Illegal rotational axis ");
    }
}

// (11,-20,5) minus the centre is (1,0,0), and a 90-degree turn about z sends that to (0,-1,0).
TEST(OrthonormalTransform3D, CentreGoesToTheOriginAndBack)
{
    const Point3D centre(10, -20, 5);
    const OrthonormalTransform3D t(3, 90.0, centre);
    expectExactly(t.transformPoint(centre), kOrigin);
    EXPECT_EQ(t.inverse().transformPoint(kOrigin), centre);
    // x -> R (x - c)
    EXPECT_EQ(t.transformPoint(Point3D(11, -20, 5)), Point3D(0, -1, 0));
}

// Here a * b must equal applying a and then b, and the two orders give different points.
TEST(OrthonormalTransform3D, ProductAppliesTheLeftOperandFirst)
{
    const OrthonormalTransform3D a(1, 30.0, Point3D(1, 2, 3));
    const OrthonormalTransform3D b(2, -75.0, Point3D(-4, 0, 9));
    const Point3D p(3.5, -1.25, 8);

    const Point3D viaProduct = (a * b).transformPoint(p);
    const Point3D stepByStep = b.transformPoint(a.transformPoint(p));
    EXPECT_EQ(viaProduct, stepByStep);
    EXPECT_NE(viaProduct, a.transformPoint(b.transformPoint(p)));  // the order matters here

    // compose(b) must leave the same matrix as a * b.
    OrthonormalTransform3D composed = a;
    composed.compose(b);
    EXPECT_EQ(static_cast<const TransformMatrix&>(composed), static_cast<const TransformMatrix&>(a * b));
}

// With centres 2000 and -200 along z, the composed translation rounds, hence the 1e-9 tolerance on
// points.
TEST(OrthonormalTransform3D, InverseOfAChainRestoresPointsAndDirections)
{
    const OrthonormalTransform3D chain =
        OrthonormalTransform3D(2, 17.0, Point3D(0, 0, 2000)) * OrthonormalTransform3D(1, -4.0, Point3D(0, 0, -200));
    const Point3D p(12, -40, 300);
    const Point3D back = chain.inverse().transformPoint(chain.transformPoint(p));
    EXPECT_NEAR(back.x(), p.x(), 1e-9);
    EXPECT_NEAR(back.y(), p.y(), 1e-9);
    EXPECT_NEAR(back.z(), p.z(), 1e-9);

    const UnitVector3D u(1, 2, 2);
    EXPECT_EQ(chain.inverse().transformDirection(chain.transformDirection(u)), u);
    // Directions see no translation.
    EXPECT_EQ(OrthonormalTransform3D(1, 0.0, Point3D(5, 6, 7)).transform(Vector3D(1, 0, 0)), Vector3D(1, 0, 0));
}

// A rotation given with a new centre maps that centre to the origin. After translate((1,2,3),
// true) the origin maps to (1,2,3). Then translateOrigin((0,0,3), true) brings that image to
// (1,2,0).
TEST(OrthonormalTransform3D, FromMatrixAndCentre)
{
    const OrthonormalTransform3D rotation(3, 90.0, kOrigin);
    const OrthonormalTransform3D t(rotation, Point3D(1, 0, 0));
    expectExactly(t.transformPoint(Point3D(1, 0, 0)), kOrigin);

    OrthonormalTransform3D shifted(rotation, kOrigin);
    shifted.translate(Point3D(1, 2, 3), true);
    EXPECT_EQ(shifted.transformPoint(kOrigin), Point3D(1, 2, 3));
    shifted.translateOrigin(Point3D(0, 0, 3), true);
    EXPECT_EQ(shifted.transformPoint(kOrigin), Point3D(1, 2, 0));
}

// About z by 90, (1,0,0) becomes (0,-1,0), and about x by 90 that becomes (0,0,1). In 2D, two
// quarter turns send (1,0) exactly to (-1,0).
TEST(RotationalTransforms, RotateAboutTheOriginAndComposeLeftFirst)
{
    const RotationalTransform3D a(3, 90.0);
    const RotationalTransform3D b(1, 90.0);
    EXPECT_EQ((a * b).transform(Vector3D(1, 0, 0)), b.transform(a.transform(Vector3D(1, 0, 0))));
    EXPECT_EQ((a * b).transform(Vector3D(1, 0, 0)), Vector3D(0, 0, 1));
    EXPECT_EQ((a * a.inverse()).transform(Vector3D(1, 2, 3)), Vector3D(1, 2, 3));

    const RotationalTransform2D r(90.0);
    const numerics::Vector2D d = (r * r).transform(numerics::Vector2D(1, 0));
    EXPECT_EQ(d.x(), -1.0);
    EXPECT_EQ(d.y(), 0.0);
    const numerics::Vector2D back = (r * r.inverse()).transform(numerics::Vector2D(1, 0));
    EXPECT_EQ(back.x(), 1.0);
}

}  // namespace
