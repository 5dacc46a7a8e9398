#include "ProtonPencilBeam/ProtonSpotCalculator.h"

#include "ProtonPencilBeam/EnergyLogLine.h"
#include "ProtonPencilBeam/EngineLimitChecks.h"
#include "ProtonPencilBeam/ParallelSpotLoop.h"
#include "ProtonPencilBeam/RequestChecks.h"
#include "ProtonPencilBeam/RequestWarnings.h"
#include "ProtonPencilBeam/RunProgress.h"
#include "ProtonPencilBeam/SpotRecording.h"

#include "dose_calculation/ProtonPencilBeamSettings.h"
#include "dose_calculation/RangeShifter.h"
#include "platform/EscapedText.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <stdexcept>

namespace {

const char* const SPOT_CALCULATOR_LOGGER_NAME = "ProtonSpotCalculator";

// Each free worker takes the next spot. Spots differ widely in cost (one that misses the patient
// costs next to nothing), and contiguous blocks left workers idle while others still had costly
// spots: a control point of a realistic field took about a fifth longer on 8 threads (the spot
// schedule benchmark). Only the order of the records within a control point depends on it.
constexpr SpotSchedule SPOT_SCHEDULE = SpotSchedule::Dynamic;

// The start of the spot positions' bounding box: beyond any position.
constexpr double BOUNDING_BOX_START = 9e9;

// An algorithm that lays each spot out on grids of its own (the aligned one, of cells 0.65 times
// the patient grid's spacing across the spot's whole cone, of at most 2147483647 cells) lays every
// spot out before the spot-dose file is opened. On patient grids finer than this (mm) an ordinary
// spot may need more cells, and the refusal names the grid; on coarser ones only a spot far wider
// or deeper than any therapeutic beam does, and the refusal names the spot.
constexpr double FINE_PATIENT_GRID_SPACING = 0.3;

std::string alignedGridRefusal(const radio_therapy::PatientModel& patient, const contract::ControlPoint& controlPoint,
                               const contract::ScanSpotPosition& scanSpot)
{
    if (patient.materialMatrix().grid().spacing() < FINE_PATIENT_GRID_SPACING)
        return "Request patient material model grid spacing is too fine for the aligned algorithm: a spot's aligned "
               "grid, of cells 0.65 times that spacing across the spot's whole cone, would hold more than 2147483647 "
               "cells.";
    return "Request control point " + std::to_string(controlPoint.controlpointindex()) + " scan spot " +
           std::to_string(scanSpot.scanspotpositionindex()) +
           " is too wide or too deep for the aligned algorithm: its aligned grid, of cells 0.65 times the patient "
           "grid's spacing across the spot's whole cone, would hold more than 2147483647 cells.";
}

std::string flagText(bool flag)
{
    return flag ? "1" : "0";
}

// The residual-dose parameter of every spot of the control point: a quarter of the sum of the
// spots' extents in X and in Y.
double residualDoseParameter(const contract::ControlPoint& controlPoint)
{
    double xMin = BOUNDING_BOX_START;
    double xMax = -BOUNDING_BOX_START;
    double yMin = BOUNDING_BOX_START;
    double yMax = -BOUNDING_BOX_START;
    for (const contract::ScanSpotPosition& scanSpot : controlPoint.scanspotpositions()) {
        if (scanSpot.x() < xMin)
            xMin = scanSpot.x();
        if (scanSpot.x() > xMax)
            xMax = scanSpot.x();
        if (scanSpot.y() < yMin)
            yMin = scanSpot.y();
        if (scanSpot.y() > yMax)
            yMax = scanSpot.y();
    }
    return (xMax - xMin + yMax - yMin) / 4;
}

}  // namespace

ProtonSpotCalculator::ProtonSpotCalculator(std::unique_ptr<proton_spot_base::IProtonSpotAlgorithm> algorithm,
                                           std::unique_ptr<DoseStorer> doseStorer,
                                           std::unique_ptr<IProtonPencilBeamConverter> converter)
    : m_algorithm(std::move(algorithm)),
      m_doseStorer(std::move(doseStorer)),
      m_converter(std::move(converter)),
      m_logger(Tracelet::Logger::getLogger(SPOT_CALCULATOR_LOGGER_NAME))
{
}

ProtonSpotCalculator::~ProtonSpotCalculator() = default;

