/*
 * Builds one material's stopping-power and range table, either from a text file or from the
 * compiled-in water rows, and turns it into log-log splines on uniform grids. readFile or
 * builtInWater fills a LogTable with every column converted to mm-based units and stored as a
 * natural logarithm. input checks that table, eagerly resamples the total stopping power, the CSDA
 * range and the inverse energy-for-range, and hands the electronic, nuclear and detour columns to
 * UnreadColumns. The private constructor then moves each spline into its member. Copies of
 * ICRU_Data hold the same UnreadColumns through the shared_ptr, so its lazy splines are built once
 * for all of them.
 */
#include "physics/ICRU_Data.h"

#include "physics/BuiltInWaterTable.h"
#include "physics/IcruTableRow.h"
#include "physics/TextFile.h"

#include "diagnostics/Contract.h"
#include "platform/Files.h"
#include "numerics/function/PartitionedFunction1D.h"
#include "numerics/function/PartitionedSpline1DOnConsecutiveSortedGrid.h"
#include "numerics/function/SampledFunction1D.h"
#include "numerics/function/SplineBoundaryCondition.h"
#include "numerics/geometry/UniformGrid1D.h"

#include <cmath>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace physics {

// The table in the units of the engine (MeV, MeV mm2/g, g/mm2, g/mm3), each column as natural
// logarithms.
struct ICRU_Data::LogTable {
    std::string name;
    std::string materialName;
    double density = 0.;
    double radiationLength = 0.;
    std::vector<double> energy;
    std::vector<double> electronic;
    std::vector<double> nuclear;
    std::vector<double> total;
    std::vector<double> csdaRange;
    std::vector<double> detourFactor;

    // Stopping powers go from MeV cm2/g to MeV mm2/g by multiplying by 100, since 1 cm2 = 100 mm2;
    // ranges go from g/cm2 to g/mm2 by dividing by 100. For example, 2.0 MeV cm2/g is stored as
    // log(200) ≈ 5.30.
    void append(const IcruTableRow& row)
    {
        energy.push_back(std::log(row.energy));
        electronic.push_back(std::log(row.electronicStoppingPower * 100.));
        nuclear.push_back(std::log(row.nuclearStoppingPower * 100.));
        total.push_back(std::log(row.totalStoppingPower * 100.));
        csdaRange.push_back(std::log(row.csdaRange / 100.));
        detourFactor.push_back(std::log(row.detourFactor));
    }
};

namespace {

// Prefix of every text thrown by failedToRead and readPositive.
constexpr const char* FORMAT_ERROR = "ICRU_Data::readFile - File format error: ";

// readName completes the read-failure text; label names the field in the other texts.
struct Field {
    // The text reads, for example, "...File format error: Failed to read the density".
    const char* readName;
    const char* label;
};

constexpr Field DENSITY{"density", "density"};
constexpr Field RADIATION_LENGTH{"radiation length", "radiation length"};
constexpr Field KINETIC_ENERGY{"kinetic energy", "kinetic energy"};
constexpr Field ELECTRONIC{"electronic stopping power", "electronic stopping power"};
constexpr Field NUCLEAR{"nuclear stopping power", "nuclear stopping power"};
constexpr Field TOTAL{"total stopping power", "total stopping power"};
constexpr Field CSDA_RANGE{"CSDA range", "CSDA range"};
constexpr Field DETOUR_FACTOR{"detourFactor factor", "detour factor"};

std::string tablePath(const std::string& folder, const std::string& name) { return joinPath(folder, name + ".txt"); }

[[noreturn]] void failedToRead(const char* what)
{
    throw std::domain_error(std::string(FORMAT_ERROR) + "Failed to read the " + what);
}

// Every table value is a positive quantity that is stored as its logarithm.
double readPositive(std::istream& in, const Field& field)
{
    double value = 0.;
    // This also fails at end of file or on a non-numeric token, which is how a file shorter than
    // its announced count is caught.
    if (!(in >> value))
        failedToRead(field.readName);
    // The negated comparison also rejects NaN, because every comparison with NaN is false;
    // isfinite rejects infinity. Zero is refused because its logarithm would be -inf.
    if (!(value > 0.) || !std::isfinite(value))
        throw std::domain_error(std::string(FORMAT_ERROR) + "The " + field.label + " is not a positive number");
    return value;
}

// Interpolates the (x, y) log table linearly, samples it at every grid point, and wraps those
// samples in a LogLogSpline over the same grid, with 1 and the two zero boundary conditions.
std::unique_ptr<LogLogSpline> resample(const std::vector<double>& x, const std::vector<double>& y,
                                       const numerics::UniformGrid1D& grid)
{
    numerics::PartitionedSpline1DOnConsecutiveSortedGrid<double> linearInterpolator(
        numerics::PartitionedFunction1D<double>(x, y));
    // The interpolator walks forward through the table, so the grid is sampled in ascending order.
    std::vector<double> samples = linearInterpolator.sample(grid);
    const numerics::SplineBoundaryConditions<double> linearExtrapolation(numerics::SplineBoundaryCondition<double>(0),
                                                                         numerics::SplineBoundaryCondition<double>(0));
    return std::make_unique<LogLogSpline>(numerics::SampledFunction1D<double>(grid, std::move(samples)), 1,
                                          linearExtrapolation);
}

}  // namespace

