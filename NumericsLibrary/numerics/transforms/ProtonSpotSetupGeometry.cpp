/*
 * Keeps the transforms between the patient, gantry, spot and sub-spot systems of one proton spot,
 * together with the axis line of each spot system. From the machine's two focus distances and the
 * spot position, updateSpotTransforms builds the gantry-to-spot rotation by deflecting at each
 * focus, then derives its inverse, axis and patient versions through the inherited
 * patient-to-gantry transform; updateSubSpotTransforms stacks an offset and two tilts on top.
 * Every setter stores its input and reruns the whole chain, so the members never lag the inputs.
 * getSpotLineAndDistanceFromLastFocus works the other way, finding the spot ray that reaches a
 * given point.
 */
#include "numerics/transforms/ProtonSpotSetupGeometry.h"

#include "diagnostics/Contract.h"

#include <algorithm>
#include <cmath>

namespace numerics {

namespace {

// Functions rather than namespace constants: safe to use during static initialisation.
Point3D origin() { return {0.0, 0.0, 0.0}; }
UnitVector3D zAxis() { return {0.0, 0.0, 1.0}; }
// The deflection angles pass through degrees on their way into the rotations.
constexpr double RADIANS_TO_DEGREES = 57.29577951308232;

// Placeholder until the constructor body computes the real transforms.
OrthonormalTransform3D identity() { return OrthonormalTransform3D(1, 0.0, origin()); }
Line3D zAxisLine() { return Line3D(origin(), zAxis()); }

// The origin and z axis of a system, given the transform from it into the target system.
Line3D axisOf(const OrthonormalTransform3D& toTarget)
{
    // The system's origin and z axis, carried into the target system by that transform.
    return Line3D(toTarget.transformPoint(origin()), toTarget.transformDirection(zAxis()));
}

}  // namespace

// Builds the beam setup from the angles, patient position and isocentre, then delegates.
ProtonSpotSetupGeometry::ProtonSpotSetupGeometry(double gantryAngle, double couchAngle, int patientPosition,
                                                 const Point3D& isocenter,
                                                 const ProtonMachineGeometry& machineGeometry)
    : ProtonSpotSetupGeometry(RtBeamSetupGeometry(gantryAngle, couchAngle, patientPosition, isocenter),
                              machineGeometry)
{
}

ProtonSpotSetupGeometry::ProtonSpotSetupGeometry(const RtBeamSetupGeometry& beam,
                                                 const ProtonMachineGeometry& machineGeometry)
    : RtBeamSetupGeometry(beam),
      m_MachineGeometry(machineGeometry),
      m_spotPosition(0.0, 0.0),
      m_patientToSpot(identity()),
      m_spotToPatient(identity()),
      m_gantryToSpot(identity()),
      m_spotToGantry(identity()),
      m_spotAxisInGantry(zAxisLine()),
      m_spotAxisInPatient(zAxisLine()),
      m_subSpotOffset(0.0, 0.0, 0.0),
      m_patientToSubSpot(identity()),
      m_subSpotToPatient(identity()),
      m_gantryToSubSpot(identity()),
      m_subSpotToGantry(identity()),
      m_subSpotAxisInGantry(zAxisLine()),
      m_subSpotAxisInPatient(zAxisLine()),
      m_spotToSubSpot(identity())
{
    // The identity placeholders are replaced here, from spot position (0, 0) and the sub-spot
    // members as initialised.
    updateSpotTransforms();
}

void ProtonSpotSetupGeometry::setSpotPosition(const Point2D& spotPosition)
{
    m_spotPosition = spotPosition;
    updateSpotTransforms();
}

void ProtonSpotSetupGeometry::setSpotOriginOffset(double offset)
{
    m_spotOriginOffset = offset;
    updateSpotTransforms();
}

void ProtonSpotSetupGeometry::setSubSpot(const Point3D& offset, double angleAboutX, double angleAboutY)
{
    m_subSpotOffset = offset;
    m_subSpotAngleAboutX = angleAboutX;
    m_subSpotAngleAboutY = angleAboutY;
    // Reruns the spot chain too, which ends in updateSubSpotTransforms.
    updateSpotTransforms();
}

void ProtonSpotSetupGeometry::updateSpotTransforms()
{
    const double fX = m_MachineGeometry.m_XFocusToISocenter;
    const double fY = m_MachineGeometry.m_YFocusToISocenter;
    const double px = m_spotPosition.x();
    const double py = m_spotPosition.y();
    // The gap between the two foci along the gantry z axis.
    const double d = std::fabs(fX - fY);

    // The deflection at the farther focus comes first, each about its own focus; the nearer
    // focus lies dd along the deflected ray.
    OrthonormalTransform3D gantryToSpot = identity();
    // X focus farther: find the deflection at the X focus that aims the ray at x = px in the
    // isocentre plane, then the Y deflection over the path left below the Y focus. Example: fX
    // 2000, fY 1500, px 100 give ax = -atan(0.05), about -2.86 degrees, dd = 500 / cos(ax), about
    // 500.6, and rest about 1501.9.
    if (fX > fY) {
        const double ax = -std::atan(px / fX);
        const double dd = d / std::cos(ax);
        const double rest = fY / std::cos(ax);
        const double ay = std::atan(py / rest);
        // a * b applies a first; the second centre is in the first rotation's output, whose origin
        // is the X focus, so (0, 0, -dd) is the Y focus plane reached along the rotated z axis.
        gantryToSpot = OrthonormalTransform3D(2, RADIANS_TO_DEGREES * ax, Point3D(0.0, 0.0, fX)) *
                       OrthonormalTransform3D(1, RADIANS_TO_DEGREES * ay, Point3D(0.0, 0.0, -dd));
    } else {
        // Y focus farther, or foci level with d = 0: the same construction with the roles of x and
        // y swapped.
        const double ay = std::atan(py / fY);
        const double dd = d / std::cos(ay);
        const double rest = fX / std::cos(ay);
        const double ax = -std::atan(px / rest);
        gantryToSpot = OrthonormalTransform3D(1, RADIANS_TO_DEGREES * ay, Point3D(0.0, 0.0, fY)) *
                       OrthonormalTransform3D(2, RADIANS_TO_DEGREES * ax, Point3D(0.0, 0.0, -dd));
    }
    // Half turn about x: z now points along the ray towards the patient.
    gantryToSpot.compose(OrthonormalTransform3D(1, 180.0, origin()));
    // Premultiplied, so the shift is taken in the spot system after the rotations rather than
    // subtracted from gantry coordinates before them.
    gantryToSpot.translateOrigin(Point3D(0.0, 0.0, m_spotOriginOffset), true);

    m_gantryToSpot = gantryToSpot;
    m_spotToGantry = m_gantryToSpot.inverse();
    m_spotAxisInGantry = axisOf(m_spotToGantry);
    // Patient to gantry, then gantry to spot.
    m_patientToSpot = patientToGantryTransform() * m_gantryToSpot;
    m_spotToPatient = m_patientToSpot.inverse();
    m_spotAxisInPatient = axisOf(m_spotToPatient);

    // Comes last because the sub-spot transforms are built on m_gantryToSpot.
    updateSubSpotTransforms();
}

void ProtonSpotSetupGeometry::updateSubSpotTransforms()
{
    OrthonormalTransform3D spotToSubSpot = identity();
    spotToSubSpot.translateOrigin(m_subSpotOffset, true);
    // After the offset shift, tilt about x, then about y; these angles are already in degrees and
    // pass without conversion.
    spotToSubSpot.compose(OrthonormalTransform3D(1, m_subSpotAngleAboutX, origin()) *
                          OrthonormalTransform3D(2, m_subSpotAngleAboutY, origin()));
    m_spotToSubSpot = spotToSubSpot;

    // Gantry to spot, then spot to sub-spot.
    m_gantryToSubSpot = m_gantryToSpot * m_spotToSubSpot;
    m_subSpotToGantry = m_gantryToSubSpot.inverse();
    m_subSpotAxisInGantry = axisOf(m_subSpotToGantry);
    m_patientToSubSpot = patientToGantryTransform() * m_gantryToSubSpot;
    m_subSpotToPatient = m_patientToSubSpot.inverse();
    m_subSpotAxisInPatient = axisOf(m_subSpotToPatient);
}

std::pair<Line3D, double> ProtonSpotSetupGeometry::getSpotLineAndDistanceFromLastFocus(const Point3D& point) const
{
    // The foci sit on the gantry z axis, so the point is examined in gantry coordinates.
    const Point3D pointInGantrySystem = patientToGantryTransform().transformPoint(point);
    // The point must lie below both foci in gantry z; the divisions by fX - g.z() and fY - g.z()
    // below rely on these positive denominators.
    Check(m_MachineGeometry.m_XFocusToISocenter - pointInGantrySystem.z() > 0.)
        << Note(pointInGantrySystem) << Note(m_MachineGeometry.m_XFocusToISocenter);
    Check(m_MachineGeometry.m_YFocusToISocenter - pointInGantrySystem.z() > 0.)
        << Note(pointInGantrySystem) << Note(m_MachineGeometry.m_YFocusToISocenter);

    const double fX = m_MachineGeometry.m_XFocusToISocenter;
    const double fY = m_MachineGeometry.m_YFocusToISocenter;
    // zf is the nearer focus, the one the ray passes last.
    const double zf = std::min(fX, fY);
    const double d = std::fabs(fX - fY);
    const Point3D& g = pointInGantrySystem;
    // Where the ray through the point leaves the nearer focus's plane after the farther
    // focus's deflection.
    const Point3D lastFocus = fX > fY ? Point3D(g.x() * d / (fX - g.z()), 0.0, zf)
                                      : Point3D(0.0, g.y() * d / (fY - g.z()), zf);
    const UnitVector3D direction = Vector3D(lastFocus, g).unitVector();

    const OrthonormalTransform3D& gantryToPatient = gantryToPatientTransform();
    const Line3D line(gantryToPatient.transformPoint(lastFocus), gantryToPatient.transformDirection(direction));
    // The line passes through the last focus with a unit direction; the point's parameter on it,
    // made non-negative, is returned with the line.
    return {line, std::fabs(lineParameter(point, line))};
}

}  // namespace numerics
