#pragma once
#include "physics/ICRU_Functions.h"
#include "physics/material/MaterialType.h"

#include "numerics/geometry/Interval1D.h"

#include <memory>
#include <string>

namespace physics {
namespace material {

// A cheap handle to one shared, immutable material. Conversions that depend on a density take
// the mass density (g/mm3) as their first argument; lengths are in mm.
class MaterialProperties {
public:
    struct impl {
        impl(MaterialType type, double density, double radiationLength, ICRU_TotalStoppingPower totalStoppingPower,
             ICRU_CsdaRange csdaRange, ICRU_EnergyForRange energyForRange);

        ICRU_TotalStoppingPower m_totalStoppingPower;
        ICRU_CsdaRange m_csdaRange;
        ICRU_EnergyForRange m_energyForRange;
        double m_radiationLength;  // g/mm2
        double m_density;          // nominal, g/mm3
        MaterialType m_type;
    };

    explicit MaterialProperties(std::shared_ptr<const impl> material);

    // MeV/mm at the mass density.
    double getTotalStoppingPower(double massDensity, double energy) const
    {
        return m_impl->m_totalStoppingPower.getTotalStoppingPower(energy) * massDensity;
    }
    // MeV mm2/g.
    double getTotalStoppingPower(double energy) const
    {
        return m_impl->m_totalStoppingPower.getTotalStoppingPower(energy);
    }
    double getTotalStoppingPower(const LogEnergy& energy) const
    {
        return m_impl->m_totalStoppingPower.getTotalStoppingPower(energy);
    }
    // mm at the mass density.
    double getCsdaRange(double massDensity, double energy) const
    {
        return m_impl->m_csdaRange.getCsdaRange(energy) / massDensity;
    }
    // MeV for a range in mm at the mass density.
    double getEnergyForRange(double massDensity, double range) const
    {
        return m_impl->m_energyForRange.getEnergyForRange(range * massDensity);
    }
    // mm at the mass density.
    numerics::Interval1D validRangeInterval(double massDensity) const;
    bool isValidEnergy(double energy) const
    {
        return m_impl->m_totalStoppingPower.validEnergyInterval().isInside(energy);
    }

    double getDensity() const { return m_impl->m_density; }
    double getRadiationLength() const { return m_impl->m_radiationLength; }  // g/mm2
    double getRadiationLength(double massDensity) const { return m_impl->m_radiationLength / massDensity; }  // mm
    int getMaterialIndex() const { return m_impl->m_type.getIndex(); }
    std::string getName() const { return m_impl->m_type.getName(); }
    std::string getMaterialName() const { return m_impl->m_type.getMaterialName(); }

    // Both handles refer to one material, so every function of theirs gives the same values.
    bool isSameMaterial(const MaterialProperties& other) const { return m_impl == other.m_impl; }
    ICRU_TotalStoppingPower getTotalStoppingPowerFunction() const { return m_impl->m_totalStoppingPower; }
    ICRU_CsdaRange getCsdaRangeFunction() const { return m_impl->m_csdaRange; }
    ICRU_EnergyForRange getEnergyForRangeFunction() const { return m_impl->m_energyForRange; }

    // True when energy -> range -> energy and range -> energy -> range agree within 1 % at the
    // ends and the middle of the valid intervals, taken at the mass density.
    bool checkRangeEnergyConsistency(double massDensity) const;

private:
    std::shared_ptr<const impl> m_impl;
};

}  // namespace material
}  // namespace physics
