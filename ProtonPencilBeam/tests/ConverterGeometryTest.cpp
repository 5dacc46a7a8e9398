// The converter's grids, points and setup geometries: messages in the DICOM patient system,
// model objects in the IEC patient system.
#include "ProtonPencilBeam/ProtonPencilBeamConverter.h"
#include "ValidRequests.h"

#include <gtest/gtest.h>

namespace {

using numerics::Index3D;
using numerics::Point3D;
using numerics::Shape3D;

// One converter serves every test; being const, it allows only const method calls, so no test can
// leave state behind for another.
const ProtonPencilBeamConverter converter;

// Builds a DICOM grid message with a different spacing on each axis (2.0 gives 2.0, 3.0, 4.0) and
// a stride of 7 everywhere, values that no converted result should echo.
contract::UniformPointGrid gridMessage(Point3D first, double spacingX, Shape3D size)
{
    contract::UniformPointGrid grid;
    setTriplet(grid.mutable_firstpoint(), first.x(), first.y(), first.z());
    // Only X is the model's spacing; Y and Z and the stride must not matter.
    setTriplet(grid.mutable_gridspacing(), spacingX, spacingX + 1.0, spacingX + 2.0);
    setTriplet(grid.mutable_gridsize(), static_cast<std::int32_t>(size[0]), static_cast<std::int32_t>(size[1]),
               static_cast<std::int32_t>(size[2]));
    setTriplet(grid.mutable_gridstride(), 7, 7, 7);
    return grid;
}

contract::Point pointMessage(double x, double y, double z)
{
    contract::Point point;
    setTriplet(&point, x, y, z);
    return point;
}

// Exact equality per coordinate, with no tolerance; the expected points are chosen so that axis
// swaps, sign changes and spacing multiples give them without rounding.
void expectExactly(const Point3D& actual, const Point3D& expected)
{
    EXPECT_EQ(actual.x(), expected.x());
    EXPECT_EQ(actual.y(), expected.y());
    EXPECT_EQ(actual.z(), expected.z());
}

// Serves double points and int32 size and stride triplets alike; T is deduced from the literals
// passed, so 3 compares as an integer and 1.5 as a double.
template <typename Triplet, typename T>
void expectTriplet(const Triplet& triplet, T x, T y, T z)
{
    EXPECT_EQ(triplet.x(), x);
    EXPECT_EQ(triplet.y(), y);
    EXPECT_EQ(triplet.z(), z);
}

}  // namespace

TEST(ConverterGrids, ModelGridTakesTheXSpacingAndIgnoresTheStride)
{
    const auto grid = converter.convertToUniformGrid3D(gridMessage(Point3D(1.5, -2.0, 3.0), 2.0, Shape3D(3, 4, 5)));
    expectExactly(grid.first(), Point3D(1.5, -2.0, 3.0));
    // The model grid keeps a single spacing: 2.0, the X of the message's 2.0, 3.0, 4.0.
    EXPECT_EQ(grid.spacing(), 2.0);
    EXPECT_EQ(grid.shape(), Shape3D(3, 4, 5));

    const auto message = converter.convertToUniformPointGrid(grid);
    expectTriplet(message->firstpoint(), 1.5, -2.0, 3.0);
    expectTriplet(message->gridsize(), 3, 4, 5);
    // Written back, the stride is the packed one of the shape, 1, nx and nx * ny: for 3 x 4 x 5
    // that is 1, 3, 12, not the 7s the message came with.
    expectTriplet(message->gridstride(), 1, 3, 12);
    expectTriplet(message->gridspacing(), 2.0, 2.0, 2.0);
}

TEST(ConverterGrids, DoseGridTurnsIntoTheIecSystemAndBack)
{
    // The IEC first voxel is the image of DICOM voxel (0, ny - 1, 0): y = 19 * 2 becomes z = -38.
    const auto iecGrid = converter.createDoseGrid(gridMessage(Point3D(0, 0, 0), 2.0, Shape3D(10, 20, 30)));
    // DICOM 10 x 20 x 30 becomes IEC 10 x 30 x 20: x stays, DICOM z turns into IEC y and DICOM y
    // into IEC z.
    EXPECT_EQ(iecGrid.shape(), Shape3D(10, 30, 20));
    EXPECT_EQ(iecGrid.spacing(), 2.0);
    expectExactly(iecGrid.first(), Point3D(0, 0, -38));

    const auto back = converter.convertDoseGrid(iecGrid);
    expectTriplet(back->firstpoint(), 0.0, 0.0, 0.0);
    expectTriplet(back->gridsize(), 10, 20, 30);
    expectTriplet(back->gridspacing(), 2.0, 2.0, 2.0);
    // 1, 10, 200 is the packed stride of the DICOM shape 10 x 20 x 30, so the way back restores
    // the DICOM axis order.
    expectTriplet(back->gridstride(), 1, 10, 200);

    // Off the origin and with odd extents, so that a swapped axis or a lost offset shows.
    const auto message = gridMessage(Point3D(-12.5, 40.0, 7.0), 2.5, Shape3D(3, 4, 5));
    const auto turned = converter.createDoseGrid(message);
    // IEC y is the DICOM z, 7; IEC z is minus the last DICOM y, -(40 + (4 - 1) * 2.5) = -47.5.
    expectExactly(turned.first(), Point3D(-12.5, 7.0, -47.5));
    const auto again = converter.convertDoseGrid(turned);
    expectTriplet(again->firstpoint(), -12.5, 40.0, 7.0);
    expectTriplet(again->gridsize(), 3, 4, 5);
    expectTriplet(again->gridstride(), 1, 3, 12);
}

