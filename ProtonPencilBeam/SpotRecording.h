#pragma once
// What a spot worker does while it holds the run's lock. Kept apart from the loop so that the
// time the lock is held can be measured on its own.
#include "ProtonPencilBeam/ContractMessages.h"
#include "ProtonPencilBeam/DoseStorer.h"
#include "ProtonPencilBeam/OMP_Mutex.h"

#include "dose_calculation/proton_spot_base/SpotId.h"
#include "logging/Logger.h"

#include <cstddef>
#include <functional>
#include <memory>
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
// that records the last spot before it. No worker waits for another but to take the lock. Within
// a control point the spots are recorded in the order their calculations finish.
//
// A spot that is never recorded (its calculation failed) leaves the spots of every later control
// point held; they are released with the recorder, unrecorded.
class ControlPointOrderedRecorder {
public:
    // spotsPerControlPoint: the number of spots of each control point of the run, in order.
    // controlPointDone, where given, is called once for every control point, in order, with its
    // index as its spots are all recorded (one without spots as soon as those before it are), under
    // the lock.
    ControlPointOrderedRecorder(contract::ProtonSpotDoses& result, DoseStorer& storer, Tracelet::Logger& logger,
                                const std::vector<int>& spotsPerControlPoint,
                                std::function<void(std::size_t)> controlPointDone = {});
    ControlPointOrderedRecorder(const ControlPointOrderedRecorder&) = delete;
    ControlPointOrderedRecorder& operator=(const ControlPointOrderedRecorder&) = delete;

    // Records the finished spot of the control point (its index in spotsPerControlPoint) under
    // the lock, with every held spot that it lets through, or holds it; then completes the
    // doses it recorded outside the lock. Any number of workers may call it at once, once per
    // spot. Throws what the storer throws.
    void record(std::size_t controlPoint, const proton_spot_base::SpotId& spotId,
                std::unique_ptr<DoseStorer::PreparedSpotDose> preparedDose);

private:
    struct HeldSpot {
        proton_spot_base::SpotId spotId;
        std::unique_ptr<DoseStorer::PreparedSpotDose> preparedDose;
    };

    // Records a spot under the lock; moves its dose into done for completion after the lock.
    void recordLocked(std::size_t controlPoint, const proton_spot_base::SpotId& spotId,
                      std::unique_ptr<DoseStorer::PreparedSpotDose> preparedDose, std::vector<HeldSpot>& done);
    // Passes on to the next control point with spots left once the open one has none left, and
    // records the spots held for it.
    void openNext(std::vector<HeldSpot>& done);

    contract::ProtonSpotDoses& m_result;
    DoseStorer& m_storer;
    Tracelet::Logger& m_logger;
    OMP_Mutex m_lock;
    // Per control point: the spots not yet recorded, and the finished spots held for it.
    std::vector<int> m_left;
    std::vector<std::vector<HeldSpot>> m_held;
    // The control point whose spots are recorded as they finish.
    std::size_t m_open = 0;
    std::function<void(std::size_t)> m_controlPointDone;
};
