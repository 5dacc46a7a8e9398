#include "tools/monte_carlo/ProtonTransport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace monte_carlo;

// Highland's sigma^2 (mm2) at `depth` mm of water for a pencil beam entering with `energy`: the
// Fermi-Eyges integral of theta0^2'(u) (z - u)^2, by parts 2 * integral of theta0^2(u) (z - u) du,
// with Highland's thick-target theta0^2(u) = (1 + 0.038 ln(u/X0))^2 * integral of
// (13.6 MeV / pv)^2 du / X0 and the energy along the path that of the CSDA residual range.
double highlandSigmaSquared(const WaterTable& water, double energy, double depth)
{
    const double radiationLength = 360.8;  // mm of water
    const double du = 0.01;
    double integral = 0.0, sigmaSquared = 0.0;
    for (double u = du; u <= depth + du / 2; u += du) {
        integral += highlandIntegrand(protonPv(water.energy(water.range(energy) - (u - du / 2))), radiationLength) * du;
        const double factor = 1 + 0.038 * std::log(u / radiationLength);
        sigmaSquared += 2 * integral * factor * factor * (depth - u) * du;
    }
    return sigmaSquared;
}

// The two invariants that every figure of the comparison rests on: protons of 100 MeV come to
// rest after the table's CSDA range, and a pencil beam widens as the Fermi-Eyges integral of the
// scattering model says, here Highland's. A wrong energy loss (1 % too much fails), the wrong
// radiation length or Highland's logarithm left out fails one of them.
TEST(MonteCarlo, RangeAndHighlandWidthInWater)
{
    const WaterTable water = WaterTable::read(MONTE_CARLO_WATER_TABLE);

    Settings stopping;
    stopping.energy = 100.0;
    stopping.histories = 2000;
    const Tally rest = simulate(water, checked(stopping, water));
    const double csdaRange = 77.18;  // mm: the table's row at 100 MeV, 7.718 g/cm2
    EXPECT_NEAR(rest.sumPathLength / rest.stopped, csdaRange, 0.005 * csdaRange);

    Settings pencil;
    pencil.energy = 150.0;
    pencil.histories = 20000;
    pencil.binWidth = 1.0;
    pencil.depth = 100.0;
    const Tally wide = simulate(water, checked(pencil, water));
    const double expected = highlandSigmaSquared(water, pencil.energy, 100.0);
    const std::size_t plane = 100;
    const double n = wide.crossings[plane];
    const double measured = (wide.sumXX[plane] + wide.sumYY[plane]) / (2 * n);
    EXPECT_NEAR(std::sqrt(measured), std::sqrt(expected), 0.02 * std::sqrt(expected))
        << "primaries at 100 mm: " << n;
}

}  // namespace
