#pragma once
#include <cstdint>

namespace proton_spot_base {

// Tags of what a moment record's definition plane measures.
// GANTRY_COORDINATE_SYSTEM: z of a plane across the central beam axis in the gantry system.
// SPOT_COORDINATE_SYSTEM: a distance along the subspot axis (after the beam-line transport).
constexpr std::int32_t GANTRY_COORDINATE_SYSTEM = 0;
constexpr std::int32_t SPOT_COORDINATE_SYSTEM = 1;

// Lateral phase-space moments of one axis of a beam, valid on one plane: theta squared (rad2),
// radius-theta (mm rad), radius squared (mm2). The variance at a plane z is
// r2 + 2 d rtheta + d2 theta2 with d = z - plane.
struct FermiEygesMoments {
    FermiEygesMoments(double thetaSquared, double radiusTheta, double radiusSquare, double definitionPlane,
                      std::int32_t coordinateSystem)
        : m_thetaSquared(thetaSquared),
          m_radiusTheta(radiusTheta),
          m_radiusSquare(radiusSquare),
          m_definitionPlane(definitionPlane),
          m_coordinateSystem(coordinateSystem)
    {
    }

    double m_thetaSquared;
    double m_radiusTheta;
    double m_radiusSquare;
    double m_definitionPlane;
    std::int32_t m_coordinateSystem;
};

// The lateral variance (mm2) of the moments after a drift over the distance (mm) from their
// definition plane.
inline double varianceAfterDrift(const FermiEygesMoments& moments, double distance)
{
    return moments.m_radiusSquare + (2.0 * distance) * moments.m_radiusTheta +
           (distance * distance) * moments.m_thetaSquared;
}

}  // namespace proton_spot_base
