/*
 * Simulates protons one at a time through water along depth z, with slabs of other media over
 * depth ranges, and sums what they leave into a Tally: weighted crossings and their position
 * moments at planes one bin width apart, and deposited energy in bins centred on those planes.
 * simulate splits the histories into chunks of 1000, each run by Transport on its own Random
 * stream keyed by the seed and the chunk index, so a chunk's tally does not depend on which thread
 * ran it. Transport::history steps one proton: each step's length is bounded by the residual
 * range, the largest step and the next slab boundary; energy loss comes from the WaterTable's
 * range–energy relation, with optional straggling, then scattering (Highland or differential
 * Molière) and continuous nuclear removal of weight. WaterTable::read loads the log-log table, and
 * checked validates a Settings and fills in a depth of 0 or less, which simulate then uses as
 * given to size the tallies.
 */
#include "tools/monte_carlo/ProtonTransport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace monte_carlo {

namespace {

constexpr double PROTON_MASS = 938.272;         // MeV
constexpr double ELECTRON_MASS = 0.51099895;    // MeV
constexpr double BETHE_K = 0.307075;            // MeV cm2/mol, 4 pi N_A r_e^2 m_e c^2
constexpr double HIGHLAND_ENERGY = 13.6;        // MeV
constexpr double HIGHLAND_LOG = 0.038;
constexpr double MOLIERE_ENERGY = 15.0;         // MeV
constexpr double LOWEST_RESIDUAL_RANGE = 0.01;  // mm of water: below it a proton stops where it is
constexpr long CHUNK = 1000;                    // histories per random stream

// Linear interpolation in ln x and ln y. The index is clamped to 1..size-1, so values outside the
// table extrapolate along the end segments. Needs rising xs and at least two entries, which
// WaterTable::read enforces. Example: xs = ln{1, 10}, ys = ln{2, 20}, x = 100 gives i = 1, t = 2,
// result exp(ln 2 + 2 ln 10) = 200.
double lnInterpolate(double x, const std::vector<double>& xs, const std::vector<double>& ys)
{
    const double lx = std::log(x);
    const auto above = std::upper_bound(xs.begin(), xs.end(), lx);
    const std::size_t i = std::clamp<std::size_t>(static_cast<std::size_t>(above - xs.begin()), 1, xs.size() - 1);
    const double t = (lx - xs[i - 1]) / (xs[i] - xs[i - 1]);
    return std::exp(ys[i - 1] + t * (ys[i] - ys[i - 1]));
}

// Uniform and Gaussian numbers of one stream, the same on every platform for a seed.
class Random {
public:
    Random(std::uint64_t seed, std::uint64_t stream)
    {
        // Both 64-bit values are split into 32-bit halves so every bit of seed and stream reaches
        // the engine; seed_seq and mt19937_64 are fully specified by the standard, hence the same
        // sequence everywhere.
        std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                               static_cast<std::uint32_t>(stream), static_cast<std::uint32_t>(stream >> 32)};
        engine_.seed(sequence);
    }

    double uniform()  // in (0, 1)
    {
        // The top 53 bits plus one half, scaled by 2^-53, so the result is never 0 or 1 and
        // log(uniform()) in gaussian stays finite.
        return (static_cast<double>(engine_() >> 11) + 0.5) * 0x1.0p-53;
    }

    // Box–Muller: each pair of uniforms yields two independent normals, the sine one kept for the
    // next call on this stream.
    double gaussian()
    {
        if (hasSpare_) {
            hasSpare_ = false;
            return spare_;
        }
        const double radius = std::sqrt(-2.0 * std::log(uniform()));
        const double angle = 2.0 * M_PI * uniform();
        spare_ = radius * std::sin(angle);
        hasSpare_ = true;
        return radius * std::cos(angle);
    }

private:
    std::mt19937_64 engine_;
    double spare_ = 0.0;
    bool hasSpare_ = false;
};

struct Vector {
    double x, y, z;
};

