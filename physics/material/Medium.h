/*
 * Binds a material's properties to one mass density so callers ask for range, energy or stopping
 * power without passing the density again. Density-dependent queries forward the stored density;
 * the mass stopping power overloads call the material's density-free form, and voxelProperties
 * pairs the material index with the same density.
 */
#pragma once
#include "physics/material/MaterialProperties.h"
#include "physics/material/VoxelProperties.h"

#include "numerics/geometry/Interval1D.h"

#include <utility>

namespace physics {
namespace material {

// A material at one mass density (g/mm3); the conversions of the material at that density.
class Medium {
public:
    Medium(MaterialProperties material, double massDensity) : m_material(std::move(material)), m_massDensity(massDensity)
    {
    }

    const MaterialProperties& material() const { return m_material; }
    double massDensity() const { return m_massDensity; }

    double getCsdaRange(double energy) const { return m_material.getCsdaRange(m_massDensity, energy); }  // mm
    double getEnergyForRange(double range) const { return m_material.getEnergyForRange(m_massDensity, range); }
    double getTotalStoppingPower(double energy) const  // MeV/mm
    {
        return m_material.getTotalStoppingPower(m_massDensity, energy);
    }
    // No density is passed here; the LogEnergy overload takes an energy whose logarithm was
    // computed beforehand.
    double getMassStoppingPower(double energy) const { return m_material.getTotalStoppingPower(energy); }
    double getMassStoppingPower(const LogEnergy& energy) const { return m_material.getTotalStoppingPower(energy); }
    bool isValidEnergy(double energy) const { return m_material.isValidEnergy(energy); }
    numerics::Interval1D validRangeInterval() const { return m_material.validRangeInterval(m_massDensity); }
    VoxelProperties voxelProperties() const { return VoxelProperties(m_material.getMaterialIndex(), m_massDensity); }

private:
    MaterialProperties m_material;
    double m_massDensity;
};

}  // namespace material
}  // namespace physics
