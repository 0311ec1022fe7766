// Runs the writers' parallel work on a chosen number of threads for the
// lifetime of the object, then returns to the hardware's count.
#pragma once

#include "foundation/compute_pool.h"

namespace nebu::test {

struct ChosenThreads {
    explicit ChosenThreads(unsigned count) { SetComputeThreadCount(count); }
    ChosenThreads(const ChosenThreads&) = delete;
    ChosenThreads& operator=(const ChosenThreads&) = delete;
    ~ChosenThreads() { SetComputeThreadCount(0); }
};

}  // namespace nebu::test