Vector operator+(Vector a, Vector b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vector operator*(double s, Vector a) { return {s * a.x, s * a.y, s * a.z}; }
Vector cross(Vector a, Vector b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vector unit(Vector a) { return (1.0 / std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z)) * a; }

// The medium wherever no slab covers the depth: a default-constructed Medium.
const Medium WATER{};

class Transport {
public:
    // One plane per bin width from 0 to the depth inclusive: depth 30 mm with 1 mm bins gives 31
    // planes at 0, 1, ..., 30 mm.
    Transport(const WaterTable& water, const Settings& settings)
        : water_(water), settings_(settings),
          planes_(static_cast<std::size_t>(std::floor(settings.depth / settings.binWidth)) + 1)
    {
    }

    // Runs the given number of histories on stream index; the same seed and index always give the
    // same tally.
    Tally chunk(std::uint64_t index, long histories) const
    {
        Tally tally(planes_);
        Random random(settings_.seed, index);
        for (long i = 0; i < histories; ++i)
            history(random, tally);
        return tally;
    }

private:
    // The medium at depth z and the depths of the slab boundaries around it.
    const Medium& mediumAt(double z, double& above, double& below) const
    {
        // Every slab is scanned; a later slab covering z overrides an earlier one. Slabs are
        // half-open [begin, end), and a boundary equal to z counts as above, so a proton exactly
        // on a boundary looks ahead to the next one.
        const Medium* found = &WATER;
        above = -std::numeric_limits<double>::infinity();
        below = std::numeric_limits<double>::infinity();
        for (const Slab& slab : settings_.slabs) {
            for (double boundary : {slab.begin, slab.end}) {
                if (boundary <= z)
                    above = std::max(above, boundary);
                else
                    below = std::min(below, boundary);
            }
            if (slab.begin <= z && z < slab.end)
                found = &slab.medium;
        }
        return *found;
    }

    void history(Random& random, Tally& tally) const
    {
        // The starting phase space: x and its angle from the moments' covariance, y likewise.
        const auto sample = [&]() {
            // Correlated pair: position sigma*first and angle slope*first + rest*second give the
            // angle variance slope² + rest² = thetaSquared and covariance sigma*slope =
            // radiusTheta. Example: radiusSquare 4, radiusTheta 0.002, thetaSquared 1e-6 give
            // sigma 2, slope 0.001, rest 0. With no radius the position is 0 and the angle comes
            // from thetaSquared alone.
            const double first = random.gaussian(), second = random.gaussian();
            if (settings_.radiusSquare <= 0.0)
                return std::array<double, 2>{0.0, std::sqrt(settings_.thetaSquared) * second};
            const double sigma = std::sqrt(settings_.radiusSquare);
            const double slope = settings_.radiusTheta / sigma;
            const double rest = std::sqrt(std::max(0.0, settings_.thetaSquared - slope * slope));
            return std::array<double, 2>{sigma * first, slope * first + rest * second};
        };
        const auto [x0, ax] = sample();
        const auto [y0, ay] = sample();
        Vector position{x0, y0, 0.0};
        // The sampled angles are projected angles, so their tangents form the direction before
        // normalising.
        Vector direction = unit({std::tan(ax), std::tan(ay), 1.0});
        double energy = settings_.energy + settings_.energySpread * random.gaussian();
        // A sampled energy of 0 or less drops the history before anything is scored, not even its
        // plane-0 crossing.
        if (energy <= 0.0)
            return;
        const double pvAtSurface = protonPv(energy);
        double radiationLengths = 0.0, highlandIntegral = 0.0, highlandSquare = 0.0;
        // The primary's weight: the share of it not yet removed by nuclear interactions, which it
        // loses continuously, depositing the local share of the energy at once, rather than by
        // chance, which would put rare deposits of the whole energy share into the depth dose.
        double weight = 1.0;
        double pathLength = 0.0;
        // The start counts as a crossing of plane 0 with full weight (a = b at z = 0).
        score(tally, weight, position, position);

        for (;;) {
            double above, below;
            const Medium& medium = mediumAt(position.z, above, below);
            const double residualRange = water_.range(energy);
            // Below 0.01 mm of residual water range the remaining weighted energy is deposited on
            // the spot and the stop statistics are summed with the weight.
            if (residualRange < LOWEST_RESIDUAL_RANGE) {
                deposit(tally, position, position, weight * energy);
                tally.stopped += weight;
                tally.sumPathLength += weight * pathLength;
                tally.sumStopDepth += weight * position.z;
                return;
            }
            const double waterPerMm = medium.density * medium.stoppingPowerRatio;
            // The step is stepFraction of the residual range in mm of this medium (range divided
            // by density times stopping-power ratio), capped by largestStep, e.g. 0.02 × 100 mm in
            // water gives 2 mm. It is then clipped to reach the next boundary along the direction,
            // plus 1e-9 mm so the next mediumAt already sees the new medium.
            double step = std::min(settings_.stepFraction * residualRange / waterPerMm, settings_.largestStep);
            if (direction.z > 0.0 && below < std::numeric_limits<double>::infinity())
                step = std::min(step, (below - position.z) / direction.z + 1e-9);
            if (direction.z < 0.0 && above > -std::numeric_limits<double>::infinity())
                step = std::min(step, (above - position.z) / direction.z + 1e-9);
            const double massPerMm = medium.density / 10.0;  // g/cm2 per mm

            // Energy: the continuous slowing down over the step, and its straggling.
            const double waterStep = step * waterPerMm;
            // The end energy is the energy of the residual range minus the water-equivalent step,
            // or 0 if the step uses the whole range; the middle energy, floored at the lowest
            // residual range, drives straggling, scattering and the removal deposit.
            const double endEnergy = waterStep < residualRange ? water_.energy(residualRange - waterStep) : 0.0;
            const double middleEnergy = water_.energy(std::max(residualRange - waterStep / 2, LOWEST_RESIDUAL_RANGE));
            double loss = energy - endEnergy;
            // The energy-loss variance from BETHE_K, the electron mass, Z/A and the areal density
            // of the step, with the relativistic factor at the middle energy; the straggled loss
            // is clamped to lie between 0 and the current energy.
            if (settings_.straggling) {
                const double total = middleEnergy + PROTON_MASS;
                const double beta2 = middleEnergy * (middleEnergy + 2 * PROTON_MASS) / (total * total);
                const double variance = BETHE_K * ELECTRON_MASS * medium.electronsPerMass * step * massPerMm
                                        * (1 - beta2 / 2) / (1 - beta2);
                loss = std::clamp(loss + std::sqrt(variance) * random.gaussian(), 0.0, energy);
            }

            // Scattering: the angle's variance over the step, then the angles and the displacement.
            const double pv = protonPv(middleEnergy);
            double thetaSquared;
            // Highland with the logarithmic factor taken over the whole path so far: total
            // variance = (sum of (13.6/pv)² per radiation length) × (1 + 0.038 ln L)². The step's
            // variance is the rise of that total, floored at 0, since the log factor can shrink
            // the total early on.
            if (settings_.scattering == Scattering::Highland) {
                const double lengths = step * massPerMm / medium.radiationLength;
                radiationLengths += lengths;
                highlandIntegral += highlandIntegrand(pv, 1.0) * lengths;
                const double factor = 1 + HIGHLAND_LOG * std::log(radiationLengths);
                const double next = highlandIntegral * factor * factor;
                thetaSquared = std::max(0.0, next - highlandSquare);
                highlandSquare = next;
            } else {
                // The Molière rate at this pv relative to the surface pv, times the step's areal
                // density in g/cm².
                thetaSquared = differentialMoliere(pv, pvAtSurface, medium.scatteringLength) * step * massPerMm;
            }
            const double theta = std::sqrt(thetaSquared);
            // A perpendicular pair: the cross product uses the z axis, or the x axis when the
            // direction is already close to z, so it never nears zero; other is unit since
            // direction and across are unit and orthogonal.
            const Vector across = unit(cross(std::abs(direction.z) < 0.9 ? Vector{0, 0, 1} : Vector{1, 0, 0}, direction));
            const Vector other = cross(direction, across);
            std::array<double, 2> shift{}, angle{};
            for (int plane = 0; plane < 2; ++plane) {
                const double first = random.gaussian(), second = random.gaussian();
                // Sharing second between shift and angle gives the displacement variance
                // step²θ²(1/12 + 1/4) = step²θ²/3 and covariance stepθ²/2 with the angle, the
                // moments of scattering spread evenly over the step.
                shift[plane] = step * theta * (first / std::sqrt(12.0) + second / 2);
                angle[plane] = theta * second;
            }
            const Vector next = position + step * direction + shift[0] * across + shift[1] * other;
            direction = unit(direction + std::tan(angle[0]) * across + std::tan(angle[1]) * other);

            // Removal over the step, its energy deposited along it at the energy in its middle.
            const double beta = settings_.nuclearRemovalRate / 10;  // per mm of water
            // Constant law: the fraction 1 − exp(−rate × areal density) of the current weight.
            // Otherwise a share beta × water step / (1 + beta × residual range), with beta per mm
            // of water and the step capped at the residual range.
            const double removed = settings_.nuclearLaw == NuclearLaw::Constant
                ? weight * -std::expm1(-settings_.nuclearRemovalRate * step * massPerMm)
                : weight * beta * std::min(waterStep, residualRange) / (1 + beta * residualRange);
            // The weighted electronic loss plus the local share of the removed weight's energy,
            // taken at the step's middle energy (energy − loss/2).
            deposit(tally, position, next, weight * loss + removed * settings_.nuclearLocalShare * (energy - loss / 2));
            tally.removed += removed;
            // Weight drops before scoring, so the planes crossed in this step count the weight
            // left after removal.
            weight -= removed;
            score(tally, weight, position, next);
            pathLength += step;
            position = next;
            energy -= loss;
            // A proton leaving past the depth or back through the surface ends its history; the
            // energy it still carries is not tallied.
            if (position.z > settings_.depth || position.z < 0.0)
                return;
        }
    }

    // The planes k * bin width that a step from a to b crosses travelling downstream (plane 0 for
    // the start, a = b at the surface), each crossing counted with the primary's weight.
    void score(Tally& tally, double weight, Vector a, Vector b) const
    {
        const double width = settings_.binWidth;
        // Only steps moving downstream score, so backward crossings are never subtracted. Planes
        // counted run from the first above a.z up to b.z inclusive: width 1, a.z 2.3, b.z 4.1
        // score planes 3 and 4, with x and y interpolated at each plane.
        const bool start = a.z == 0.0 && b.z == 0.0;
        if (b.z <= a.z && !start)
            return;
        for (auto k = start ? std::size_t{0} : static_cast<std::size_t>(std::floor(a.z / width)) + 1;
             k < planes_ && k * width <= b.z; ++k) {
            const double f = start ? 0.0 : (k * width - a.z) / (b.z - a.z);
            const double x = a.x + f * (b.x - a.x), y = a.y + f * (b.y - a.y);
            tally.crossings[k] += weight;
            tally.sumX[k] += weight * x;
            tally.sumY[k] += weight * y;
            tally.sumXX[k] += weight * x * x;
            tally.sumYY[k] += weight * y * y;
        }
    }

    // The energy spread evenly over the depths from a to b, into the bins centred on the planes.
    void deposit(Tally& tally, Vector a, Vector b, double energy) const
    {
        const double width = settings_.binWidth;
        const double x = (a.x + b.x) / 2, y = (a.y + b.y) / 2;
        const double low = std::min(a.z, b.z), high = std::max(a.z, b.z);
        // Bin k covers [(k − 0.5)w, (k + 0.5)w), so rounding z/w finds it. Each bin gets its
        // overlap over the segment length: w 1, low 0.2, high 1.2 give 0.3 to bin 0 and 0.7 to bin
        // 1. A zero-length segment gives its bin everything; parts outside bins 0..last go
        // nowhere.
        const auto bin = [&](double z) { return static_cast<long>(std::floor(z / width + 0.5)); };
        const long last = static_cast<long>(planes_) - 1;
        for (long k = std::max(0L, bin(low)); k <= std::min(last, bin(high)); ++k) {
            const double share = high > low
                ? (std::min(high, (k + 0.5) * width) - std::max(low, (k - 0.5) * width)) / (high - low)
                : 1.0;
            if (share <= 0.0)
                continue;
            tally.energy[k] += share * energy;
            tally.energyXX[k] += share * energy * x * x;
            tally.energyYY[k] += share * energy * y * y;
        }
    }

    // References: the WaterTable and Settings must outlive the Transport, as they do within
    // simulate.
    const WaterTable& water_;
    const Settings& settings_;
    std::size_t planes_;
};

}  // namespace

