#pragma once
// One material's stopping-power and range table: read from "<folder>/<name>.txt" (or the
// built-in liquid-water table), converted to mm-based units and turned into log-log splines
// resampled on uniform grids, so that every evaluation is index arithmetic and one linear
// interpolation. Copies share the splines, which never change once built.
#include "physics/ICRU_Functions.h"

#include "numerics/geometry/Interval1D.h"

#include <cstdint>
#include <memory>
#include <string>

namespace physics {

class ICRU_Data {
public:
    // Reads the table of the given name from the folder. Throws platform::FileError (a
    // std::runtime_error) when the file cannot be opened and std::domain_error when it is malformed,
    // a platform::FileFault that names the file.
    ICRU_Data(const std::string& folder, const std::string& name, std::int32_t sampleCount);
    // The built-in table of liquid water ("Water", "Water, Liquid").
    explicit ICRU_Data(std::int32_t sampleCount);

    // CSDA range, g/mm2; the energy (MeV) must lie in validEnergyInterval().
    double getCsdaRange(double energy) const;
    // Energy, MeV, for a CSDA range (g/mm2) in validRangeInterval().
    double getEnergy(double csdaRange) const;
    // Mass total stopping power, MeV mm2/g.
    double getTotalStoppingPower(double energy) const;
    numerics::Interval1D validEnergyInterval() const;
    numerics::Interval1D validRangeInterval() const;

    double getDensity() const { return m_density; }  // g/mm3
    double getRadiationLength() const { return m_radiationLength; }  // g/mm2
    std::string getName() const { return m_name; }
    std::string getMaterialName() const { return m_materialName; }

    ICRU_TotalStoppingPower getTotalStoppingPowerFunction() const { return m_totalStoppingPower; }
    ICRU_CsdaRange getCsdaRangeFunction() const { return m_csdaRange; }
    ICRU_EnergyForRange getEnergyForRangeFunction() const { return m_energyForRange; }

    // Unchecked: outside the table these give exp(0) = 1. No calculation reads these columns, so
    // their splines are built on the first call (on any thread, once for all copies).
    double getElectronicStoppingPower(double energy) const;
    double getNuclearStoppingPower(double energy) const;
    double getDetourFactor(double energy) const;

private:
    struct LogTable;
    struct Splines;
    class UnreadColumns;

    ICRU_Data(const LogTable& table, std::int32_t sampleCount);
    ICRU_Data(const LogTable& table, std::int32_t sampleCount, Splines splines);

    static LogTable readFile(const std::string& folder, const std::string& name);
    static LogTable builtInWater();
    static Splines input(const LogTable& table, std::int32_t sampleCount);

    std::string m_name;
    std::string m_materialName;
    std::int32_t m_sampleCount;
    double m_density;
    double m_radiationLength;
    ICRU_TotalStoppingPower m_totalStoppingPower;
    ICRU_CsdaRange m_csdaRange;
    ICRU_EnergyForRange m_energyForRange;
    // The electronic and nuclear stopping powers and the detour factor.
    std::shared_ptr<UnreadColumns> m_unreadColumns;
};

}  // namespace physics
