#include "physics/ICRU_Data.h"
#include "physics/ICRU_Functions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace physics {
namespace {

// A stopping power read at an energy with its logarithm taken beforehand gives the bits of the
// plain evaluation, exp of the log-log spline at the clamped logarithm of the energy.
TEST(IcruFunctions, StoppingPowerAtALogEnergyGivesTheSameBits)
{
    std::vector<double> logValues;
    for (int i = 0; i < 50; ++i)
        logValues.push_back(std::log(300.0) - 0.04 * i + 0.001 * i * i);
    const LogLogSpline spline(
        numerics::SampledFunction1D<double>(numerics::UniformGrid1D(numerics::Interval1D(std::log(1.0), std::log(1000.0)), 50),
                                            logValues),
        1, numerics::SplineBoundaryConditions<double>(numerics::SplineBoundaryCondition<double>(0),
                                                      numerics::SplineBoundaryCondition<double>(0)));
    const ICRU_TotalStoppingPower stoppingPower(std::make_unique<LogLogSpline>(spline));
    const ICRU_TotalStoppingPower water = ICRU_Data(20000).getTotalStoppingPowerFunction();

    const auto plain = [&spline](double energy) {
        return std::exp(spline(std::clamp(std::log(energy), spline.interval().min(), spline.interval().max())));
    };
    // Table ends (one accepted just outside), grid points and energies between them.
    std::vector<double> energies{1.0 - 5e-11, 1.0, 1000.0, 1000.0 + 5e-11};
    for (double e = 1.0; e < 1000.0; e *= 1.0137)
        energies.push_back(e);
    for (const double energy : energies) {
        const LogEnergy logEnergy(energy);
        EXPECT_EQ(logEnergy.log(), std::log(energy));
        EXPECT_EQ(stoppingPower.getTotalStoppingPower(logEnergy), plain(energy)) << energy;
        EXPECT_EQ(stoppingPower.getTotalStoppingPower(energy), plain(energy)) << energy;
        EXPECT_EQ(water.getTotalStoppingPower(logEnergy), water.getTotalStoppingPower(energy)) << energy;
    }
}

}  // namespace
}  // namespace physics
