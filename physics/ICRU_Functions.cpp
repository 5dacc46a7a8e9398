#include "physics/ICRU_Functions.h"

#include "diagnostics/Contract.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace physics {

namespace {

// Below this an energy or range counts as zero: the logarithm would leave every table.
constexpr double ZERO_ARGUMENT = 1e-10;

numerics::Interval1D linearDomain(const std::shared_ptr<const LogLogSpline>& spline)
{
    Require(spline);
    const numerics::Interval1D logDomain = spline->interval();
    return numerics::Interval1D(std::exp(logDomain.min()), std::exp(logDomain.max()));
}

// The interval checks tolerate 1e-10 in linear units, which near the lowest table values is far
// more than the spline's own tolerance in logarithms; outside its grid the spline reads 0, so
// an accepted argument is evaluated at the nearest grid edge instead of giving exp(0) = 1.
double evaluateAtLog(const LogLogSpline& spline, double logX)
{
    const numerics::Interval1D& logDomain = spline.interval();
    return std::exp(spline(std::clamp(logX, logDomain.min(), logDomain.max())));
}

double evaluateLogLog(const LogLogSpline& spline, double x)
{
    return evaluateAtLog(spline, std::log(x));
}

}  // namespace

ICRU_TotalStoppingPower::ICRU_TotalStoppingPower(std::unique_ptr<LogLogSpline> logTotalStoppingPower)
    : m_logTotalStoppingPower(std::move(logTotalStoppingPower)), m_domain(linearDomain(m_logTotalStoppingPower))
{
}

double ICRU_TotalStoppingPower::getTotalStoppingPower(double energy) const
{
    return getTotalStoppingPower(LogEnergy(energy));
}

double ICRU_TotalStoppingPower::getTotalStoppingPower(const LogEnergy& logEnergy) const
{
    const double energy = logEnergy.energy();
    Require(m_logTotalStoppingPower);
    Require(validEnergyInterval().isInside(energy)) << Note(validEnergyInterval()) << Note(energy);
    return evaluateAtLog(*m_logTotalStoppingPower, logEnergy.log());
}

ICRU_CsdaRange::ICRU_CsdaRange(std::unique_ptr<LogLogSpline> logCsdaRange) : m_logCsdaRange(std::move(logCsdaRange)), m_domain(linearDomain(m_logCsdaRange))
{
}

double ICRU_CsdaRange::getCsdaRange(double energy) const
{
    Require(energy >= 0.) << Note(energy);
    if (energy < ZERO_ARGUMENT)
        return 0.;
    // Outside its grid the spline gives 0, which would read as a range of exp(0) = 1 g/mm2.
    if (!validEnergyInterval().isInside(energy))
        throw std::domain_error("ICRU_CsdaRange::getCsdaRange - energy outside the table");
    return evaluateLogLog(*m_logCsdaRange, energy);
}

ICRU_EnergyForRange::ICRU_EnergyForRange(std::unique_ptr<LogLogSpline> logEnergyForRange)
    : m_logEnergyForRange(std::move(logEnergyForRange)), m_domain(linearDomain(m_logEnergyForRange))
{
}

double ICRU_EnergyForRange::getEnergyForRange(double range) const
{
    Require(validRangeInterval().isInside(range)) << Note(validRangeInterval()) << Note(range);
    Require(range >= 0.) << Note(range);
    if (range < ZERO_ARGUMENT)
        return 0.;
    return evaluateLogLog(*m_logEnergyForRange, range);
}

}  // namespace physics
