/*
 * Builds the shared record behind a material handle and converts table values to millimetres at a
 * given mass density. It also round-trips energies and ranges through the CSDA-range and
 * energy-for-range tables to test that the two tables agree.
 */
#include "physics/material/MaterialProperties.h"

#include <array>
#include <cmath>
#include <utility>

namespace physics {
namespace material {

MaterialProperties::impl::impl(MaterialType type, double density, double radiationLength,
                               ICRU_TotalStoppingPower totalStoppingPower, ICRU_CsdaRange csdaRange,
                               ICRU_EnergyForRange energyForRange)
    : m_totalStoppingPower(std::move(totalStoppingPower))
    , m_csdaRange(std::move(csdaRange))
    , m_energyForRange(std::move(energyForRange))
    , m_radiationLength(radiationLength)
    , m_density(density)
    , m_type(std::move(type))
{
}

MaterialProperties::MaterialProperties(std::shared_ptr<const impl> material) : m_impl(std::move(material)) {}

numerics::Interval1D MaterialProperties::validRangeInterval(double massDensity) const
{
    const numerics::Interval1D ranges = m_impl->m_energyForRange.validRangeInterval();
    // Table ranges are in g/mm2, so dividing by the density gives mm: a table range of 0.5 g/mm2
    // at water's 0.001 g/mm3 becomes 500 mm.
    return numerics::Interval1D(ranges.min() / massDensity, ranges.max() / massDensity);
}

bool MaterialProperties::checkRangeEnergyConsistency(double massDensity) const
{
    // The test is on the ratio, so b must not be zero: 99.5 against 100 gives 0.005 and passes,
    // while 98.9 against 100 fails.
    const auto agrees = [](double a, double b) { return std::abs(a / b - 1.) < 0.01; };
    const auto points = [](const numerics::Interval1D& interval) {
        return std::array<double, 3>{interval.min(), (interval.min() + interval.max()) / 2., interval.max()};
    };
    // The ranges are taken in mm at this density, so that they lie inside the table at any density.
    for (const double range : points(validRangeInterval(massDensity)))
        if (!agrees(getCsdaRange(massDensity, getEnergyForRange(massDensity, range)), range))
            return false;
    // Energies need no density conversion; they come straight from the CSDA table's own interval,
    // in MeV.
    for (const double energy : points(m_impl->m_csdaRange.validEnergyInterval()))
        if (!agrees(getEnergyForRange(massDensity, getCsdaRange(massDensity, energy)), energy))
            return false;
    return true;
}

}  // namespace material
}  // namespace physics
