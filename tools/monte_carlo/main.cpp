// monte_carlo: the independent proton Monte Carlo of ProtonTransport.h, for measuring the engine's
// models against it (tools/monte_carlo/compare.py runs both). It writes a tab-separated table, one
// row per plane across the beam, after comment lines ('#') with the settings and the totals:
//   depth_mm        the plane's depth below the surface
//   primaries       primaries crossing the plane, per proton started
//   mean_x_mm, mean_y_mm, rms_x_mm, rms_y_mm
//                   their mean lateral position and projected rms about it (the primary fluence)
//   energy_MeV_per_mm
//                   the energy deposited per mm of depth in the bin centred on the plane, per
//                   proton started (in water, times 1000 the integral depth dose in MeV mm2/g)
//   dose_rms_x_mm, dose_rms_y_mm
//                   the rms of that energy's lateral position about the axis
//
// usage: monte_carlo --energy MEV [--energy-spread MEV] [--histories N] [--seed S] [--threads N]
//                    [--scattering highland|moliere] [--radius-square MM2] [--radius-theta MMRAD]
//                    [--theta-squared RAD2] [--no-straggling] [--nuclear-law constant|bortfeld]
//                    [--nuclear-rate PER_G_CM2]
//                    [--nuclear-local SHARE] [--step-fraction F] [--largest-step MM] [--bin MM]
//                    [--depth MM] [--slab BEGIN END DENSITY STOPPING_POWER_RATIO X0 XS Z_A]...
//                    [--water TSV] [--out FILE]
// Exit codes: 0 the table is written; 1 a bad command line, table or setting (one line on stderr).
#include "tools/monte_carlo/ProtonTransport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace monte_carlo;

double number(const std::string& text)
{
    std::size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || !std::isfinite(value))
        throw std::invalid_argument("not a finite number: " + text);
    return value;
}

long wholeNumber(const std::string& text)
{
    const double value = number(text);
    if (value != std::floor(value) || value < 0 || value > 1e15)
        throw std::invalid_argument("not a whole number from 0 to 1e15: " + text);
    return static_cast<long>(value);
}

struct CommandLine {
    Settings settings;
    std::string water = MONTE_CARLO_WATER_TABLE;
    std::string out;
    bool energyGiven = false;
};

// The index of `given` among the names an option takes.
std::size_t choice(const std::string& option, const std::string& given, const std::vector<std::string>& names)
{
    for (std::size_t i = 0; i < names.size(); ++i)
        if (given == names[i])
            return i;
    throw std::invalid_argument(option + " takes " + names[0] + " or " + names[1]);
}

CommandLine parse(int argc, char** argv)
{
    CommandLine line;
    Settings& s = line.settings;
    // The options that take one number, and where it goes.
    const std::vector<std::pair<std::string, double*>> numbers{
        {"--energy-spread", &s.energySpread}, {"--radius-square", &s.radiusSquare},
        {"--radius-theta", &s.radiusTheta},   {"--theta-squared", &s.thetaSquared},
        {"--nuclear-rate", &s.nuclearRemovalRate}, {"--nuclear-local", &s.nuclearLocalShare},
        {"--step-fraction", &s.stepFraction}, {"--largest-step", &s.largestStep},
        {"--bin", &s.binWidth},               {"--depth", &s.depth}};
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--no-straggling") {
            s.straggling = false;
            continue;
        }
        const std::size_t count = name == "--slab" ? 7 : 1;
        if (i + count >= args.size())
            throw std::invalid_argument(name + " needs " + std::to_string(count) + (count == 1 ? " value" : " values"));
        const std::string& value = args[i + 1];
        const auto option = std::find_if(numbers.begin(), numbers.end(), [&](const auto& entry) { return entry.first == name; });
        if (option != numbers.end()) {
            *option->second = number(value);
        } else if (name == "--energy") {
            s.energy = number(value);
            line.energyGiven = true;
        } else if (name == "--histories") {
            s.histories = wholeNumber(value);
        } else if (name == "--seed") {
            s.seed = static_cast<std::uint64_t>(wholeNumber(value));
        } else if (name == "--threads") {
            s.threads = static_cast<int>(std::min(wholeNumber(value), 1000L));
        } else if (name == "--scattering") {
            s.scattering = choice(name, value, {"highland", "moliere"}) == 0 ? Scattering::Highland : Scattering::DifferentialMoliere;
        } else if (name == "--nuclear-law") {
            s.nuclearLaw = choice(name, value, {"constant", "bortfeld"}) == 0 ? NuclearLaw::Constant : NuclearLaw::Bortfeld;
        } else if (name == "--slab") {
            Slab slab;
            slab.begin = number(args[i + 1]);
            slab.end = number(args[i + 2]);
            slab.medium = {number(args[i + 3]), number(args[i + 4]), number(args[i + 5]), number(args[i + 6]), number(args[i + 7])};
            s.slabs.push_back(slab);
        } else if (name == "--water") {
            line.water = value;
        } else if (name == "--out") {
            line.out = value;
        } else {
            throw std::invalid_argument("unknown argument " + name);
        }
        i += count;
    }
    if (!line.energyGiven)
        throw std::invalid_argument("--energy is required");
    return line;
}