std::unique_ptr<contract::ProtonSpotDoses> ProtonSpotCalculator::calculate(
    const contract::ProtonPencilBeamDoseRequest& request)
{
    m_numberOfSpots = countSpots(request);

    const contract::ProtonPencilBeamSettings& settingsMessage = request.protonpencilbeamsettings();
    m_logger->debug("Creating material properties table.");
    const auto materialTable = m_converter->createMaterialPropertiesTable(settingsMessage.materialdatalocation());
    m_logger->debug("Creating patient model.");
    const radio_therapy::PatientModel patient =
        m_converter->createPatientModel(request.patientmaterialmodel(), materialTable);
    m_logger->debug("Creating input dose grid geometry.");
    const numerics::UniformGrid3D doseGrid = usesPatientGrid(request.dosegrid())
                                                 ? patient.materialMatrix().grid()
                                                 : m_converter->createDoseGrid(request.dosegrid().uniformpointgrid());

    auto settings = std::make_shared<dose_calculation::ProtonPencilBeamSettings>(true, true, 0);
    settings->setApplyNuclearScatteringCorrection(settingsMessage.applynuclearscatteringcorrection());
    const auto& decomposition = settingsMessage.spotdecomposition();
    settings->setSpotDecomposition(decomposition.has_manualprecision() ? decomposition.manualprecision().value() : 0);
    settings->setDoseToWater(settingsMessage.dosetowater());
    if (m_logger->isDebugEnabled()) {
        m_logger->debug("Proton Pencil Beam Settings:");
        m_logger->debug("ApplyNuclearScatteringCorrection: " + flagText(settings->applyNuclearScatteringCorrection()) +
                        ", SpotDecomposition: " + std::to_string(settings->spotDecomposition()) +
                        ", DoseToWater: " + flagText(settings->isDoseToWater()));
    }

    auto result = std::make_unique<contract::ProtonSpotDoses>();
    result->set_primarydosimeterunit(request.ionradiationset().primarydosimeterunit());

    std::vector<PreparedBeam> beams;
    beams.reserve(static_cast<std::size_t>(request.ionradiationset().ionbeams_size()));
    for (const contract::IonBeam& ionBeam : request.ionradiationset().ionbeams())
        beams.push_back(prepareBeam(request, ionBeam, *materialTable, settings->applyNuclearScatteringCorrection()));
    for (const PreparedBeam& beam : beams)
        checkBeamAgainstPatient(beam, patient, *materialTable, settings, settings->spotDecomposition());

    // Opened only now: a request that fails before its first spot leaves the spot-dose file of
    // an earlier run of the same name as it was.
    m_doseStorer->open();
    m_doseStorer->setNumberOfSpots(m_numberOfSpots);
    calculateSpots(controlPointRuns(beams), patient, *materialTable, doseGrid, settings, *result);

    m_doseStorer->close();
    auto* relativeSpotDoses = result->mutable_relativespotdoses();
    relativeSpotDoses->set_allocated_uniformpointgrid(m_converter->convertDoseGrid(doseGrid).release());
    relativeSpotDoses->mutable_relativedosevalues()->set_reference(m_doseStorer->getDoseLocation());
    return result;
}

std::pair<std::unique_ptr<contract::ProtonSpotDoses>, std::unique_ptr<DoseStorer>>
ProtonSpotCalculator::calculateWithStorer(const contract::ProtonPencilBeamDoseRequest& request)
{
    auto result = calculate(request);
    return {std::move(result), std::move(m_doseStorer)};
}

int ProtonSpotCalculator::countSpots(const contract::ProtonPencilBeamDoseRequest& request)
{
    int spots = 0;
    for (const contract::IonBeam& ionBeam : request.ionradiationset().ionbeams())
        for (const contract::ControlPoint& controlPoint : ionBeam.controlpoints())
            spots += controlPoint.scanspotpositions_size();
    return spots;
}

