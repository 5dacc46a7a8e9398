/*
 * Tests cover the perspective projection transform, its composition with rotations and
 * translations, single-axis mirroring, and a 2D rotation about a centre. Projected points are
 * compared component by component within 1e-12 through expectPoint. Matrices are compared after a
 * cast to TransformMatrix, so only the matrix part counts. Messages of thrown exceptions are
 * matched word for word.
 */
#include "numerics/transforms/MirroringTransform.h"
#include "numerics/transforms/OrthonormalTransform2D.h"
#include "numerics/transforms/ProjectionTransform.h"

#include "ExceptionText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

using numerics_test::thrownText;
using numerics::MirroringTransform;
using numerics::OrthonormalTransform2D;
using numerics::OrthonormalTransform3D;
using numerics::Point2D;
using numerics::Point3D;
using numerics::ProjectionTransform;
using numerics::TransformMatrix;

void expectPoint(const Point2D& actual, double x, double y)
{
    EXPECT_NEAR(actual.x(), x, 1e-12);
    EXPECT_NEAR(actual.y(), y, 1e-12);
}

TEST(ProjectionTransform, PerspectiveImageShiftedByTheCentre)
{
    const ProjectionTransform centred(100.0, Point2D(0, 0));
    // With distance 100, the point (10,20,200) scales by 100/200 to (5,10). A centre of (1,1) is
    // subtracted from the image, giving (4,9).
    expectPoint(centred.project(Point3D(10, 20, 200)), 5, 10);
    const ProjectionTransform shifted(100.0, Point2D(1, 1));
    expectPoint(shifted.project(Point3D(10, 20, 200)), 4, 9);

    // Points on or behind the projection plane, at z = 0 or negative z, are refused with the same
    // message.
    for (double z : {0.0, -50.0}) {
        EXPECT_EQ(thrownText<std::domain_error>([&] { centred.project(Point3D(1, 1, z)); }), "Projection point not valid. ");
    }
}

TEST(ProjectionTransform, DistanceZeroIsParallelAndHugeDistanceIsRefused)
{
    // Distance 0 gives the identity matrix, a parallel projection. A NaN distance is not rejected
    // and shows up in matrix entry (4,3), while 2e9 is treated as infinite and refused.
    EXPECT_EQ(static_cast<const TransformMatrix&>(ProjectionTransform(0.0, Point2D(0, 0))), TransformMatrix());
    EXPECT_TRUE(std::isnan(ProjectionTransform(std::nan(""), Point2D(0, 0))(4, 3)));
    EXPECT_EQ(thrownText<std::domain_error>([] { ProjectionTransform(2e9, Point2D(0, 0)); }),
              "Projection distance cannot be infinity. ");
}

TEST(ProjectionTransform, ProductsApplyTheLeftOperandFirst)
{
    const ProjectionTransform projection(100.0, Point2D(0, 0));
    const OrthonormalTransform3D turn(3, 90.0, Point3D(0, 0, 0));  // (x, y) -> (y, -x)
    // turn * projection rotates first: (10,20) turns to (20,-10), which then projects by 100/200
    // to (10,-5).
    expectPoint((turn * projection).project(Point3D(10, 20, 200)), 10, -5);
    // Every product form is the matrix (right operand) x (left operand).
    TransformMatrix projectionThenTurn = turn;
    projectionThenTurn *= projection;
    EXPECT_EQ(static_cast<const TransformMatrix&>(projection * turn), projectionThenTurn);
    const ProjectionTransform shifted(50.0, Point2D(2, -3));
    TransformMatrix shiftedAfter = shifted;
    shiftedAfter *= projection;
    EXPECT_EQ(static_cast<const TransformMatrix&>(projection * shifted), shiftedAfter);
    // translate appends the shift on the right: the point moves before it is projected.
    ProjectionTransform translated(100.0, Point2D(0, 0));
    // The +100 shift in z is applied before projecting, so (10,20,100) is projected as if it were
    // at z = 200, giving (5,10).
    translated.translate(Point3D(0, 0, 100));
    expectPoint(translated.project(Point3D(10, 20, 100)), 5, 10);
}

TEST(MirroringTransform, MirrorsOneAxisOrNone)
{
    // A negative argument still mirrors the axis of its absolute value, so -2 mirrors y. An
    // argument such as 7 gives the identity.
    EXPECT_EQ(MirroringTransform(-2).transform(Point3D(1, 2, 3)), Point3D(1, -2, 3));
    EXPECT_EQ(MirroringTransform(3).transform(Point3D(1, 2, 3)), Point3D(1, 2, -3));
    EXPECT_EQ(static_cast<const TransformMatrix&>(MirroringTransform(7)), TransformMatrix());

    MirroringTransform both(1);
    // compose adds the second mirror, so both x and y are negated.
    both.compose(MirroringTransform(2));
    EXPECT_EQ(both.transform(Point3D(1, 2, 3)), Point3D(-1, -2, 3));
}

TEST(OrthonormalTransform2D, RotatesAboutItsCentreWithoutDivision)
{
    // A 90° turn about (1,0) keeps the centre fixed and maps (2,0) to (0,-1). The output-parameter
    // overload must give exactly the same values, since they are checked with EXPECT_EQ.
    const OrthonormalTransform2D t(90.0, Point2D(1, 0));
    expectPoint(t.transform(Point2D(1, 0)), 0, 0);
    expectPoint(t.transform(Point2D(2, 0)), 0, -1);
    double x = 0;
    double y = 0;
    t.transform(2.0, 0.0, x, y);
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, -1.0);

    // The inverse maps (0,-1) back to (2,0), and the product with the inverse leaves (3,4)
    // unchanged.
    expectPoint(t.inverse().transform(Point2D(0, -1)), 2, 0);
    expectPoint((t * t.inverse()).transform(Point2D(3, 4)), 3, 4);
}

}  // namespace
