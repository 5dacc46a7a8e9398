#pragma once
#include "physics/material/MaterialProperties.h"
#include "physics/material/Medium.h"

#include <memory>

namespace radio_therapy {

// A slab in the beam line. Thickness along the gantry z axis (mm); position is the gantry z of
// the upstream face, the downstream face lies at position - thickness (the beam travels towards
// -z). The water-equivalent thickness and the air gap to the patient are written by the beam-line
// transport of each subspot; -1 means no transport has run yet. Every spot owns its own object.
class RangeShifter {
public:
    RangeShifter(double thickness, double position, double massDensity,
                 const physics::material::MaterialProperties& material)
        : m_thickness(thickness), m_position(position), m_medium(material, massDensity)
    {
    }

    double thickness() const { return m_thickness; }
    double position() const { return m_position; }
    const physics::material::Medium& medium() const { return m_medium; }
    double waterEqThickness() const { return m_waterEqThickness; }
    double airGap() const { return m_airGap; }

    void setWaterEqThickness(double waterEqThickness) { m_waterEqThickness = waterEqThickness; }
    void setAirGap(double airGap) { m_airGap = airGap; }

private:
    double m_thickness;
    double m_position;
    physics::material::Medium m_medium;
    double m_waterEqThickness = -1.0;
    double m_airGap = -1.0;
};

// A slab of thickness 0 (or less) is no range shifter: it would only add an empty transport
// step and still take the range-shifter share of the primary.
inline bool isPresent(const std::shared_ptr<RangeShifter>& rangeShifter)
{
    return rangeShifter && rangeShifter->thickness() > 0.0;
}

}  // namespace radio_therapy