TEST(ConverterPoints, DicomAndIecPointsConvertBothWays)
{
    struct Case {
        Point3D dicom;
        Point3D iec;
    };
    // DICOM (x, y, z) is IEC (x, z, -y) in both cases; the second uses a negative x and fractions,
    // so a lost sign or a swapped axis shows.
    for (const Case& c :
         {Case{Point3D(1, 2, 3), Point3D(1, 3, -2)}, Case{Point3D(-4.5, 0.25, 8), Point3D(-4.5, 8, -0.25)}}) {
        SCOPED_TRACE(::testing::Message() << c.dicom);
        const auto dicom = pointMessage(c.dicom.x(), c.dicom.y(), c.dicom.z());
        expectExactly(converter.convertToPoint3DInIec(dicom), c.iec);
        const auto back = converter.convertToPointInDicom(c.iec);
        expectTriplet(*back, c.dicom.x(), c.dicom.y(), c.dicom.z());
        // Without a change of system.
        expectExactly(converter.convertToPoint3D(dicom), c.dicom);
        expectTriplet(*converter.convertToPoint(c.iec), c.iec.x(), c.iec.y(), c.iec.z());
    }
}

TEST(ConverterPoints, UnsetComponentReadsAsZero)
{
    contract::Point point;
    point.set_x(1.0);
    point.set_y(2.0);
    expectExactly(converter.convertToPoint3D(point), Point3D(1, 2, 0));
}

TEST(ConverterSetupGeometry, BeamAndSpotSetupsCarryTheControlPointAndTheMachine)
{
    contract::ControlPoint controlPoint;
    controlPoint.set_gantryangle(90.0);
    controlPoint.set_patientsupportangle(270.0);
    setTriplet(controlPoint.mutable_isocenterposition(), 1.0, 2.0, 3.0);
    contract::ProtonTreatmentMachine machine;
    machine.mutable_geometry()->set_sourcetoisocenter(2500.0);
    machine.mutable_geometry()->set_xfocustoisocenter(1900.0);
    machine.mutable_geometry()->set_yfocustoisocenter(2100.0);

    const auto beam = converter.createRtBeamSetupGeometry(controlPoint);
    EXPECT_EQ(beam->gantryAngle(), 90.0);
    EXPECT_EQ(beam->couchAngle(), 270.0);
    EXPECT_EQ(beam->patientPosition(), 0);
    // The isocenter takes the same DICOM-to-IEC mapping: (1, 2, 3) becomes (1, 3, -2).
    expectExactly(beam->isocenter(), Point3D(1, 3, -2));

    // Only the two focus-to-isocenter distances are checked; no assertion here reads the
    // source-to-isocenter 2500 set above.
    const auto focus = converter.createProtonMachineGeometry(machine.geometry());
    EXPECT_EQ(focus->m_XFocusToISocenter, 1900.0);
    EXPECT_EQ(focus->m_YFocusToISocenter, 2100.0);

    const auto spot = converter.createProtonSpotSetupGeometry(controlPoint, machine);
    EXPECT_EQ(spot->gantryAngle(), 90.0);
    EXPECT_EQ(spot->couchAngle(), 270.0);
    EXPECT_EQ(spot->patientPosition(), 0);
    expectExactly(spot->isocenter(), Point3D(1, 3, -2));
    EXPECT_EQ(spot->machineGeometry().m_XFocusToISocenter, 1900.0);
    EXPECT_EQ(spot->machineGeometry().m_YFocusToISocenter, 2100.0);
    // The spot's transforms are those of the same beam.
    EXPECT_EQ(spot->patientToGantryTransform(), beam->patientToGantryTransform());
    // The engine writes into a spot's geometry: every call makes a new one.
    EXPECT_NE(converter.createProtonSpotSetupGeometry(controlPoint, machine), spot);
}