// A request builds a dozen tables and no calculation reads these three columns: resampling them
// at once was half the cost of a table and half its memory. They are resampled from the kept
// columns on the first call, as the others are at construction, so they give the same values.
class ICRU_Data::UnreadColumns {
public:
    // The columns are copied because the LogTable is a temporary in every constructor; the lazy
    // splines must not refer to it after construction.
    UnreadColumns(const LogTable& table, const numerics::UniformGrid1D& logEnergyGrid)
        : m_energy(table.energy)
        , m_electronic(table.electronic)
        , m_nuclear(table.nuclear)
        , m_detourFactor(table.detourFactor)
        , m_logEnergyGrid(logEnergyGrid)
    {
    }

    const LogLogSpline& electronic() { return *splines().electronic; }
    const LogLogSpline& nuclear() { return *splines().nuclear; }
    const LogLogSpline& detourFactor() { return *splines().detourFactor; }

private:
    struct Splines {
        std::unique_ptr<LogLogSpline> electronic;
        std::unique_ptr<LogLogSpline> nuclear;
        std::unique_ptr<LogLogSpline> detourFactor;
    };

    const Splines& splines()
    {
        // Concurrent first calls wait until one of them has run the lambda. If resampling throws,
        // the flag stays unset and the next call tries again.
        std::call_once(m_resampled, [this] {
            m_splines.electronic = resample(m_energy, m_electronic, m_logEnergyGrid);
            m_splines.nuclear = resample(m_energy, m_nuclear, m_logEnergyGrid);
            m_splines.detourFactor = resample(m_energy, m_detourFactor, m_logEnergyGrid);
        });
        return m_splines;
    }

    std::vector<double> m_energy;
    std::vector<double> m_electronic;
    std::vector<double> m_nuclear;
    std::vector<double> m_detourFactor;
    numerics::UniformGrid1D m_logEnergyGrid;
    std::once_flag m_resampled;
    Splines m_splines;
};

// Bundle returned by input, so that the delegating constructor can move each spline into its
// member.
struct ICRU_Data::Splines {
    std::unique_ptr<LogLogSpline> total;
    std::unique_ptr<LogLogSpline> csdaRange;
    std::unique_ptr<LogLogSpline> energyForRange;
    std::shared_ptr<UnreadColumns> unreadColumns;
};

// The function-try-block catches std::domain_error from both readFile and input. Other exceptions,
// such as the failure to open the file, pass through unchanged.
ICRU_Data::ICRU_Data(const std::string& folder, const std::string& name, std::int32_t sampleCount)
try
    : ICRU_Data(readFile(folder, name), sampleCount)
{
} catch (const std::domain_error& error) {
    // Every domain error here is the table's: the same failure, naming the file besides.
    throw platform::FileFault<std::domain_error>(
        error, platform::fileFailureText("Could not read file", tablePath(folder, name), error.what()));
}

ICRU_Data::ICRU_Data(std::int32_t sampleCount) : ICRU_Data(builtInWater(), sampleCount) {}

// input runs before the three-argument constructor starts, so a rejected table throws before any
// member is initialized.
ICRU_Data::ICRU_Data(const LogTable& table, std::int32_t sampleCount)
    : ICRU_Data(table, sampleCount, input(table, sampleCount))
{
}

ICRU_Data::ICRU_Data(const LogTable& table, std::int32_t sampleCount, Splines splines)
    : m_name(table.name)
    , m_materialName(table.materialName)
    , m_sampleCount(sampleCount)
    , m_density(table.density)
    , m_radiationLength(table.radiationLength)
    , m_totalStoppingPower(std::move(splines.total))
    , m_csdaRange(std::move(splines.csdaRange))
    , m_energyForRange(std::move(splines.energyForRange))
    , m_unreadColumns(std::move(splines.unreadColumns))
{
}

ICRU_Data::LogTable ICRU_Data::readFile(const std::string& folder, const std::string& name)
{
    std::ifstream file;
    openTextFile(tablePath(folder, name), file, "ICRU_Data::readFile - cannot open file");

    LogTable table;
    table.name = name;
    if (!readLine(file, table.materialName) || table.materialName.empty())
        failedToRead("material name");
    // The file gives g/cm3, and 1 cm3 = 1000 mm3, so a density of 1.0 becomes 0.001 g/mm3. The
    // radiation length goes from g/cm2 to g/mm2 by dividing by 100.
    table.density = readPositive(file, DENSITY) / 1000.;
    table.radiationLength = readPositive(file, RADIATION_LENGTH) / 100.;
    // The announced count only bounds the loop: a short file fails on its first missing row.
    std::uint32_t count = 0;
    // A count of zero yields an empty table, which input rejects.
    if (!readCount(file, count))
        failedToRead("number of energies for the file");
    for (std::uint32_t i = 0; i < count; ++i) {
        IcruTableRow row{};
        row.energy = readPositive(file, KINETIC_ENERGY);
        row.electronicStoppingPower = readPositive(file, ELECTRONIC);
        row.nuclearStoppingPower = readPositive(file, NUCLEAR);
        row.totalStoppingPower = readPositive(file, TOTAL);
        row.csdaRange = readPositive(file, CSDA_RANGE);
        row.detourFactor = readPositive(file, DETOUR_FACTOR);
        table.append(row);
    }
    return table;
}

