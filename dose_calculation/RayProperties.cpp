#include "dose_calculation/RayProperties.h"

#include "diagnostics/Contract.h"

#include <cstddef>
#include <limits>
#include <vector>

namespace dose_calculation {

namespace {

// Water's energy for the residual range at a water-equivalent depth. Beyond the proton's range
// every depth gives the energy of the lowest residual range, which is worked out once.
class EnergyAtDepth {
public:
    EnergyAtDepth(const physics::material::Medium& water, double r0) : m_water(water), m_r0(r0) {}

    double operator()(double depth)
    {
        const double residualRange = m_r0 - depth;
        if (residualRange > LOWEST_RESIDUAL_RANGE)
            return m_water.getEnergyForRange(residualRange);
        if (!m_hasLowest) {
            m_lowest = m_water.getEnergyForRange(LOWEST_RESIDUAL_RANGE);
            m_hasLowest = true;
        }
        return m_lowest;
    }

private:
    const physics::material::Medium& m_water;
    double m_r0;
    bool m_hasLowest = false;
    double m_lowest = 0.0;
};

// The mass and the linear stopping-power ratio of a cell's material to water at the energy on
// entering the cell. The logarithm of each energy is taken once; while the energy stays the same
// (beyond the range) neither stopping power is evaluated again, nor the material's while the
// material stays the same, nor that of water twice. In water at water's own density both ratios
// are S / S for water's stopping power S, exactly 1, and no stopping power is evaluated at all.
class StoppingPowerRatios {
public:
    struct Ratios {
        double mass;
        double linear;
    };

    explicit StoppingPowerRatios(const physics::material::Medium& water) : m_water(water) {}

    Ratios at(const physics::material::MaterialInterval& cell, double energy)
    {
        const bool inWater = cell.material().isSameMaterial(m_water.material());
        if (inWater && cell.massDensity() == m_water.massDensity())
            return {1.0, 1.0};
        if (energy != m_energy.energy()) {  // always at first: NaN equals nothing
            m_energy = physics::LogEnergy(energy);
            m_hasWater = false;
            m_material = nullptr;
        }
        if (!m_hasWater) {
            m_Sw = m_water.getMassStoppingPower(m_energy);
            m_hasWater = true;
        }
        if (&cell.material() != m_material) {
            m_material = &cell.material();
            m_Sm = inWater ? m_Sw : cell.getMassStoppingPower(m_energy);
        }
        return {m_Sm / m_Sw, (m_Sm * cell.massDensity()) / (m_Sw * m_water.massDensity())};
    }

private:
    const physics::material::Medium& m_water;
    physics::LogEnergy m_energy{std::numeric_limits<double>::quiet_NaN()};
    bool m_hasWater = false;
    const physics::material::MaterialProperties* m_material = nullptr;
    double m_Sw = 0.0;
    double m_Sm = 0.0;
};

}  // namespace

boost::optional<RayProperties> getPropertiesAlongRay(double initialEnergy, const radio_therapy::MaterialRay& materialRay,
                                                     double initialWaterEquivalentDepth)
{
    Require(initialEnergy >= 0.);
    const physics::material::Medium water = materialRay.water();
    EnergyAtDepth energyAt(water, water.getCsdaRange(initialEnergy));
    StoppingPowerRatios stoppingPowerRatiosAt(water);
    double currentEnergy = initialEnergy;
    double currentWED = initialWaterEquivalentDepth;

    const numerics::UniformGrid1D grid = materialRay.intervalGrid();
    const auto n = static_cast<std::size_t>(grid.size());
    std::vector<double> stoppingPowerRatios;
    std::vector<double> massStoppingPowerRatios;
    std::vector<double> depths;
    std::vector<double> energies;
    stoppingPowerRatios.reserve(n);
    massStoppingPowerRatios.reserve(n);
    depths.reserve(n);
    energies.reserve(n);

    for (const auto& cell : materialRay) {
        if (!cell.isValidEnergy(currentEnergy) || !water.isValidEnergy(currentEnergy))
            return boost::none;
        const StoppingPowerRatios::Ratios ratios = stoppingPowerRatiosAt.at(cell, currentEnergy);
        massStoppingPowerRatios.push_back(ratios.mass);
        stoppingPowerRatios.push_back(ratios.linear);
        const double wet = cell.length() * ratios.linear;

        currentWED += wet / 2;
        depths.push_back(currentWED);
        currentEnergy = energyAt(currentWED);
        energies.push_back(currentEnergy);

        currentWED += wet / 2;
        currentEnergy = energyAt(currentWED);
    }

    return RayProperties{numerics::SampledFunction1D<double>(grid, std::move(stoppingPowerRatios)),
                         numerics::SampledFunction1D<double>(grid, std::move(massStoppingPowerRatios)),
                         numerics::SampledFunction1D<double>(grid, std::move(depths)),
                         numerics::SampledFunction1D<double>(grid, std::move(energies))};
}

}  // namespace dose_calculation
