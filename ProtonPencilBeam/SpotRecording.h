#pragma once
// What a spot worker does while it holds the run's lock. Kept apart from the loop so that the
// time the lock is held can be measured on its own.
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/DoseStorer.h"

#include "dose_calculation/proton_spot_base/SpotId.h"
#include "logging/Logger.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Appends the spot's entry to the result's SpotIdentifications and hands its dose, which the
// storer prepared before the lock, to the storer (an empty-spot record when the algorithm
// returned no dose: preparedDose null). The two go together, so the n-th entry of the result
// always belongs to the n-th record the storer received. The caller holds the lock that
// serialises result and storer, and completes the prepared dose after it.
void recordSpot(contract::ProtonSpotDoses& result, DoseStorer& storer, Tracelet::Logger& logger,
                const proton_spot_base::SpotId& spotId, DoseStorer::PreparedSpotDose* preparedDose);

// Records the spots of a run control point after control point, while the workers compute the
// spots of the next control point as soon as those of the last one have all begun: a spot whose
// control point comes after one with spots still unrecorded is held, and recorded by the worker
// that records the last spot before it. Within a control point the spots are recorded in the
// order their calculations finish.
//
// What is held is bounded: a worker whose spot would take the held records' memory beyond
// heldBytes waits with it until its control point opens or held records are let through, so that
// one slow spot lets the others run at most that far ahead. No other worker waits but to take the
// lock. The workers must begin the spots in the order of the run (the dynamic schedule): a worker
// then waits only for spots already under way on workers that do not wait.
//
// A spot that is never recorded (its calculation failed) must be reported by abandon, which lets
// the waiting workers go and lifts the bound for the spots still under way; the spots of later
// control points than the failed one's are released with the recorder, unrecorded.
class ControlPointOrderedRecorder {
public:
    // The memory of the records held ahead of the open control point, as DoseStorer's prepared
    // doses count it: as much as the spot-dose file's records that may wait for its writing
    // thread.
    static constexpr std::size_t HELD_BYTES = 32 * 1024 * 1024;

    // spotsPerControlPoint: the number of spots of each control point of the run, in order.
    // controlPointDone, where given, is called once for every control point, in order, with its
    // index as its spots are all recorded (one without spots as soon as those before it are), under
    // the lock. spotRecorded, where given, is called under the lock with the control point's index
    // as each of its spots is recorded, before the control point's controlPointDone.
    ControlPointOrderedRecorder(contract::ProtonSpotDoses& result, DoseStorer& storer, Tracelet::Logger& logger,
                                const std::vector<int>& spotsPerControlPoint, std::size_t heldBytes = HELD_BYTES,
                                std::function<void(std::size_t)> controlPointDone = {},
                                std::function<void(std::size_t)> spotRecorded = {});
    ControlPointOrderedRecorder(const ControlPointOrderedRecorder&) = delete;
    ControlPointOrderedRecorder& operator=(const ControlPointOrderedRecorder&) = delete;

    // Records the finished spot of the control point (its index in spotsPerControlPoint) under
    // the lock, with every held spot that it lets through, or holds it, waiting first while
    // holding it would pass the bound; then completes the doses it recorded outside the lock.
    // Any number of workers may call it at once, once per spot. Throws what the storer throws.
    void record(std::size_t controlPoint, const proton_spot_base::SpotId& spotId,
                std::unique_ptr<DoseStorer::PreparedSpotDose> preparedDose);
    // Some spot will never be recorded: no worker waits for the bound any more.
    void abandon();

    // The memory of the records held now (for the tests).
    std::size_t heldBytes() const;

private:
    struct HeldSpot {
        proton_spot_base::SpotId spotId;
        std::unique_ptr<DoseStorer::PreparedSpotDose> preparedDose;
        // Its heldBytes, which the storer may change once the dose is stored.
        std::size_t bytes;
    };

    // Called under the lock once the open control point has no spot left: the one place where a
    // control point is known to be recorded whole. Opens the next control point with spots left,
    // recording the spots held for each one it passes; moves their doses into done for completion
    // after the lock.
    void openNext(std::vector<HeldSpot>& done);
    // Records a spot of the open control point, under the lock.
    void recordOpen(const proton_spot_base::SpotId& spotId, DoseStorer::PreparedSpotDose* preparedDose);

    contract::ProtonSpotDoses& m_result;
    DoseStorer& m_storer;
    Tracelet::Logger& m_logger;
    const std::size_t m_heldLimit;
    mutable std::mutex m_lock;
    // Signalled when a control point opens and when the recorder is abandoned.
    std::condition_variable m_opened;
    // Per control point: the spots not yet recorded, and the finished spots held for it.
    std::vector<int> m_left;
    std::vector<std::vector<HeldSpot>> m_held;
    std::size_t m_heldBytes = 0;
    // The control point whose spots are recorded as they finish.
    std::size_t m_open = 0;
    bool m_abandoned = false;
    std::function<void(std::size_t)> m_controlPointDone;
    std::function<void(std::size_t)> m_spotRecorded;
};
