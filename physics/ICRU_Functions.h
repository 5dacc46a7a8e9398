#pragma once
// The three functions of a stopping-power and range table that the dose engine evaluates. Each
// holds a spline of ln(result) over ln(argument); copies share the spline, which never changes,
// so they are cheap to hand on and safe to evaluate from several threads.
#include "numerics/function/Spline1D.h"
#include "numerics/geometry/Interval1D.h"

#include <cmath>
#include <memory>

namespace physics {

using LogLogSpline = numerics::Spline1D<double>;

// An energy (MeV) with its natural logarithm, taken once for several tables read at that energy.
// Reading a table at it gives the same bits as reading it at the energy itself.
class LogEnergy {
public:
    explicit LogEnergy(double energy) : m_energy(energy), m_log(std::log(energy)) {}

    double energy() const { return m_energy; }
    double log() const { return m_log; }

private:
    double m_energy;
    double m_log;
};

class ICRU_TotalStoppingPower {
public:
    explicit ICRU_TotalStoppingPower(std::unique_ptr<LogLogSpline> logTotalStoppingPower);

    // Mass total stopping power, MeV mm2/g; the energy (MeV) must lie in validEnergyInterval().
    double getTotalStoppingPower(double energy) const;
    double getTotalStoppingPower(const LogEnergy& energy) const;
    // The first and last table energies.
    numerics::Interval1D validEnergyInterval() const { return m_domain; }

private:
    std::shared_ptr<const LogLogSpline> m_logTotalStoppingPower;
    numerics::Interval1D m_domain;  // exp of the spline's grid edges, kept for the checks
};

class ICRU_CsdaRange {
public:
    explicit ICRU_CsdaRange(std::unique_ptr<LogLogSpline> logCsdaRange);

    // CSDA range, g/mm2, of a proton of the energy (MeV, at least 0). Energies below 1e-10 MeV
    // have no range; any other energy outside the table throws std::domain_error.
    double getCsdaRange(double energy) const;
    numerics::Interval1D validEnergyInterval() const { return m_domain; }

private:
    std::shared_ptr<const LogLogSpline> m_logCsdaRange;
    numerics::Interval1D m_domain;  // exp of the spline's grid edges, kept for the checks
};

class ICRU_EnergyForRange {
public:
    explicit ICRU_EnergyForRange(std::unique_ptr<LogLogSpline> logEnergyForRange);

    // Energy, MeV, of a proton whose CSDA range (g/mm2) is the given one; the range must lie
    // in validRangeInterval().
    double getEnergyForRange(double range) const;
    // The first and last table CSDA ranges.
    numerics::Interval1D validRangeInterval() const { return m_domain; }

private:
    std::shared_ptr<const LogLogSpline> m_logEnergyForRange;
    numerics::Interval1D m_domain;  // exp of the spline's grid edges, kept for the checks
};

}  // namespace physics
