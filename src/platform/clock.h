#pragma once
// Waiting and the monotonic clock.

#include "util/duration.h"

namespace platform {

// Sleeps for d; returns at once for zero or negative durations.
void sleepFor(util::Duration d);

// Nanoseconds on a clock that never jumps, for deadlines.
util::Duration monotonicNow();

}  // namespace platform