WaterTable::WaterTable(std::vector<double> lnEnergy, std::vector<double> lnStoppingPower, std::vector<double> lnRange)
    : lnEnergy_(std::move(lnEnergy)), lnStoppingPower_(std::move(lnStoppingPower)), lnRange_(std::move(lnRange))
{
}

// Skips blank lines, '#' lines and lines starting with a letter; every other line must hold
// energy, stopping power and range, all above 0, with energies and ranges strictly rising so both
// interpolation directions are well defined, and at least two rows for one segment.
WaterTable WaterTable::read(const std::string& path)
{
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("cannot open the water table " + path);
    std::vector<double> lnEnergy, lnStoppingPower, lnRange;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#' || std::isalpha(static_cast<unsigned char>(line[0])))
            continue;
        std::istringstream fields(line);
        double energy = 0, stoppingPower = 0, range = 0;
        if (!(fields >> energy >> stoppingPower >> range) || energy <= 0 || stoppingPower <= 0 || range <= 0)
            throw std::runtime_error("the water table " + path + " has a row that is not three numbers above 0: " + line);
        if (!lnEnergy.empty() && (std::log(energy) <= lnEnergy.back() || std::log(range * 10) <= lnRange.back()))
            throw std::runtime_error("the water table " + path + " has energies or ranges that do not rise: " + line);
        lnEnergy.push_back(std::log(energy));
        lnStoppingPower.push_back(std::log(stoppingPower / 10));  // MeV/mm at 1 g/cm3
        lnRange.push_back(std::log(range * 10));                  // mm at 1 g/cm3
    }
    if (lnEnergy.size() < 2)
        throw std::runtime_error("the water table " + path + " has fewer than two rows");
    return WaterTable(std::move(lnEnergy), std::move(lnStoppingPower), std::move(lnRange));
}