ProtonSpotCalculator::PreparedBeam ProtonSpotCalculator::prepareBeam(
    const contract::ProtonPencilBeamDoseRequest& request, const contract::IonBeam& ionBeam,
    const physics::material::MaterialPropertiesTable& materialTable, bool applyNuclearScatteringCorrection) const
{
    const contract::ProtonTreatmentMachine& machine =
        findTreatmentMachine(request.protontreatmentmachines(), ionBeam.treatmentmachineid());
    warnOfRepeatedMachine(*m_logger, request.protontreatmentmachines(), ionBeam.treatmentmachineid());
    checkIddLocation(machine.iddlocation());
    // The curves keep what they need of the set.
    const radio_therapy::MeasuredIddSet iddSet =
        m_converter->createMeasuredIddSet(machine.iddlocation(), request.protonpencilbeamsettings().materialdatalocation());
    PreparedBeam beam{ionBeam, machine, {}, {}};
    beam.curves.reserve(static_cast<std::size_t>(ionBeam.controlpoints_size()));
    beam.rangeShifters.reserve(static_cast<std::size_t>(ionBeam.controlpoints_size()));
    for (const contract::ControlPoint& controlPoint : ionBeam.controlpoints()) {
        beam.curves.push_back(m_converter->createIddCurve(controlPoint, iddSet));
        warnOfUnknownRangeShifter(*m_logger, machine, controlPoint);
        // Built here whatever the halo setting, so that a range shifter that cannot be built fails
        // before the storer is opened; each spot builds its own again.
        beam.rangeShifters.push_back(
            controlPoint.has_rangeshifterid()
                ? m_converter->createRangeShifter(machine, controlPoint.rangeshifterid(), materialTable)
                : nullptr);
        const bool throughRangeShifter = radio_therapy::isPresent(beam.rangeShifters.back());
        // Without the halo the doses still read its weights through a range shifter's halo.
        const bool readsHaloWeights = applyNuclearScatteringCorrection || throughRangeShifter;
        checkHaloModelLimits(controlPoint, beam.curves.back()->getBraggDepth(), readsHaloWeights);
    }
    return beam;
}

void ProtonSpotCalculator::checkBeamAgainstPatient(
    const PreparedBeam& beam, const radio_therapy::PatientModel& patient,
    const physics::material::MaterialPropertiesTable& materialTable,
    const std::shared_ptr<proton_spot_base::IProtonSpotSettings>& settings, int decompositionLevel) const
{
    for (int c = 0; c < beam.ionBeam.controlpoints_size(); ++c) {
        const contract::ControlPoint& controlPoint = beam.ionBeam.controlpoints(c);
        const auto& rangeShifter = beam.rangeShifters[static_cast<std::size_t>(c)];
        const bool throughRangeShifter = radio_therapy::isPresent(rangeShifter);
        const double quarterSum = residualDoseParameter(controlPoint);
        // Each spot's refusal in a place of its own, so that the first in request order is the
        // one reported, whichever worker found it first.
        std::vector<std::string> refusals(static_cast<std::size_t>(controlPoint.scanspotpositions_size()));
        runSpotLoop(controlPoint.scanspotpositions_size(), SPOT_SCHEDULE, [&](int spotIndex) {
            const contract::ScanSpotPosition& scanSpot = controlPoint.scanspotpositions(spotIndex);
            std::string& refusal = refusals[static_cast<std::size_t>(spotIndex)];
            try {
                const auto spot = m_converter->createProtonSpotData(controlPoint, scanSpot, beam.machine,
                                                                    beam.curves[static_cast<std::size_t>(c)],
                                                                    materialTable, quarterSum);
                checkPathToPatient(patient, *spot, decompositionLevel, controlPoint, scanSpot);
                if (throughRangeShifter)
                    checkRangeShifterBeforePatient(patient, *spot, decompositionLevel, *rangeShifter, controlPoint,
                                                   scanSpot);
                m_algorithm->layOutSpot(settings, *spot, patient);
            } catch (const validation_error& error) {
                refusal = error.what();
            } catch (const std::length_error&) {
                refusal = alignedGridRefusal(patient, controlPoint, scanSpot);
            }
        });
        for (const std::string& refusal : refusals)
            if (!refusal.empty())
                throw validation_error(refusal);
    }
}

std::vector<ProtonSpotCalculator::ControlPointRun> ProtonSpotCalculator::controlPointRuns(
    const std::vector<PreparedBeam>& beams)
{
    std::vector<ControlPointRun> runs;
    int firstSpot = 0;
    for (const PreparedBeam& beam : beams)
        for (int c = 0; c < beam.ionBeam.controlpoints_size(); ++c) {
            const contract::ControlPoint& controlPoint = beam.ionBeam.controlpoints(c);
            runs.push_back({beam.ionBeam, controlPoint, beam.machine, beam.curves[static_cast<std::size_t>(c)],
                            residualDoseParameter(controlPoint), firstSpot});
            firstSpot += controlPoint.scanspotpositions_size();
        }
    return runs;
}

