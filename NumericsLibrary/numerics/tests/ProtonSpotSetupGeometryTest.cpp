/*
 * Tests cover the beam setup geometry, which maps patient coordinates to a gantry system centred
 * on the isocentre through two angles and a patient position code. They also cover the proton spot
 * geometry built on it. That geometry places each spot's axis from two focus distances and a spot
 * position in the isocentre plane, and it places a subspot offset and tilted from that axis. Spot
 * objects are mutable, so their axes and transforms reflect the latest setSpotPosition,
 * setSpotOriginOffset and setSubSpot calls. Helpers compare points and directions component by
 * component, and transforms by their full matrices.
 */
#include "numerics/transforms/ProtonSpotSetupGeometry.h"
#include "numerics/transforms/RtBeamSetupGeometry.h"

#include "ExceptionText.h"
#include "diagnostics/tests/ContractDeath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace {

using numerics::Line3D;
using numerics::OrthonormalTransform3D;
using numerics::Point2D;
using numerics::Point3D;
using numerics::ProtonSpotSetupGeometry;
using numerics::RtBeamSetupGeometry;
using numerics::TransformMatrix;
using numerics::UnitVector3D;
using numerics_test::thrownText;

using Machine = ProtonSpotSetupGeometry::ProtonMachineGeometry;

// Compares each coordinate within an absolute tolerance, by default 1e-9, and prints both points
// on failure.
void expectNear(const Point3D& actual, const Point3D& expected, double tolerance = 1e-9)
{
    EXPECT_NEAR(actual.x(), expected.x(), tolerance) << actual << " vs " << expected;
    EXPECT_NEAR(actual.y(), expected.y(), tolerance) << actual << " vs " << expected;
    EXPECT_NEAR(actual.z(), expected.z(), tolerance) << actual << " vs " << expected;
}

void expectNear(const UnitVector3D& actual, const UnitVector3D& expected)
{
    // Directions go through the point comparison, so each component gets the same default
    // tolerance.
    expectNear(Point3D(actual.x(), actual.y(), actual.z()), Point3D(expected.x(), expected.y(), expected.z()));
}

void expectSameMatrix(const OrthonormalTransform3D& a, const OrthonormalTransform3D& b)
{
    // Uses TransformMatrix's own equality, so two transforms built by different routes must agree
    // element by element.
    EXPECT_EQ(static_cast<const TransformMatrix&>(a), static_cast<const TransformMatrix&>(b));
}

// Where a line crosses the plane z = 0.
Point3D crossingOfIsocentrePlane(const Line3D& line) { return line.pointAt(-line.origin().z() / line.direction().z()); }

TEST(RtBeamSetupGeometry, IsocentreBecomesTheGantryOrigin)
{
    // With both angles 0 and code 0, the patient-to-gantry transform is a pure shift by minus the
    // isocentre, so (10,20,40) becomes (0,0,10).
    const RtBeamSetupGeometry beam(0.0, 0.0, 0, Point3D(10, 20, 30));
    expectNear(beam.patientToGantryTransform().transformPoint(Point3D(10, 20, 30)), Point3D(0, 0, 0));
    expectNear(beam.patientToGantryTransform().transformPoint(Point3D(10, 20, 40)), Point3D(0, 0, 10));
    expectNear(beam.gantryToPatientTransform().transformPoint(Point3D(0, 0, 10)), Point3D(10, 20, 40));
}

TEST(RtBeamSetupGeometry, PatientPositionCodes)
{
    const Point3D p(1, 2, 3);
    // These are the expected images of (1,2,3) for codes 0 to 7. Codes 0 to 3 keep y and turn x
    // and z about the y axis, while codes 4 to 7 also negate y.
    const Point3D expected[] = {{1, 2, 3},   {-1, 2, -3}, {3, 2, -1},   {-3, 2, 1},
                                {-1, -2, 3}, {1, -2, -3}, {-3, -2, -1}, {3, -2, 1}};
    for (int code = 0; code < 8; ++code) {
        SCOPED_TRACE(code);
        const RtBeamSetupGeometry beam(0.0, 0.0, code, Point3D(0, 0, 0));
        expectNear(beam.patientToGantryTransform().transformPoint(p), expected[code]);
    }
    // Codes outside 0 to 7 throw std::runtime_error rather than failing a contract.
    for (int code : {-1, 8}) {
        EXPECT_EQ(thrownText<std::runtime_error>([&] { RtBeamSetupGeometry(0.0, 0.0, code, Point3D(0, 0, 0)); }),
                  "numerics::RtBeamSetupGeometry - Illegal patient position.");
    }
}

