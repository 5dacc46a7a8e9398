#pragma once
// The parallel loop over the scan spots of a run.
#include <functional>

// How the spot indices are dealt to the OpenMP workers. Static cuts the range into one
// contiguous block per worker; dynamic hands the next spot, in increasing index order, to
// whichever worker is free, which evens out spots of very different cost (a spot that misses the
// patient costs nothing) and begins every spot before any spot of a higher index. Only the order
// of the records within a control point depends on it.
enum class SpotSchedule { Static, Dynamic };

// Runs calculateSpot(i) for every i from 0 to spotCount - 1 in one OpenMP parallel region with the
// run time's default number of threads, and returns when every worker has ended. Every worker is
// prepared for the crash filter before its first spot.
//
// No exception leaves a worker (one that did would end the process): the first one thrown is
// kept, spots not yet begun are skipped, spots under way finish, and the kept exception is
// rethrown here on the calling thread, so that a failing spot is reported exactly as on a single
// thread. A stop signal (platform/StopSignals.h) ends the loop in the same way, with
// platform::StopRequested; the loop holds the program's forced stop off while it runs, for one
// more grace at most (a worker blocked in a write into a pipe whose reader stalls never ends). A
// spot that fails after the signal is still the failure rethrown: the runner reports any failure
// that follows a stop signal as the stop (reportFailure).
//
// afterLastSpot, when given, runs on every worker once it has begun its last spot and that spot
// has ended, failed or not: what a worker keeps from spot to spot is released there. It must not
// throw.
void runSpotLoop(int spotCount, SpotSchedule schedule, const std::function<void(int)>& calculateSpot,
                 const std::function<void()>& afterLastSpot = nullptr);