void ProtonSpotCalculator::calculateSpots(const std::vector<ControlPointRun>& runs,
                                          const radio_therapy::PatientModel& patient,
                                          const physics::material::MaterialPropertiesTable& materialTable,
                                          const numerics::UniformGrid3D& doseGrid,
                                          const std::shared_ptr<proton_spot_base::IProtonSpotSettings>& settings,
                                          contract::ProtonSpotDoses& result)
{
    std::vector<int> spotsPerControlPoint;
    spotsPerControlPoint.reserve(runs.size());
    for (const ControlPointRun& run : runs)
        spotsPerControlPoint.push_back(run.controlPoint.scanspotpositions_size());
    const int spotCount = runs.empty() ? 0 : runs.back().firstSpot + spotsPerControlPoint.back();
    // The energy of a control point is logged as its first spot begins, after those of the
    // control points without spots before it; of those at the end, after the last spot.
    const auto logEnergies = [&](std::size_t first, std::size_t end) {
        if (m_logger->isDebugEnabled())
            for (std::size_t c = first; c < end; ++c)
                m_logger->debug(energyLogLine(runs[c].iddCurve->getEffectiveEnergy(), runs[c].iddCurve->getNominalEnergy()));
    };

    // Everything the workers share is only read; the result, and the order of the stored spots,
    // are written only by the recorder, under its lock. The dynamic schedule begins the spots in
    // the order of the run, so the spots held for a control point that is not yet open are those
    // that began while its predecessors' last spots were being computed, and a worker that the
    // recorder's bound on them stops waits only for spots under way.
    RunProgress progress(*m_logger, spotsPerControlPoint);
    ControlPointOrderedRecorder recorder(result, *m_doseStorer, *m_logger, spotsPerControlPoint,
                                         ControlPointOrderedRecorder::HELD_BYTES,
                                         [&progress](std::size_t c) { progress.controlPointDone(c); },
                                         [&progress](std::size_t c) { progress.spotRecorded(c); });
    const auto calculateSpot = [&](int spotIndex) {
        // The control point of the spot: the last one that begins at or before it (one without
        // spots begins where the next one does).
        const auto after = std::upper_bound(runs.begin(), runs.end(), spotIndex,
                                            [](int spot, const ControlPointRun& run) { return spot < run.firstSpot; });
        const auto c = static_cast<std::size_t>(after - runs.begin()) - 1;
        const ControlPointRun& run = runs[c];
        if (spotIndex == run.firstSpot) {
            std::size_t first = c;
            while (first > 0 && runs[first - 1].firstSpot == spotIndex)
                --first;
            logEnergies(first, c + 1);
        }
        const contract::ScanSpotPosition& scanSpot = run.controlPoint.scanspotpositions(spotIndex - run.firstSpot);
        const auto protonSpotData = m_converter->createProtonSpotData(run.controlPoint, scanSpot, run.machine,
                                                                      run.iddCurve, materialTable, run.quarterSum);
        const proton_spot_base::SpotId spotId = m_converter->createSpotId(run.ionBeam, run.controlPoint, scanSpot);
        if (m_logger->isDebugEnabled()) {
            m_logger->debug("Calculating spot dose for beam number:" + std::to_string(spotId.beamNumber) +
                            ", control point:" + std::to_string(spotId.controlPointIndex) +
                            ", spot index:" + std::to_string(spotId.scanSpotPositionIndex));
        }
        auto spotDose = m_algorithm->calculateSpotDose(settings, spotId, *protonSpotData, patient, doseGrid);
        // What the storer can do without the lock (encoding the spot's record) runs beside the
        // other workers.
        recorder.record(c, spotId, spotDose ? m_doseStorer->prepareSpotDose(std::move(spotDose), doseGrid) : nullptr);
    };
    // What the algorithm keeps on each worker from spot to spot is released as the worker ends.
    runSpotLoop(
        spotCount, SPOT_SCHEDULE,
        [&](int spotIndex) {
            // A spot that fails is never recorded: the workers that wait for its control point to
            // open must not wait for it.
            try {
                calculateSpot(spotIndex);
            } catch (...) {
                recorder.abandon();
                throw;
            }
        },
        [&] {
            m_algorithm->releaseThreadStorage();
            // A worker that leaves the loop has dealt every spot, but may have skipped its last
            // one for a stop signal, unrecorded: workers waiting for that spot's control point
            // must not wait for it. Once every spot is dealt the bound no longer matters.
            recorder.abandon();
        });
    std::size_t trailing = runs.size();
    while (trailing > 0 && runs[trailing - 1].firstSpot == spotCount)
        --trailing;
    logEnergies(trailing, runs.size());
}

void ProtonSpotCalculator::checkIddLocation(const std::string& iddLocation)
{
    boost::system::error_code error;
    if (!boost::filesystem::is_directory(iddLocation, error)) {
        throw platform::LogTextError<std::invalid_argument>(
            {"IDD location " + platform::quotedText(iddLocation) +
             " does not exits or the user does not have the right to access it. " +
             platform::escapedText(error.message())});
    }
}
