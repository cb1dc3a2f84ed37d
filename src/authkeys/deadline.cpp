/*
 * Turns one fixed end time into the waits still allowed, so that each wait shrinks as the end
 * nears.
 */
#include "authkeys/deadline.h"

#include "platform/lock.h"

#include <algorithm>
#include <utility>

namespace authkeys {

Deadline::Deadline(util::Duration start, util::Duration limit, Clock clock)
    : end_(start + limit), limit_(limit), clock_(std::move(clock)) {}

util::Duration Deadline::left() const { return std::max(util::Duration::zero(), end_ - clock_()); }

std::chrono::milliseconds Deadline::lockWait(std::chrono::milliseconds cap) const {
  if (lockHeld_) return std::chrono::milliseconds::zero();
  // With 2 s left and a cap of 1 s, this gives 500 ms.
  return std::min(cap, std::chrono::duration_cast<std::chrono::milliseconds>(left() / 4));
}

bool IsLockHeld(const util::Error& e) { return platform::isLockHeld(e); }

}  // namespace authkeys