double WaterTable::range(double energy) const { return lnInterpolate(energy, lnEnergy_, lnRange_); }
double WaterTable::energy(double range) const { return lnInterpolate(range, lnRange_, lnEnergy_); }
double WaterTable::stoppingPower(double energy) const { return lnInterpolate(energy, lnEnergy_, lnStoppingPower_); }

// All per-plane vectors have the same size; add expects the other tally to have at least as many
// planes, as with the same settings.
Tally::Tally(std::size_t planes)
    : crossings(planes), sumX(planes), sumY(planes), sumXX(planes), sumYY(planes),
      energy(planes), energyXX(planes), energyYY(planes)
{
}

void Tally::add(const Tally& other)
{
    const auto addAll = [](std::vector<double>& to, const std::vector<double>& from) {
        for (std::size_t i = 0; i < to.size(); ++i)
            to[i] += from[i];
    };
    addAll(crossings, other.crossings);
    addAll(sumX, other.sumX);
    addAll(sumY, other.sumY);
    addAll(sumXX, other.sumXX);
    addAll(sumYY, other.sumYY);
    addAll(energy, other.energy);
    addAll(energyXX, other.energyXX);
    addAll(energyYY, other.energyYY);
    stopped += other.stopped;
    sumPathLength += other.sumPathLength;
    sumStopDepth += other.sumStopDepth;
    removed += other.removed;
}