void write(std::ostream& out, const Settings& s, const Tally& tally)
{
    const double n = static_cast<double>(s.histories);
    out << std::setprecision(7);
    out << "# monte_carlo: protons in liquid water, " << s.histories << " histories, seed " << s.seed << "\n"
        << "# energy " << s.energy << " MeV, spread " << s.energySpread << " MeV; at the surface radius square "
        << s.radiusSquare << " mm2, radius theta " << s.radiusTheta << " mm rad, theta squared " << s.thetaSquared << " rad2\n"
        << "# scattering " << (s.scattering == Scattering::Highland ? "highland" : "moliere") << ", straggling "
        << (s.straggling ? "Bohr" : "off") << ", nuclear removal " << (s.nuclearLaw == NuclearLaw::Constant ? "constant, " : "Bortfeld's law, beta ")
        << s.nuclearRemovalRate << " per g/cm2 with "
        << s.nuclearLocalShare << " of the energy deposited locally\n"
        << "# steps " << s.stepFraction << " of the residual range, at most " << s.largestStep << " mm; bins "
        << s.binWidth << " mm to " << s.depth << " mm\n";
    for (const Slab& slab : s.slabs)
        out << "# slab " << slab.begin << " to " << slab.end << " mm: density " << slab.medium.density
            << " g/cm3, stopping-power ratio " << slab.medium.stoppingPowerRatio << ", X0 " << slab.medium.radiationLength
            << " g/cm2, X_S " << slab.medium.scatteringLength << " g/cm2, Z/A " << slab.medium.electronsPerMass << "\n";
    out << "# stopped " << tally.stopped / n << ", removed by nuclear interactions " << tally.removed / n
        << " per proton; stopped primaries' mean path length "
        << (tally.stopped > 0 ? tally.sumPathLength / tally.stopped : 0.0) << " mm, mean depth "
        << (tally.stopped > 0 ? tally.sumStopDepth / tally.stopped : 0.0) << " mm\n"
        << "depth_mm\tprimaries\tmean_x_mm\tmean_y_mm\trms_x_mm\trms_y_mm\tenergy_MeV_per_mm\tdose_rms_x_mm\tdose_rms_y_mm\n";
    const auto rms = [](double sum, double sumSquares, double count) {
        if (count <= 0)
            return 0.0;
        const double mean = sum / count;
        return std::sqrt(std::max(0.0, sumSquares / count - mean * mean));
    };
    for (std::size_t k = 0; k < tally.energy.size(); ++k) {
        const double count = tally.crossings[k];
        const double width = k == 0 ? s.binWidth / 2 : s.binWidth;
        const double energy = tally.energy[k];
        out << k * s.binWidth << '\t' << count / n << '\t' << (count > 0 ? tally.sumX[k] / count : 0.0) << '\t'
            << (count > 0 ? tally.sumY[k] / count : 0.0) << '\t' << rms(tally.sumX[k], tally.sumXX[k], count) << '\t'
            << rms(tally.sumY[k], tally.sumYY[k], count) << '\t' << energy / n / width << '\t'
            << (energy > 0 ? std::sqrt(tally.energyXX[k] / energy) : 0.0) << '\t'
            << (energy > 0 ? std::sqrt(tally.energyYY[k] / energy) : 0.0) << '\n';
    }
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const CommandLine line = parse(argc, argv);
        const WaterTable water = WaterTable::read(line.water);
        const Settings settings = checked(line.settings, water);
        const auto start = std::chrono::steady_clock::now();
        const Tally tally = simulate(water, settings);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (line.out.empty()) {
            write(std::cout, settings, tally);
            std::cout.flush();
            if (!std::cout)
                throw std::runtime_error("cannot write the table to standard output");
        } else {
            // Written beside its name and renamed, so that a failed run leaves no half table.
            const std::string part = line.out + ".part";
            {
                std::ofstream out(part);
                write(out, settings, tally);
                out.close();
                if (!out)
                    throw std::runtime_error("cannot write " + part);
            }
            if (std::rename(part.c_str(), line.out.c_str()) != 0)
                throw std::runtime_error("cannot rename " + part + " to " + line.out);
        }
        std::cerr << "monte_carlo: " << settings.histories << " histories in " << std::setprecision(3) << seconds << " s\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "monte_carlo: " << error.what() << "\n";
        return 1;
    }
}
