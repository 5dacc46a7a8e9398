#pragma once
#include "physics/material/MaterialProperties.h"

#include <utility>

namespace physics {
namespace material {

// One cell of a material ray: the material, the length of ray inside the cell and the mass
// density there. The dose engine reads the cell's stopping powers and radiation length at that
// density while it walks a ray.
class MaterialInterval {
public:
    MaterialInterval(MaterialProperties material, double length, double massDensity)
        : m_material(std::move(material)), m_length(length), m_massDensity(massDensity)
    {
    }

    void setLength(double length) { m_length = length; }

    const MaterialProperties& material() const { return m_material; }
    double length() const { return m_length; }              // mm
    double massDensity() const { return m_massDensity; }    // g/mm3

    double getMassStoppingPower(double energy) const { return m_material.getTotalStoppingPower(energy); }  // MeV mm2/g
    double getTotalStoppingPower(double energy) const  // MeV/mm
    {
        return m_material.getTotalStoppingPower(m_massDensity, energy);
    }
    bool isValidEnergy(double energy) const { return m_material.isValidEnergy(energy); }
    double getRadiationLength() const { return m_material.getRadiationLength(m_massDensity); }  // mm

private:
    MaterialProperties m_material;
    double m_length;
    double m_massDensity;
};

}  // namespace material
}  // namespace physics
