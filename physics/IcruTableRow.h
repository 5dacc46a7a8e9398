#pragma once

namespace physics {

// One row of a stopping-power and range table as the table files give it: kinetic energy (MeV),
// electronic, nuclear and total mass stopping power (MeV cm2/g), CSDA range (g/cm2) and the
// detour factor.
struct IcruTableRow {
    double energy;
    double electronicStoppingPower;
    double nuclearStoppingPower;
    double totalStoppingPower;
    double csdaRange;
    double detourFactor;
};

}  // namespace physics
