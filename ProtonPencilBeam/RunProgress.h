#pragma once
// How far a dose run has got, as INFO lines that a caller following the log reads: one per
// control point whose spots are all recorded, "Progress: 150 of 600 spots done after 4.210 s.",
// so a run of a few control points writes a few lines, never one per spot.
#include "logging/Logger.h"

#include <cstddef>
#include <functional>
#include <vector>

class RunProgress {
public:
    // spotsPerControlPoint: the spots of each control point of the run, in order. secondsSoFar:
    // the time the lines give, by default the seconds since the program started.
    RunProgress(Tracelet::Logger& logger, const std::vector<int>& spotsPerControlPoint,
                std::function<double()> secondsSoFar = {});

    // The control point (its index) has every spot recorded. Called once per control point, in
    // order, by one thread at a time. A control point without spots adds no line.
    void controlPointDone(std::size_t controlPoint);

private:
    Tracelet::Logger& m_logger;
    std::vector<int> m_spots;
    std::function<double()> m_secondsSoFar;
    long long m_done = 0;
    long long m_total = 0;
};