ICRU_Data::LogTable ICRU_Data::builtInWater()
{
    LogTable table;
    table.name = "Water";
    table.materialName = "Water, Liquid";
    table.density = BUILT_IN_WATER_DENSITY / 1000.;
    table.radiationLength = BUILT_IN_WATER_RADIATION_LENGTH / 100.;
    for (const IcruTableRow& row : BUILT_IN_WATER_ROWS)
        table.append(row);
    return table;
}

ICRU_Data::Splines ICRU_Data::input(const LogTable& table, std::int32_t sampleCount)
{
    // A uniform grid needs at least two points to span an interval.
    Require(sampleCount > 1) << Note(sampleCount);
    if (table.energy.empty() || !(table.energy.front() < table.energy.back()))
        throw std::domain_error("ICRU_Data::input, maximum energy in input file too small");
    // This check needs no emptiness test of its own, because append fills every column together,
    // so csdaRange has as many entries as energy.
    if (!(table.csdaRange.front() < table.csdaRange.back()))
        throw std::domain_error("ICRU_Data::input, maximum csda range in input file too small");
    // The resampling needs strictly rising abscissae; a bad file must not reach its contract check.
    if (!numerics::isVectorIncreasing(table.energy))
        throw std::domain_error("ICRU_Data::input, energies in input file are not strictly increasing");
    if (!numerics::isVectorIncreasing(table.csdaRange))
        throw std::domain_error("ICRU_Data::input, csda ranges in input file are not strictly increasing");

    const auto count = static_cast<std::uint64_t>(sampleCount);
    // Each grid spans the logarithms of the first and last table values with sampleCount points.
    // With 3 points over log energies 0 and 2, the samples fall at 0, 1 and 2.
    const numerics::UniformGrid1D logEnergyGrid(numerics::Interval1D(table.energy.front(), table.energy.back()), count);
    const numerics::UniformGrid1D logRangeGrid(numerics::Interval1D(table.csdaRange.front(), table.csdaRange.back()),
                                               count);
    Splines splines;
    splines.total = resample(table.energy, table.total, logEnergyGrid);
    splines.csdaRange = resample(table.energy, table.csdaRange, logEnergyGrid);
    // The axes are swapped to give the inverse function on the range grid; this is well defined
    // only because the ranges were checked to be strictly increasing.
    splines.energyForRange = resample(table.csdaRange, table.energy, logRangeGrid);
    // The lazy splines get the same logEnergyGrid, so they give the values an eager resampling
    // would.
    splines.unreadColumns = std::make_shared<UnreadColumns>(table, logEnergyGrid);
    return splines;
}

double ICRU_Data::getCsdaRange(double energy) const
{
    // Checked here against the linear-scale interval of the spline. getCsdaRange in
    // ICRU_Functions.cpp also returns 0 below 1e-10.
    Require(m_csdaRange.validEnergyInterval().isInside(energy)) << Note(energy);
    return m_csdaRange.getCsdaRange(energy);
}

double ICRU_Data::getEnergy(double csdaRange) const
{
    Require(m_energyForRange.validRangeInterval().isInside(csdaRange)) << Note(csdaRange);
    return m_energyForRange.getEnergyForRange(csdaRange);
}

double ICRU_Data::getTotalStoppingPower(double energy) const
{
    // There is no check here, because ICRU_TotalStoppingPower::getTotalStoppingPower already
    // requires the energy to lie in its interval.
    return m_totalStoppingPower.getTotalStoppingPower(energy);
}

numerics::Interval1D ICRU_Data::validEnergyInterval() const
{
    // The CSDA range spline uses the same log-energy grid as the total stopping power, so this
    // interval serves both.
    return m_csdaRange.validEnergyInterval();
}

numerics::Interval1D ICRU_Data::validRangeInterval() const
{
    return m_energyForRange.validRangeInterval();
}

double ICRU_Data::getElectronicStoppingPower(double energy) const
{
    // The first call to any of these three getters resamples all three columns. An energy outside
    // the grid reads 0 in log space and so returns 1.
    return std::exp(m_unreadColumns->electronic()(std::log(energy)));
}

double ICRU_Data::getNuclearStoppingPower(double energy) const
{
    return std::exp(m_unreadColumns->nuclear()(std::log(energy)));
}

double ICRU_Data::getDetourFactor(double energy) const
{
    return std::exp(m_unreadColumns->detourFactor()(std::log(energy)));
}

}  // namespace physics
