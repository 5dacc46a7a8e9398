/*
 * Finds, for every scan spot of every control point, the Bragg peak in the patient and the tail
 * point beyond it, converted to DICOM points. The converter builds the shared models first:
 * machine, measured depth-dose curves, material table and patient. A first pass then resolves each
 * control point's range shifter and checks where it sits against the patient. A second pass builds
 * each control point's geometry and depth-dose curve and runs the peak search over its spot
 * positions. The one converter serves every step of every call.
 */
#include "ProtonPencilBeam/BraggPeakPositionForEnergyCalculator.h"

#include "ProtonPencilBeam/BraggPeakSearchModels.h"
#include "ProtonPencilBeam/EngineLimitChecks.h"
#include "ProtonPencilBeam/EnergyLogLine.h"
#include "ProtonPencilBeam/ProtonPencilBeamConverter.h"

#include "dose_calculation/BraggPeakSearch.h"
#include "logging/Logger.h"

#include <stdexcept>
#include <vector>

BraggPeakPositionForEnergyCalculator::BraggPeakPositionForEnergyCalculator()
    : BraggPeakPositionForEnergyCalculator(std::make_unique<ProtonPencilBeamConverter>())
{
}

BraggPeakPositionForEnergyCalculator::BraggPeakPositionForEnergyCalculator(
    std::unique_ptr<IProtonPencilBeamConverter> converter)
    : m_converter(std::move(converter))
{
}

std::unique_ptr<contract::BraggPeakPositionForEnergyResult> BraggPeakPositionForEnergyCalculator::calculate(
    const contract::BraggPeakPositionForEnergyRequest& request) const
{
    const auto logger = Tracelet::Logger::getLogger("BraggPeakPositionForEnergyCalculator");
    IProtonPencilBeamConverter& converter = *m_converter;
    const contract::IonBeam& ionBeam = request.ionbeam();
    const BraggPeakSearchModels models = createBraggPeakSearchModels(request, converter, *logger);
    const contract::ProtonTreatmentMachine& machine = models.machine;

    // Every control point's range shifter, each in front of the patient, before the first peak is
    // searched. A range shifter id that names none of the machine's leaves the control point without one.
    std::vector<boost::optional<radio_therapy::RangeShifter>> rangeShifters;
    rangeShifters.reserve(static_cast<std::size_t>(ionBeam.controlpoints_size()));
    for (const contract::ControlPoint& controlPoint : ionBeam.controlpoints()) {
        warnOfUnknownRangeShifter(*logger, machine, controlPoint);
        // An empty slot is added before any check, so slot i always belongs to control point i,
        // even when there is no shifter or its id is unknown; the lookup in the second loop relies
        // on this.
        rangeShifters.emplace_back();
        if (!controlPoint.has_rangeshifterid())
            continue;
        if (const auto shifter =
                converter.createRangeShifter(machine, controlPoint.rangeshifterid(), *models.materialTable)) {
            // Every shifter is placed against the patient in this first loop, before any peak
            // search starts or any result entry exists.
            checkRangeShifterBeforePatient(models.patient, *converter.createProtonSpotSetupGeometry(controlPoint, machine),
                                           *shifter, controlPoint);
            rangeShifters.back() = *shifter;
        }
    }

    auto result = std::make_unique<contract::BraggPeakPositionForEnergyResult>();
    for (int i = 0; i < ionBeam.controlpoints_size(); ++i) {
        const contract::ControlPoint& controlPoint = ionBeam.controlpoints(i);
        // Offsets are read by control point position; the validator refuses a request whose offset
        // count differs from its control point count.
        const double offset = request.offsetfrompeak(i);
        const auto geometry = converter.createProtonSpotSetupGeometry(controlPoint, machine);
        const auto idd = converter.createIddCurve(controlPoint, models.measuredIddSet);
        // The guard keeps the log line from being built when debug output is off.
        if (logger->isDebugEnabled())
            logger->debug(energyLogLine(idd->getEffectiveEnergy(), idd->getNominalEnergy()));
        const boost::optional<radio_therapy::RangeShifter>& rangeShifter = rangeShifters[static_cast<std::size_t>(i)];

        std::vector<numerics::Point2D> spotPositions;
        spotPositions.reserve(static_cast<std::size_t>(controlPoint.scanspotpositions_size()));
        for (const contract::ScanSpotPosition& scanSpot : controlPoint.scanspotpositions())
            spotPositions.emplace_back(scanSpot.x(), scanSpot.y());

        const auto peaksAndTails = dose_calculation::getBraggPeakPositionForEnergy(*idd, models.patient, *geometry,
                                                                                   rangeShifter, spotPositions, offset);
        // Each spot must get exactly one answer, or result elements would shift onto the wrong
        // spots; a mismatch abandons the whole result.
        if (peaksAndTails.size() != spotPositions.size()) {
            logger->fatal("Inconsistent number of peak and tail values");
            throw std::domain_error("Inconsistent number of peak and tail values");
        }

        contract::CpIndexAndPeakAndTailPosition* entry = result->add_cpindexandpeakandtailpositions();
        // The entry carries the control point's own index from the request, not its position i in
        // the list.
        entry->set_cpindex(controlPoint.controlpointindex());
        for (const auto& peakAndTail : peaksAndTails) {
            contract::PeakAndTailPosition* position = entry->add_peakandtailpositions();
            // The element is added before this test, so a spot without a peak still takes its
            // place and later spots keep their positions.
            if (!peakAndTail)
                continue;
            // The converted point is released into the message, which takes ownership of it; the
            // tail end is set only when the search found one.
            position->set_allocated_braggpeak(converter.convertToPointInDicom(peakAndTail->peak).release());
            if (peakAndTail->tail)
                position->set_allocated_tailend(converter.convertToPointInDicom(*peakAndTail->tail).release());
        }
    }
    return result;
}
