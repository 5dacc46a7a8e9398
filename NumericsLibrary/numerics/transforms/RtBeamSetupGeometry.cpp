/*
 * Builds the beam's two transforms once, in the constructor. The patient position code picks a
 * rotation into the couch system. The couch rotation then turns about the isocentre as mapped into
 * that system, and the gantry rotation turns about the origin. The inverse is taken from the
 * result. Nothing is set afterwards, so the pair stays consistent.
 */
#include "numerics/transforms/RtBeamSetupGeometry.h"

#include <stdexcept>

namespace numerics {

namespace {

// Patient system to couch system for a patient position code.
OrthonormalTransform3D patientPositionTransform(int patientPosition)
{
    const Point3D origin(0.0, 0.0, 0.0);
    // Code 0 is a rotation by 0, the identity. Codes 4 to 7 combine the rotations of codes 0 to 3
    // with this half turn about z.
    const OrthonormalTransform3D halfTurnAboutZ(3, 180.0, origin);
    switch (patientPosition) {
    case 0: return OrthonormalTransform3D(1, 0.0, origin);
    case 1: return OrthonormalTransform3D(2, 180.0, origin);
    case 2: return OrthonormalTransform3D(2, -90.0, origin);
    case 3: return OrthonormalTransform3D(2, 90.0, origin);
    case 4: return halfTurnAboutZ;
    case 5: return OrthonormalTransform3D(2, 180.0, origin) * halfTurnAboutZ;
    case 6: return OrthonormalTransform3D(2, -90.0, origin) * halfTurnAboutZ;
    case 7: return OrthonormalTransform3D(2, 90.0, origin) * halfTurnAboutZ;
    // The throw leaves the constructor, so no geometry object exists for an unknown code.
    default: throw std::runtime_error("numerics::RtBeamSetupGeometry - Illegal patient position.");
    }
}

// Patient position, then couch rotation about the isocentre, then gantry rotation: the
// isocentre ends at the gantry origin.
OrthonormalTransform3D patientToGantry(double gantryAngle, double couchAngle, int patientPosition,
                                       const Point3D& isocenter)
{
    const OrthonormalTransform3D position = patientPositionTransform(patientPosition);
    const Point3D isocenterInCouch = position.transformPoint(isocenter);
    // The couch turns by the negated angle about the isocentre expressed in couch coordinates, so
    // the isocentre itself stays where it is.
    const OrthonormalTransform3D couch(3, -couchAngle, isocenterInCouch);
    const OrthonormalTransform3D gantry(2, gantryAngle, Point3D(0.0, 0.0, 0.0));
    return (position * couch) * gantry;
}

}  // namespace

RtBeamSetupGeometry::RtBeamSetupGeometry(double gantryAngle, double couchAngle, int patientPosition,
                                         const Point3D& isocenter)
    : m_gantryAngle(gantryAngle),
      m_couchAngle(couchAngle),
      m_patientPosition(patientPosition),
      m_isocenter(isocenter),
      m_patientToGantry(patientToGantry(gantryAngle, couchAngle, patientPosition, isocenter)),
      m_gantryToPatient(m_patientToGantry.inverse())
{
}

}  // namespace numerics
