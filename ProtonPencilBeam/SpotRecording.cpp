#include "ProtonPencilBeam/SpotRecording.h"

#include <utility>

void recordSpot(contract::ProtonSpotDoses& result, DoseStorer& storer, Tracelet::Logger& logger,
                const proton_spot_base::SpotId& spotId, DoseStorer::PreparedSpotDose* preparedDose)
{
    contract::SpotIdentification* entry = result.add_spotidentifications();
    entry->set_beamnumber(spotId.beamNumber);
    entry->set_controlpointindex(spotId.controlPointIndex);
    entry->set_scanspotpositionindex(spotId.scanSpotPositionIndex);
    entry->set_spotintensity(spotId.spotWeight);
    // The other workers wait meanwhile: no text is built unless it is logged.
    if (preparedDose == nullptr) {
        if (logger.isDebugEnabled())
            logger.debug("No spot dose was returned from spot dose calculation.");
        storer.storeEmptySpot(spotId);
    } else {
        if (logger.isDebugEnabled())
            logger.debug("Store spot dose.");
        storer.storePreparedSpotDose(*preparedDose);
    }
}

ControlPointOrderedRecorder::ControlPointOrderedRecorder(contract::ProtonSpotDoses& result, DoseStorer& storer,
                                                         Tracelet::Logger& logger,
                                                         const std::vector<int>& spotsPerControlPoint,
                                                         std::size_t heldBytes,
                                                         std::function<void(std::size_t)> controlPointDone,
                                                         std::function<void(std::size_t)> spotRecorded)
    : m_result(result),
      m_storer(storer),
      m_logger(logger),
      m_heldLimit(heldBytes),
      m_left(spotsPerControlPoint),
      m_held(m_left.size()),
      m_controlPointDone(std::move(controlPointDone)),
      m_spotRecorded(std::move(spotRecorded))
{
    while (m_open < m_left.size() && m_left[m_open] == 0) {
        if (m_controlPointDone)
            m_controlPointDone(m_open);
        ++m_open;
    }
}

void ControlPointOrderedRecorder::record(std::size_t controlPoint, const proton_spot_base::SpotId& spotId,
                                         std::unique_ptr<DoseStorer::PreparedSpotDose> preparedDose)
{
    // Empty unless the spot lets held ones through: a spot that is recorded alone allocates
    // nothing here.
    std::vector<HeldSpot> done;
    DoseStorer::PreparedSpotDose* const dose = preparedDose.get();
    // Read before the storer takes the dose over.
    const std::size_t bytes = dose != nullptr ? dose->heldBytes() : 0;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // Held records leave only when their control point opens: a worker that would pass the
        // bound waits for that, and frees its core meanwhile. Once abandoned, the spots still under
        // way are recorded or held as if there were no bound: they are as many as the workers.
        m_opened.wait(lock, [&] {
            return m_abandoned || controlPoint == m_open || m_heldBytes + bytes <= m_heldLimit;
        });
        if (controlPoint != m_open) {
            m_held[controlPoint].push_back({spotId, std::move(preparedDose), bytes});
            m_heldBytes += bytes;
            return;
        }
        recordOpen(spotId, dose);
        if (m_left[controlPoint] == 0)
            openNext(done);
    }
    // The storer writes or adds the doses beside the other workers.
    if (dose != nullptr)
        m_storer.completeSpotDose(*dose);
    for (HeldSpot& held : done)
        if (held.preparedDose)
            m_storer.completeSpotDose(*held.preparedDose);
}

void ControlPointOrderedRecorder::abandon()
{
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_abandoned = true;
    }
    m_opened.notify_all();
}

std::size_t ControlPointOrderedRecorder::heldBytes() const
{
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_heldBytes;
}

void ControlPointOrderedRecorder::recordOpen(const proton_spot_base::SpotId& spotId,
                                             DoseStorer::PreparedSpotDose* preparedDose)
{
    recordSpot(m_result, m_storer, m_logger, spotId, preparedDose);
    --m_left[m_open];
    if (m_spotRecorded)
        m_spotRecorded(m_open);
}

void ControlPointOrderedRecorder::openNext(std::vector<HeldSpot>& done)
{
    const std::size_t open = m_open;
    while (m_open < m_left.size() && m_left[m_open] == 0) {
        if (m_controlPointDone)
            m_controlPointDone(m_open);
        ++m_open;
        if (m_open == m_left.size())
            break;
        std::vector<HeldSpot>& held = m_held[m_open];
        for (HeldSpot& spot : held) {
            m_heldBytes -= spot.bytes;
            recordOpen(spot.spotId, spot.preparedDose.get());
            done.push_back(std::move(spot));
        }
        held.clear();
    }
    // Waiting workers hold spots of later control points; none waits after the last one.
    if (m_open != open)
        m_opened.notify_all();
}
