// A small condensed-history Monte Carlo of protons in liquid water (and slabs across the beam),
// written apart from the engine so that the engine's models can be measured against it: it uses
// the standard library and the liquid-water stopping-power table only, none of the engine's code.
//
// The physics, per proton, in steps of 1 % of the residual range (at most 1 mm):
//  - energy loss: the continuous-slowing-down approximation from the ICRU Report 49 (NIST PSTAR)
//    liquid-water table (data/reference/water-liquid-proton-range.tsv), log-log interpolated
//    between its rows: a step of s mm of water takes a proton of residual range R to the energy of
//    the residual range R - s. A slab of another medium is water with a constant ratio of mass
//    stopping powers, its steps counted as s * density * ratio mm of water.
//  - energy-loss straggling: a Gaussian per step with Bohr's variance and its relativistic factor,
//    K * me c2 * (Z/A) * rho * s * (1 - beta2/2) / (1 - beta2), K = 0.307075 MeV cm2/mol, about
//    0.0871 MeV2 per g/cm2 of water at low energy (Z/A = 0.5551 mol/g); the loss is kept between
//    0 and the proton's energy.
//  - multiple Coulomb scattering: per step, in two projected planes, a Gaussian angle together
//    with the lateral displacement correlated with it (Review of Particle Physics, passage of
//    particles through matter: y = s*theta0*(z1/sqrt(12) + z2/2), theta = z2*theta0), theta0^2 one
//    of
//      * Highland: Highland's formula for a thick target along the proton's own path,
//        theta0^2(t) = (1 + 0.038 ln t)^2 * J(t), J(t) the integral of (13.6 MeV / pv)^2 dt over the
//        path so far and t that path in radiation lengths (water: X0 = 36.08 g/cm2); a step takes
//        the increase of theta0^2 over it;
//      * differential Moliere: Gottschalk's scattering power (Med. Phys. 37, 2010)
//        T = f(pv, p1v1) * (15 MeV / pv)^2 / X_S with f = 0.5244 + 0.1975 lg(1 - (pv/p1v1)^2)
//        + 0.2320 lg(pv) - 0.0098 lg(pv) lg(1 - (pv/p1v1)^2), p1v1 the proton's pv at the surface
//        and X_S the scattering length (water: 46.88 g/cm2); taken as 0 where f is below 0.
//    Gaussians only: no single-scattering tail.
//  - nuclear interactions: primaries are removed at a constant rate per mass thickness, 0.012 per
//    g/cm2 by default (1.2 % per cm of water: the nonelastic cross section of oxygen, about 0.35 b
//    over therapeutic energies in ICRU Report 63 and Janni's tables, is 1.17 % per cm of water),
//    or, for comparison with depth-dose curves made with it, by Bortfeld's law (Med. Phys. 1997),
//    the fluence falling as 1 + beta * r with r the residual range in water and beta the same
//    0.012 per g/cm2. A share of the removed protons' kinetic energy, 0.6 by default (Bortfeld's
//    gamma), is deposited where they interact and the rest is dropped. The removal is carried as
//    a weight that each primary loses continuously, so the local share is deposited along every
//    step rather than in rare lumps of whole protons. No secondary is transported: the dose of
//    the nuclear halo around a pencil beam is not modelled.
//  - a proton whose residual range falls below 0.01 mm of water (about 0.5 MeV) deposits its
//    energy where it is.
// Scored, per proton started: at planes every bin width deep, the primaries crossing the plane and
// their first and second lateral moments (the projected rms of the primary fluence); in bins of one
// bin width centred on the planes, the energy deposited (the integral depth dose) and its second
// lateral moments; the path length and depth of the primaries that came to rest.
//
// The beam starts at the surface z = 0 travelling along +z: Gaussian in x and y alike with the
// Fermi-Eyges moments (radius square, radius theta, theta squared) given there, its energy
// Gaussian around the mean. Histories run in chunks of a fixed size, each with a random stream of
// its own seeded from the seed and the chunk's index, and the chunks' tallies are added in order:
// the result depends on the seed and the settings, not on the number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace monte_carlo {