// p·v = T(T + 2m)/(T + m) for kinetic energy T in MeV: T = 100 gives about 190.4 MeV.
double protonPv(double energy)
{
    return energy * (energy + 2 * PROTON_MASS) / (energy + PROTON_MASS);
}

double highlandIntegrand(double pv, double radiationLength)
{
    return (HIGHLAND_ENERGY / pv) * (HIGHLAND_ENERGY / pv) / radiationLength;
}

// Zero while pv has not dropped below its surface value; the fit's factor, in log10 of 1 − ratio²
// and of pv, is floored at 0.
double differentialMoliere(double pv, double pvAtSurface, double scatteringLength)
{
    const double ratio = pv / pvAtSurface;
    if (ratio >= 1.0)
        return 0.0;
    const double lost = std::log10(1 - ratio * ratio), lgPv = std::log10(pv);
    const double f = 0.5244 + 0.1975 * lost + 0.2320 * lgPv - 0.0098 * lgPv * lost;
    return std::max(0.0, f) * (MOLIERE_ENERGY / pv) * (MOLIERE_ENERGY / pv) / scatteringLength;
}

// Takes the settings by value and returns them with the depth filled in, throwing invalid_argument
// on the first broken rule. The radiusTheta bound keeps the sampled rest term real. A depth of 0
// or less becomes 1.15 times the water range at energy plus five spreads, plus 5 mm; the 1e7 bin
// cap bounds the tally vectors.
Settings checked(Settings settings, const WaterTable& water)
{
    const auto require = [](bool ok, const char* what) {
        if (!ok)
            throw std::invalid_argument(what);
    };
    const auto finite = [](double value) { return std::isfinite(value); };
    require(finite(settings.energy) && settings.energy >= 1.0 && settings.energy <= 1000.0, "the energy must lie between 1 and 1000 MeV");
    require(finite(settings.energySpread) && settings.energySpread >= 0.0, "the energy spread must be 0 or more");
    require(finite(settings.radiusSquare) && settings.radiusSquare >= 0.0, "the radius square must be 0 or more");
    require(finite(settings.thetaSquared) && settings.thetaSquared >= 0.0 && settings.thetaSquared <= 0.01,
            "the theta squared must lie between 0 and 0.01");
    require(finite(settings.radiusTheta)
                && settings.radiusTheta * settings.radiusTheta <= settings.radiusSquare * settings.thetaSquared * (1 + 1e-9),
            "the radius theta squared must not exceed the radius square times the theta squared");
    require(finite(settings.nuclearRemovalRate) && settings.nuclearRemovalRate > 0.0, "the nuclear removal rate must be above 0");
    require(finite(settings.nuclearLocalShare) && settings.nuclearLocalShare >= 0.0 && settings.nuclearLocalShare <= 1.0,
            "the locally deposited share must lie between 0 and 1");
    require(finite(settings.stepFraction) && settings.stepFraction > 0.0 && settings.stepFraction <= 0.1,
            "the step fraction must lie above 0 and at most 0.1");
    require(finite(settings.largestStep) && settings.largestStep > 0.0, "the largest step must be above 0");
    require(finite(settings.binWidth) && settings.binWidth >= 0.01, "the bin width must be at least 0.01 mm");
    require(settings.histories > 0, "the number of histories must be above 0");
    require(settings.threads > 0 && settings.threads <= 256, "the number of threads must lie between 1 and 256");
    for (const Slab& slab : settings.slabs) {
        const Medium& m = slab.medium;
        require(finite(slab.begin) && finite(slab.end) && slab.begin >= 0.0 && slab.end > slab.begin,
                "a slab must begin at 0 mm or deeper and end deeper than it begins");
        require(finite(m.density) && finite(m.stoppingPowerRatio) && finite(m.radiationLength) && finite(m.scatteringLength)
                    && finite(m.electronsPerMass) && m.density > 0 && m.stoppingPowerRatio > 0 && m.radiationLength > 0
                    && m.scatteringLength > 0 && m.electronsPerMass > 0,
                "a slab's density, stopping-power ratio, radiation length, scattering length and Z/A must be above 0");
    }
    if (settings.depth <= 0.0)
        settings.depth = 1.15 * water.range(settings.energy + 5 * settings.energySpread) + 5.0;
    require(finite(settings.depth) && settings.depth / settings.binWidth < 1e7, "the depth must be under 1e7 bin widths");
    return settings;
}

