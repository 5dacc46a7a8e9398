#pragma once
#include "numerics/geometry/Point3D.h"
#include "numerics/transforms/OrthonormalTransform3D.h"

namespace numerics {

// The geometry of one treatment beam: gantry and couch angles (degrees), the patient position
// code and the isocentre in the patient system, with the transforms between the patient system
// and the gantry system (origin at the isocentre, z from the isocentre towards the scanning
// foci).
class RtBeamSetupGeometry {
public:
    // Patient position codes 0 to 7; any other code throws std::runtime_error
    // "numerics::RtBeamSetupGeometry - Illegal patient position.".
    RtBeamSetupGeometry(double gantryAngle, double couchAngle, int patientPosition, const Point3D& isocenter);

    const OrthonormalTransform3D& patientToGantryTransform() const { return m_patientToGantry; }
    const OrthonormalTransform3D& gantryToPatientTransform() const { return m_gantryToPatient; }

    double gantryAngle() const { return m_gantryAngle; }
    double couchAngle() const { return m_couchAngle; }
    int patientPosition() const { return m_patientPosition; }
    const Point3D& isocenter() const { return m_isocenter; }

private:
    double m_gantryAngle;
    double m_couchAngle;
    int m_patientPosition;
    Point3D m_isocenter;
    OrthonormalTransform3D m_patientToGantry;
    OrthonormalTransform3D m_gantryToPatient;
};

}  // namespace numerics
