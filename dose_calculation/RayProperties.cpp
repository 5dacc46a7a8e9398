#include "dose_calculation/RayProperties.h"

#include "diagnostics/Contract.h"

#include <cstddef>
#include <limits>
#include <vector>

namespace dose_calculation {

namespace {

// mm of water; the energy of a proton never falls below the energy of this residual range.
constexpr double LOWEST_RESIDUAL_RANGE = 1.23;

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

// The mass stopping powers of water and of a cell's material at the energy on entering the cell.
// The logarithm of each energy is taken once; while the energy stays the same (beyond the
// range) neither is evaluated again, nor the material's while the material stays the same, nor
// that of water twice.
class StoppingPowers {
public:
    explicit StoppingPowers(const physics::material::Medium& water) : m_water(water) {}

    void update(const physics::material::MaterialInterval& cell, double energy)
    {
        if (energy != m_energy.energy()) {  // always at first: NaN equals nothing
            m_energy = physics::LogEnergy(energy);
            m_Sw = m_water.getMassStoppingPower(m_energy);
            m_material = nullptr;
        }
        if (&cell.material() != m_material) {
            m_material = &cell.material();
            // In water's own cells water's value serves.
            m_Sm = m_material->isSameMaterial(m_water.material()) ? m_Sw : cell.getMassStoppingPower(m_energy);
        }
    }

    double water() const { return m_Sw; }
    double material() const { return m_Sm; }

private:
    const physics::material::Medium& m_water;
    physics::LogEnergy m_energy{std::numeric_limits<double>::quiet_NaN()};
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
    const double waterDensity = water.massDensity();
    EnergyAtDepth energyAt(water, water.getCsdaRange(initialEnergy));
    StoppingPowers stoppingPowers(water);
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
        stoppingPowers.update(cell, currentEnergy);
        const double Sw = stoppingPowers.water();
        const double Sm = stoppingPowers.material();
        massStoppingPowerRatios.push_back(Sm / Sw);
        stoppingPowerRatios.push_back((Sm * cell.massDensity()) / (Sw * waterDensity));
        const double wet = cell.length() * stoppingPowerRatios.back();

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
