#pragma once
// Independent pieces of work shared out to threads, with every piece's failure kept for the
// caller to report in the order in which one thread would have met them.
#include <exception>
#include <functional>
#include <vector>

namespace platform {

// Runs task(i) once for every i from 0 to count - 1 and returns when all have ended: on up to
// `threads` threads (the caller's choice, such as the OpenMP run time's default), the calling
// thread among them, and no more than there are tasks; with one thread, in ascending order. Each thread takes
// the next task when it is free, so that long and short tasks even out; tasks that write, write
// only their own results. Every thread started is prepared for the crash filter first.
//
// No exception leaves a thread: whatever task i throws is element i of the result (empty where
// task i ended normally), and a failing task stops none of the others.
//
// The threads are started for the call and joined before it returns. Unlike an OpenMP region,
// this leaves no pool of workers behind, so a process may still fork after it (as death tests
// do) and run tasks in the child.
std::vector<std::exception_ptr> runIndependentTasks(int count, int threads, const std::function<void(int)>& task);

}  // namespace platform
