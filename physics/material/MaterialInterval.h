#pragma once
#include "physics/material/MaterialProperties.h"

namespace physics {
namespace material {

// One cell of a material ray: the material, the length of ray inside the cell and the mass
// density there. The dose engine reads the cell's stopping powers and radiation length at that
// density while it walks a ray.
//
// A cell refers to an entry of a material table instead of sharing the material: rays of many
// thousand cells are built and walked on every spot thread, and a shared handle per cell would
// make all of them count references on the same few materials. Whoever holds the cells keeps
// the table (a material ray holds its own handle to it).
class MaterialInterval {
public:
    MaterialInterval(const MaterialProperties& material, double length, double massDensity)
        : m_material(&material), m_length(length), m_massDensity(massDensity)
    {
    }
    // Only a table's own entries live long enough.
    MaterialInterval(MaterialProperties&& material, double length, double massDensity) = delete;

    void setLength(double length) { m_length = length; }

    const MaterialProperties& material() const { return *m_material; }
    double length() const { return m_length; }              // mm
    double massDensity() const { return m_massDensity; }    // g/mm3

    double getMassStoppingPower(double energy) const { return m_material->getTotalStoppingPower(energy); }  // MeV mm2/g
    double getMassStoppingPower(const LogEnergy& energy) const { return m_material->getTotalStoppingPower(energy); }
    double getTotalStoppingPower(double energy) const  // MeV/mm
    {
        return m_material->getTotalStoppingPower(m_massDensity, energy);
    }
    bool isValidEnergy(double energy) const { return m_material->isValidEnergy(energy); }
    double getRadiationLength() const { return m_material->getRadiationLength(m_massDensity); }  // mm

private:
    const MaterialProperties* m_material;
    double m_length;
    double m_massDensity;
};

}  // namespace material
}  // namespace physics