// Histories split into ceil(histories/1000) chunks: 2500 gives 1000, 1000 and 500. Up to
// min(threads, chunks) workers, the calling thread included, take chunk indices from the atomic
// counter and each writes only its own slot, so no lock is needed.
Tally simulate(const WaterTable& water, const Settings& settings)
{
    const Transport transport(water, settings);
    const long chunks = (settings.histories + CHUNK - 1) / CHUNK;
    std::vector<Tally> tallies(static_cast<std::size_t>(chunks));
    std::atomic<long> nextChunk{0};
    const auto work = [&]() {
        for (long c = nextChunk++; c < chunks; c = nextChunk++)
            tallies[static_cast<std::size_t>(c)] = transport.chunk(static_cast<std::uint64_t>(c),
                                                                   std::min(CHUNK, settings.histories - c * CHUNK));
    };
    std::vector<std::thread> threads;
    for (int t = 1; t < std::min<long>(settings.threads, chunks); ++t)
        threads.emplace_back(work);
    work();
    for (std::thread& thread : threads)
        thread.join();

    // At least one chunk exists once checked has required histories above 0; summing in chunk
    // order keeps the floating-point total the same for any thread count.
    Tally total = std::move(tallies.front());
    for (std::size_t c = 1; c < tallies.size(); ++c)
        total.add(tallies[c]);
    return total;
}

}  // namespace monte_carlo
