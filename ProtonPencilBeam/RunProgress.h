#pragma once
// How far a dose run has got, as INFO lines that a caller following the log reads: one per
// control point whose spots are all recorded, "Progress: 150 of 600 spots done after 4.210 s.",
// and, while a control point's spots are being recorded, one at the first spot recorded at least
// WITHIN_CONTROL_POINT_SECONDS after the last progress line (or the start of the spots), "Progress:
// 75 of 600 spots done after 9.460 s, within control point 2 of 4.". A run whose control points
// each take less than that writes a line per control point, never one per spot; one of a single
// long control point still shows that it moves, and how fast.
//
// Both kinds are written by the worker that records the spot, under the recorder's lock, which
// every spot takes anyway: no lock or thread of their own, and the lines come in the order of the
// counts. A log write that blocks (a console pipe nobody reads) holds the other workers at their
// next record, as any log line from a worker does; a stop signal still ends the run, by the forced
// stop that bounds a stuck spot loop (ParallelSpotLoop.h).
#include "logging/Logger.h"

#include <cstddef>
#include <functional>
#include <vector>

class RunProgress {
public:
    // The least time between two lines of a control point still under way: a line a spot would
    // be noise, and five seconds let a caller see a run move well within any timeout.
    static constexpr double WITHIN_CONTROL_POINT_SECONDS = 5.0;

    // spotsPerControlPoint: the spots of each control point of the run, in order. secondsSoFar:
    // the time the lines give, by default the seconds since the program started; at INFO it is
    // read here, when the spots start.
    RunProgress(Tracelet::Logger& logger, const std::vector<int>& spotsPerControlPoint,
                std::function<double()> secondsSoFar = {});

    // A spot of the control point (its index) is recorded. Called once per spot, the spots of a
    // control point after those of the control points before it, by one thread at a time (the
    // recorder's, under its lock): per spot it allocates nothing, and reads the clock only at
    // INFO. The spot that completes its control point adds no line: controlPointDone follows.
    void spotRecorded(std::size_t controlPoint);
    // The control point (its index) has every spot recorded. Called once per control point, in
    // order, by one thread at a time. A control point without spots adds no line.
    void controlPointDone(std::size_t controlPoint);

private:
    Tracelet::Logger& m_logger;
    std::vector<int> m_spots;
    std::function<double()> m_secondsSoFar;
    // The spots of the control points done, and those recorded so far.
    long long m_done = 0;
    long long m_recorded = 0;
    long long m_total = 0;
    // When a spot recorded may next give a line within its control point.
    double m_nextLineAt = 0.0;
};
