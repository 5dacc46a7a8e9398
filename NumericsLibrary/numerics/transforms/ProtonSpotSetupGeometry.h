#pragma once
#include "numerics/geometry/Line3D.h"
#include "numerics/geometry/Point2D.h"
#include "numerics/geometry/Point3D.h"
#include "numerics/transforms/OrthonormalTransform3D.h"
#include "numerics/transforms/RtBeamSetupGeometry.h"

#include <utility>

namespace numerics {

// The geometry of one scan spot of a beam and of one subspot of its decomposition: every
// transform between the patient, gantry, spot (z along the spot's central ray, towards the
// patient) and subspot systems, and the two axes. Each setter recomputes all of them, so a
// geometry is always consistent; a spot works on its own copy.
class ProtonSpotSetupGeometry : public RtBeamSetupGeometry {
public:
    // Distances from the isocentre upstream to the two scanning foci (mm).
    struct ProtonMachineGeometry {
        ProtonMachineGeometry(double xFocusToIsocenter, double yFocusToIsocenter)
            : m_XFocusToISocenter(xFocusToIsocenter), m_YFocusToISocenter(yFocusToIsocenter)
        {
        }
        double m_XFocusToISocenter;
        double m_YFocusToISocenter;
    };

    // Spot position (0, 0), origin offset 0, subspot offset (0, 0, 0) and angles 0.
    ProtonSpotSetupGeometry(double gantryAngle, double couchAngle, int patientPosition, const Point3D& isocenter,
                            const ProtonMachineGeometry& machineGeometry);
    ProtonSpotSetupGeometry(const RtBeamSetupGeometry& beam, const ProtonMachineGeometry& machineGeometry);

    // Where the spot's central ray crosses the plane z = 0 of the gantry system.
    void setSpotPosition(const Point2D& spotPosition);
    // Shift of the spot system's origin along its z axis (mm).
    void setSpotOriginOffset(double offset);
    // Subspot origin in spot coordinates and its tilts about the spot's x and y axes (degrees).
    void setSubSpot(const Point3D& offset, double angleAboutX, double angleAboutY);

    const ProtonMachineGeometry& machineGeometry() const { return m_MachineGeometry; }
    const Point2D& spotPosition() const { return m_spotPosition; }
    double spotOriginOffset() const { return m_spotOriginOffset; }

    const OrthonormalTransform3D& patientToSpotTransform() const { return m_patientToSpot; }
    const OrthonormalTransform3D& spotToPatientTransform() const { return m_spotToPatient; }
    const OrthonormalTransform3D& gantryToSpotTransform() const { return m_gantryToSpot; }
    const OrthonormalTransform3D& spotToGantryTransform() const { return m_spotToGantry; }
    const Line3D& spotAxisInGantrySystem() const { return m_spotAxisInGantry; }
    const Line3D& spotAxisInPatientSystem() const { return m_spotAxisInPatient; }

    const OrthonormalTransform3D& patientToSubSpotTransform() const { return m_patientToSubSpot; }
    const OrthonormalTransform3D& subSpotToPatientTransform() const { return m_subSpotToPatient; }
    const OrthonormalTransform3D& gantryToSubSpotTransform() const { return m_gantryToSubSpot; }
    const OrthonormalTransform3D& subSpotToGantryTransform() const { return m_subSpotToGantry; }
    const OrthonormalTransform3D& spotToSubSpotTransform() const { return m_spotToSubSpot; }
    const Line3D& subSpotAxisInGantrySystem() const { return m_subSpotAxisInGantry; }
    const Line3D& subSpotAxisInPatientSystem() const { return m_subSpotAxisInPatient; }

    // The central ray (patient system) of the spot that would reach the point, starting at the
    // last focus it passes, and the point's distance from that focus along the ray. The point
    // must lie below both focus planes (contract check).
    std::pair<Line3D, double> getSpotLineAndDistanceFromLastFocus(const Point3D& point) const;

private:
    void updateSpotTransforms();
    void updateSubSpotTransforms();

    ProtonMachineGeometry m_MachineGeometry;
    Point2D m_spotPosition;
    double m_spotOriginOffset = 0.0;
    OrthonormalTransform3D m_patientToSpot;
    OrthonormalTransform3D m_spotToPatient;
    OrthonormalTransform3D m_gantryToSpot;
    OrthonormalTransform3D m_spotToGantry;
    Line3D m_spotAxisInGantry;
    Line3D m_spotAxisInPatient;
    Point3D m_subSpotOffset;
    double m_subSpotAngleAboutX = 0.0;
    double m_subSpotAngleAboutY = 0.0;
    OrthonormalTransform3D m_patientToSubSpot;
    OrthonormalTransform3D m_subSpotToPatient;
    OrthonormalTransform3D m_gantryToSubSpot;
    OrthonormalTransform3D m_subSpotToGantry;
    Line3D m_subSpotAxisInGantry;
    Line3D m_subSpotAxisInPatient;
    OrthonormalTransform3D m_spotToSubSpot;
};

}  // namespace numerics
