/*
 * Sleeps and reads the steady clock in util::Duration units.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace platform {

void sleepFor(util::Duration d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

util::Duration monotonicNow() {
  // The epoch is arbitrary, so only differences between readings mean anything.
  return std::chrono::duration_cast<util::Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace platform
