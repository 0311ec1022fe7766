// The process-wide pool of events for positioned reads. It is filled once when
// the library loads and bounds the positioned reads in flight: each read holds
// one event from issue to completion.
#pragma once

#include <cstddef>

#include "foundation/platform.h"

namespace nebu {

constexpr std::size_t kReadEventCount = 64;

// Takes the oldest free event, waiting (in steps of 1 ms, without limit) while
// all of them are taken.
NativeEvent AcquireReadEvent();

// Resets the event and puts it at the end of the pool.
void ReleaseReadEvent(NativeEvent event);

}  // namespace nebu