TEST(RtBeamSetupGeometry, CouchTurnsAboutTheIsocentreBeforeTheGantry)
{
    const Point3D iso(10, 20, 30);
    const RtBeamSetupGeometry beam(90.0, 90.0, 0, iso);
    const OrthonormalTransform3D& toGantry = beam.patientToGantryTransform();
    // With both angles at 90°, the isocentre stays at the origin. A step of +1 in x from it lands
    // on gantry +y, and a step of +1 in z lands on gantry -x.
    expectNear(toGantry.transformPoint(iso), Point3D(0, 0, 0));
    expectNear(toGantry.transformPoint(Point3D(11, 20, 30)), Point3D(0, 1, 0));
    expectNear(toGantry.transformPoint(Point3D(10, 20, 31)), Point3D(-1, 0, 0));
    EXPECT_EQ(beam.gantryAngle(), 90.0);
    EXPECT_EQ(beam.isocenter(), iso);
}

TEST(ProtonSpotSetupGeometry, SpotAxisStartsAtTheNearerFocusPlaneAndHitsTheSpotPosition)
{
    struct Case {
        double fX;
        double fY;
        Point3D axisOrigin;
    };
    // fX > fY and fX <= fY take different deflection orders.
    const Case cases[] = {
        {2000, 1800, Point3D(5, 0, 1800)},
        {1800, 2000, Point3D(0, 3, 1800)},
        {2000, 2000, Point3D(0, 0, 2000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fX " << c.fX << ", fY " << c.fY);
        ProtonSpotSetupGeometry spot(0.0, 0.0, 0, Point3D(0, 0, 0), Machine(c.fX, c.fY));
        spot.setSpotPosition(Point2D(50, 30));
        const Line3D& axis = spot.spotAxisInGantrySystem();
        // The axis starts on the nearer focus plane, z = min(fX, fY). For fX=2000 and fY=1800, the
        // x deflection made at z=2000 has moved the axis by 50·(2000−1800)/2000 = 5 by z=1800,
        // while the y deflection starts there, so y=0. Swapping the foci gives y = 30·200/2000 =
        // 3, and equal foci give (0,0,2000).
        expectNear(axis.origin(), c.axisOrigin);
        // The axis points from the focus toward the isocentre, down in gantry z.
        EXPECT_LT(axis.direction().z(), 0.0);
        // The deflection angles go to degrees with the full value of pi and back with the
        // ten-digit one: about 1.3e-10 relative, some 7e-9 mm at the isocentre.
        expectNear(crossingOfIsocentrePlane(axis), Point3D(50, 30, 0), 1e-8);
        // The spot system's origin and z axis are the axis.
        expectNear(spot.gantryToSpotTransform().transformPoint(axis.pointAt(7.0)), Point3D(0, 0, 7));
    }
}

TEST(ProtonSpotSetupGeometry, CentralSpotRunsDownTheBeamAxis)
{
    const ProtonSpotSetupGeometry spot(0.0, 0.0, 0, Point3D(0, 0, 0), Machine(2000, 1800));
    // Without setSpotPosition the spot sits at the isocentre, so the axis starts on the nearer
    // focus plane at z = 1800 and points straight down.
    expectNear(spot.spotAxisInGantrySystem().origin(), Point3D(0, 0, 1800));
    expectNear(spot.spotAxisInGantrySystem().direction(), UnitVector3D(0, 0, -1));
    // The isocentre lies 1800 down the axis from the spot origin, so in the spot system it is at z
    // = 1800.
    expectNear(spot.gantryToSpotTransform().transformPoint(Point3D(0, 0, 0)), Point3D(0, 0, 1800));
    // The half turn is about x: the spot's x axis is the gantry's, its y axis points the other way.
    expectNear(spot.gantryToSpotTransform().transformPoint(Point3D(1, 2, 0)), Point3D(1, -2, 1800));
}

TEST(ProtonSpotSetupGeometry, OriginOffsetMovesAlongTheAxisTowardsThePatient)
{
    // A spot origin offset of 100 moves the axis origin 100 along the axis toward the patient and
    // keeps its direction.
    ProtonSpotSetupGeometry spot(30.0, 10.0, 0, Point3D(5, -5, 12), Machine(2000, 1800));
    spot.setSpotPosition(Point2D(-40, 25));
    const Line3D before = spot.spotAxisInPatientSystem();
    spot.setSpotOriginOffset(100.0);
    EXPECT_EQ(spot.spotOriginOffset(), 100.0);
    expectNear(spot.spotAxisInPatientSystem().origin(), before.pointAt(100.0));
    expectNear(spot.spotAxisInPatientSystem().direction(), before.direction());
}

TEST(ProtonSpotSetupGeometry, PatientAxisIsTheGantryAxisCarriedIntoThePatient)
{
    ProtonSpotSetupGeometry spot(45.0, -20.0, 0, Point3D(1, 2, 3), Machine(1900, 2100));
    spot.setSpotPosition(Point2D(12, -33));
    const OrthonormalTransform3D& toPatient = spot.gantryToPatientTransform();
    // The patient-system axis must equal the gantry-system axis carried by gantryToPatient, both
    // origin and direction. spotToPatient and patientToSpot must also undo each other.
    expectNear(spot.spotAxisInPatientSystem().origin(), toPatient.transformPoint(spot.spotAxisInGantrySystem().origin()));
    expectNear(spot.spotAxisInPatientSystem().direction(),
               toPatient.transformDirection(spot.spotAxisInGantrySystem().direction()));
    const Point3D p(4, -8, 15);
    expectNear(spot.spotToPatientTransform().transformPoint(spot.patientToSpotTransform().transformPoint(p)), p);
}

TEST(ProtonSpotSetupGeometry, LineThroughAPointOnTheSpotAxisIsThatAxis)
{
    // Both focus orders are checked, since they take different deflection orders.
    for (const Machine machine : {Machine(2000, 1800), Machine(1800, 2000)}) {
        SCOPED_TRACE(machine.m_XFocusToISocenter);
        ProtonSpotSetupGeometry spot(60.0, 15.0, 0, Point3D(3, 4, 5), machine);
        spot.setSpotPosition(Point2D(50, 30));
        const Line3D& axis = spot.spotAxisInPatientSystem();
        // Given a point at parameter 1234.5 along the spot axis, the method must recover the same
        // line and return 1234.5 as the distance from the axis origin.
        const auto lineAndDistance = spot.getSpotLineAndDistanceFromLastFocus(axis.pointAt(1234.5));
        expectNear(lineAndDistance.first.origin(), axis.origin(), 1e-8);
        expectNear(lineAndDistance.first.direction(), axis.direction());
        EXPECT_NEAR(lineAndDistance.second, 1234.5, 1e-8);
    }
}

TEST(ProtonSpotSetupGeometryDeathTest, PointAboveAFocusPlaneIsAContractViolation)
{
    const ProtonSpotSetupGeometry spot(0.0, 0.0, 0, Point3D(0, 0, 0), Machine(2000, 1800));
    // A point at z = 1900 lies above the y focus plane at 1800, so the checked difference 1800 −
    // 1900 is negative and the contract fails.
    EXPECT_CONTRACT_DEATH(spot.getSpotLineAndDistanceFromLastFocus(Point3D(0, 0, 1900)),
        "Check:  m_MachineGeometry\\.m_YFocusToISocenter - pointInGantrySystem\\.z\\(\\) > 0\\.");
}

TEST(ProtonSpotSetupGeometry, NeutralSubspotIsTheSpot)
{
    ProtonSpotSetupGeometry spot(30.0, 0.0, 0, Point3D(0, 0, 0), Machine(2000, 1800));
    spot.setSpotPosition(Point2D(20, -10));
    // A zero offset and zero tilts make the subspot coincide with the spot, so spot-to-subspot
    // equals a zero-degree turn, the identity.
    spot.setSubSpot(Point3D(0, 0, 0), 0.0, 0.0);
    expectSameMatrix(spot.gantryToSubSpotTransform(), spot.gantryToSpotTransform());
    expectSameMatrix(spot.subSpotToPatientTransform(), spot.spotToPatientTransform());
    expectSameMatrix(spot.spotToSubSpotTransform(), OrthonormalTransform3D(1, 0.0, Point3D(0, 0, 0)));
    expectNear(spot.subSpotAxisInPatientSystem().origin(), spot.spotAxisInPatientSystem().origin());
    expectNear(spot.subSpotAxisInGantrySystem().direction(), spot.spotAxisInGantrySystem().direction());
}

TEST(ProtonSpotSetupGeometry, SubspotOffsetAndTilt)
{
    ProtonSpotSetupGeometry spot(30.0, 0.0, 0, Point3D(0, 0, 0), Machine(2000, 1800));
    spot.setSpotPosition(Point2D(20, -10));

    // A unit x offset moves the subspot origin to the spot system's (1,0,0) in patient coordinates
    // without tilting the axis. The inverse maps the subspot point (0,0,5) to (1,0,5) in the spot
    // system.
    spot.setSubSpot(Point3D(1, 0, 0), 0.0, 0.0);
    const Point3D spotXAxisEnd = spot.spotToPatientTransform().transformPoint(Point3D(1, 0, 0));
    expectNear(spot.subSpotAxisInPatientSystem().origin(), spotXAxisEnd);
    expectNear(spot.subSpotAxisInPatientSystem().direction(), spot.spotAxisInPatientSystem().direction());
    expectNear(spot.spotToSubSpotTransform().inverse().transformPoint(Point3D(0, 0, 5)), Point3D(1, 0, 5));

    spot.setSubSpot(Point3D(0, 0, 0), 5.0, 0.0);
    // A single 5° tilt makes the dot product of the two axis directions equal cos 5°.
    const double cosine = spot.subSpotAxisInGantrySystem().direction().dot(spot.spotAxisInGantrySystem().direction());
    EXPECT_NEAR(cosine, std::cos(5.0 * 3.141592654 / 180.0), 1e-12);
}

TEST(ProtonSpotSetupGeometry, SubspotTiltsAboutXFirstThenAboutY)
{
    // The spot-to-subspot rotation is Ry(by) Rx(bx), so the subspot's z axis, seen from the
    // spot system, is (sin by, -sin bx cos by, cos bx cos by); the other order would give
    // (cos bx sin by, -sin bx, cos bx cos by). Its origin is the offset whatever the tilt.
    struct Case {
        double bx;
        double by;
        Point3D offset;
    };
    // The cases cover each tilt alone, both tilts together, and a negative tilt with an offset.
    // Only the combined cases tell the two rotation orders apart.
    const Case cases[] = {{30.0, 0.0, {0, 0, 0}}, {0.0, 40.0, {0, 0, 0}}, {30.0, 40.0, {1, 2, 3}}, {-20.0, 15.0, {-4, 0, 2}}};
    const double toRadians = 3.141592654 / 180.0;
    ProtonSpotSetupGeometry spot(30.0, 10.0, 0, Point3D(1, 2, 3), Machine(2000, 1800));
    spot.setSpotPosition(Point2D(20, -10));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bx " << c.bx << ", by " << c.by);
        spot.setSubSpot(c.offset, c.bx, c.by);
        const double sx = std::sin(c.bx * toRadians);
        const double cx = std::cos(c.bx * toRadians);
        const double sy = std::sin(c.by * toRadians);
        const double cy = std::cos(c.by * toRadians);
        // This is the expected subspot z axis in spot coordinates, from the formula above.
        const UnitVector3D zInSpot(sy, -sx * cy, cx * cy);
        const OrthonormalTransform3D subSpotToSpot = spot.spotToSubSpotTransform().inverse();
        expectNear(subSpotToSpot.transformDirection(UnitVector3D(0, 0, 1)), zInSpot);
        // The offset point is the subspot origin, so it maps to (0,0,0) whatever the tilt.
        expectNear(spot.spotToSubSpotTransform().transformPoint(c.offset), Point3D(0, 0, 0));
        // The same direction carried into the gantry system must match the subspot axis there.
        expectNear(spot.subSpotAxisInGantrySystem().direction(), spot.spotToGantryTransform().transformDirection(zInSpot));
        expectNear(spot.subSpotAxisInPatientSystem().origin(), spot.spotToPatientTransform().transformPoint(c.offset));
    }
}

TEST(ProtonSpotSetupGeometry, BuiltFromABeamEqualsBuiltFromItsParameters)
{
    const Point3D iso(7, 8, 9);
    // The same angles, position code 3, isocentre and foci go in both ways. The full
    // patient-to-subspot matrices are compared because they chain every step, and the stored
    // machine geometry and position code are checked too.
    ProtonSpotSetupGeometry fromParameters(120.0, 5.0, 3, iso, Machine(2100, 1950));
    ProtonSpotSetupGeometry fromBeam(RtBeamSetupGeometry(120.0, 5.0, 3, iso), Machine(2100, 1950));
    fromParameters.setSpotPosition(Point2D(3, 4));
    fromBeam.setSpotPosition(Point2D(3, 4));
    expectSameMatrix(fromParameters.patientToSubSpotTransform(), fromBeam.patientToSubSpotTransform());
    EXPECT_EQ(fromBeam.machineGeometry().m_YFocusToISocenter, 1950.0);
    EXPECT_EQ(fromBeam.patientPosition(), 3);
}

}  // namespace
