/*
 * Answers an energy-for-Bragg-peak request. The converter turns the request's single control
 * point, the machine geometry and the Bragg peak points into IEC engine objects. The Bragg peak
 * search then gives an effective energy per point, and nominalEnergyForEffectiveEnergy maps each
 * one to a machine nominal energy through the measured IDD set. The results are reported in single
 * precision, one per point in request order, and each is logged at debug level.
 */
#include "ProtonPencilBeam/EnergyForBraggPeakPositionCalculator.h"

#include "ProtonPencilBeam/BraggPeakSearchModels.h"
#include "ProtonPencilBeam/EnergyLogLine.h"
#include "ProtonPencilBeam/ProtonPencilBeamConverter.h"

#include "dose_calculation/BraggPeakSearch.h"
#include "logging/Logger.h"
#include "radio_therapy/IddCurve.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

double nominalEnergyForEffectiveEnergy(double effectiveEnergy, const radio_therapy::MeasuredIddSet& measuredIddSet)
{
    const numerics::Interval1D measuredIddInterval = measuredIddSet.getEffectiveEnergyInterval();
    const double a = measuredIddInterval.min();
    const double b = measuredIddInterval.max();
    if (measuredIddInterval.isInside(effectiveEnergy)) {
        // Inside up to the interval's tolerance, but a curve is built only from the energies the
        // set brackets.
        return radio_therapy::IddCurve(std::min(std::max(effectiveEnergy, a), b), measuredIddSet).getNominalEnergy();
    }
    // Below a the lower end curve is used, above b the upper one, and that curve's
    // nominal-minus-effective offset is kept. For example, with an end curve of effective 70 MeV
    // and nominal 72 MeV, an effective 65 MeV gives 65 + 72 - 70 = 67 MeV.
    const radio_therapy::IddCurve endCurve(a > effectiveEnergy ? a : b, measuredIddSet);
    return (effectiveEnergy + endCurve.getNominalEnergy()) - endCurve.getEffectiveEnergy();
}

EnergyForBraggPeakPositionCalculator::EnergyForBraggPeakPositionCalculator()
    : EnergyForBraggPeakPositionCalculator(std::make_unique<ProtonPencilBeamConverter>())
{
}

EnergyForBraggPeakPositionCalculator::EnergyForBraggPeakPositionCalculator(
    std::unique_ptr<IProtonPencilBeamConverter> converter)
    : m_converter(std::move(converter))
{
}

std::unique_ptr<contract::EnergyForBraggPeakPositionResult> EnergyForBraggPeakPositionCalculator::calculate(
    const contract::EnergyForBraggPeakPositionRequest& request) const
{
    const auto logger = Tracelet::Logger::getLogger("EnergyForBraggPeakPositionCalculator");
    IProtonPencilBeamConverter& converter = *m_converter;
    const contract::IonBeam& ionBeam = request.ionbeam();
    // Read before the control points are looked at.
    const BraggPeakSearchModels models = createBraggPeakSearchModels(request, converter, *logger);

    // Only the sole control point's geometry is used. A beam with none or several is refused after
    // the models were read, so failures while reading the models surface before this one.
    if (ionBeam.controlpoints_size() != 1) {
        logger->fatal("Zero or more than one controlpoints.");
        throw std::invalid_argument("Zero or more than one controlpoints.");
    }
    const auto rtBeamSetupGeometry = converter.createRtBeamSetupGeometry(ionBeam.controlpoints(0));
    const auto machineGeometry = converter.createProtonMachineGeometry(models.machine.geometry());

    std::vector<numerics::Point3D> braggPeakPositionsInIEC;
    braggPeakPositionsInIEC.reserve(static_cast<std::size_t>(request.braggpeakpositions_size()));
    // Each requested point is converted to the IEC system in request order, and the order of the
    // result follows it.
    for (const contract::Point& position : request.braggpeakpositions())
        braggPeakPositionsInIEC.push_back(converter.convertToPoint3DInIec(position));

    const std::vector<dose_calculation::InitialEffectiveEnergy> energies =
        dose_calculation::getEnergyForBraggPeakPosition(models.measuredIddSet, models.patient, *rtBeamSetupGeometry,
                                                        *machineGeometry, braggPeakPositionsInIEC);
    // The result pairs each point with one energy by position, so a search that returns another
    // count is refused rather than misaligning them.
    if (energies.size() != braggPeakPositionsInIEC.size()) {
        logger->fatal("Inconsistent number of energy values");
        throw std::domain_error("Inconsistent number of energy values");
    }

    auto result = std::make_unique<contract::EnergyForBraggPeakPositionResult>();
    for (const dose_calculation::InitialEffectiveEnergy& energy : energies) {
        const double effectiveEnergy = energy.energy;
        // A negative energy (no energy reaches the point) passes through unchanged.
        const double nominalEnergy = effectiveEnergy >= 0
                                         ? nominalEnergyForEffectiveEnergy(effectiveEnergy, models.measuredIddSet)
                                         : effectiveEnergy;
        // The debug line shows the unrounded double for a found energy but the single-precision
        // value for a negative one. For example, 150.1234567 is logged in full but added as about
        // 150.12346.
        const float reported = static_cast<float>(nominalEnergy);
        if (logger->isDebugEnabled())
            logger->debug(energyLogLine(effectiveEnergy, effectiveEnergy >= 0 ? nominalEnergy : reported));
        result->add_energies(reported);
    }
    return result;
}
