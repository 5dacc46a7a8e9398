#include "dose_calculation/RayProperties.h"

#include "diagnostics/Contract.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace dose_calculation {

namespace {

// mm of water; the energy of a proton never falls below the energy of this residual range.
constexpr double LOWEST_RESIDUAL_RANGE = 1.23;

}  // namespace

boost::optional<RayProperties> getPropertiesAlongRay(double initialEnergy, const radio_therapy::MaterialRay& materialRay,
                                                     double initialWaterEquivalentDepth)
{
    Require(initialEnergy >= 0.);
    const physics::material::Medium water = materialRay.water();
    const double waterDensity = water.massDensity();
    const double r0 = water.getCsdaRange(initialEnergy);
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
        const double Sw = water.getMassStoppingPower(currentEnergy);
        const double Sm = cell.getMassStoppingPower(currentEnergy);
        massStoppingPowerRatios.push_back(Sm / Sw);
        stoppingPowerRatios.push_back((Sm * cell.massDensity()) / (Sw * waterDensity));
        const double wet = cell.length() * stoppingPowerRatios.back();

        currentWED += wet / 2;
        depths.push_back(currentWED);
        currentEnergy = water.getEnergyForRange(std::max(r0 - currentWED, LOWEST_RESIDUAL_RANGE));
        energies.push_back(currentEnergy);

        currentWED += wet / 2;
        currentEnergy = water.getEnergyForRange(std::max(r0 - currentWED, LOWEST_RESIDUAL_RANGE));
    }

    return RayProperties{numerics::SampledFunction1D<double>(grid, std::move(stoppingPowerRatios)),
                         numerics::SampledFunction1D<double>(grid, std::move(massStoppingPowerRatios)),
                         numerics::SampledFunction1D<double>(grid, std::move(depths)),
                         numerics::SampledFunction1D<double>(grid, std::move(energies))};
}

}  // namespace dose_calculation
