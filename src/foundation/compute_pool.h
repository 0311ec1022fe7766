// The process's compute threads, shared by the writers for work that splits
// into independent pieces (shuffling, routing points, writing level runs).
//
// RunInParallel hands the pieces of one job to the pool's threads and runs
// pieces on the calling thread too, so a job always progresses even when
// every pool thread is busy; a piece may itself call RunInParallel.
#pragma once

#include <cstddef>
#include <functional>

namespace nebu {

// Calls piece(i) once for every i in [0, count), on the pool's threads and
// the calling thread, and returns when every call has returned. When pieces
// throw, the exception of the lowest such i is rethrown after all finished.
// With one compute thread (or count 1) the pieces run in order on the caller.
void RunInParallel(std::size_t count, const std::function<void(std::size_t)>& piece);

// Threads that take part in a job, the caller included: the hardware's
// threads, at most 8, unless set. At least 1.
unsigned ComputeThreadCount();
// Sets the number of threads (tests compare results across counts); 0
// returns to the hardware's count. Not to be called while a job runs.
void SetComputeThreadCount(unsigned count);

}  // namespace nebu