// The liquid-water table: per row the energy (MeV), the total mass stopping power (MeV cm2/g) and
// the CSDA range (g/cm2), read from its tab-separated file (lines starting with '#' and the column
// names skipped).
class WaterTable {
public:
    static WaterTable read(const std::string& path);

    double range(double energy) const;          // CSDA range, mm of water at 1 g/cm3
    double energy(double range) const;          // the energy (MeV) of a residual range (mm)
    double stoppingPower(double energy) const;  // MeV/mm in water at 1 g/cm3

private:
    WaterTable(std::vector<double> lnEnergy, std::vector<double> lnStoppingPower, std::vector<double> lnRange);

    std::vector<double> lnEnergy_;
    std::vector<double> lnStoppingPower_;
    std::vector<double> lnRange_;  // ln of mm
};

// A medium, described by what the transport takes of it.
struct Medium {
    double density = 1.0;              // g/cm3
    double stoppingPowerRatio = 1.0;   // its mass stopping power over water's, at every energy
    double radiationLength = 36.08;    // X0, g/cm2 (Highland)
    double scatteringLength = 46.88;   // X_S, g/cm2 (differential Moliere)
    double electronsPerMass = 0.5551;  // Z/A, mol/g (straggling)
};

// A slab of a medium across the beam between two depths (mm); water elsewhere.
struct Slab {
    double begin = 0.0;
    double end = 0.0;
    Medium medium;
};

enum class Scattering { Highland, DifferentialMoliere };
enum class NuclearLaw { Constant, Bortfeld };

struct Settings {
    double energy = 100.0;        // MeV, the mean
    double energySpread = 0.0;    // MeV, one standard deviation
    double radiusSquare = 0.0;    // mm2, at the surface, x and y alike
    double radiusTheta = 0.0;     // mm rad
    double thetaSquared = 0.0;    // rad2
    Scattering scattering = Scattering::Highland;
    std::vector<Slab> slabs;
    bool straggling = true;
    NuclearLaw nuclearLaw = NuclearLaw::Constant;
    double nuclearRemovalRate = 0.012;  // per g/cm2 (Bortfeld: beta)
    double nuclearLocalShare = 0.6;     // of the interacting proton's kinetic energy
    double stepFraction = 0.01;         // of the residual range
    double largestStep = 1.0;           // mm
    double binWidth = 0.2;              // mm
    double depth = 0.0;                 // mm scored; protons beyond it are dropped; 0: 1.15 times the range plus 5 mm
    long histories = 10000;
    std::uint64_t seed = 1;
    int threads = 1;
};

// Per proton started once normalised; raw sums inside.
struct Tally {
    explicit Tally(std::size_t planes = 0);
    void add(const Tally& other);

    // At plane k (depth k * bin width): primaries crossing it and the sums of x, y, x2, y2 (mm).
    std::vector<double> crossings, sumX, sumY, sumXX, sumYY;
    // In the bin centred on plane k: energy deposited (MeV) and the sums of energy * x2, * y2.
    std::vector<double> energy, energyXX, energyYY;
    double stopped = 0.0;         // primaries that came to rest
    double sumPathLength = 0.0;   // mm, theirs
    double sumStopDepth = 0.0;    // mm, theirs
    double removed = 0.0;         // primaries removed by nuclear interactions
};

// Validates the settings (std::invalid_argument with what is wrong), fills in the default depth.
Settings checked(Settings settings, const WaterTable& water);

Tally simulate(const WaterTable& water, const Settings& settings);

// Scattering powers per g/cm2 for the models above, at pv (MeV); Highland's is the local part
// (13.6 MeV / pv)^2 / X0 that J(t) integrates.
double highlandIntegrand(double pv, double radiationLength);
double differentialMoliere(double pv, double pvAtSurface, double scatteringLength);
double protonPv(double energy);  // MeV

}  // namespace monte_carlo
