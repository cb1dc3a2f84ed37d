#pragma once
// The one time limit of a run: sshd waits for the program at every login, so
// every wait (requests to the service, and locks held by other processes)
// comes out of one deadline, set once when the run starts.

#include <chrono>
#include <functional>
#include <string>

#include "util/duration.h"
#include "util/error.h"

namespace authkeys {

class Deadline final {
 public:
  // `now` reads a clock that never jumps (platform::monotonicNow).
  using Clock = std::function<util::Duration()>;

  // Ends `limit` after `start`, both on `clock`.
  Deadline(util::Duration start, util::Duration limit, Clock clock);

  util::Duration limit() const { return limit_; }
  // What is left, never less than zero.
  util::Duration left() const;

  // How long the next wait for a lock may take: at most `cap` and a quarter
  // of what is left, and nothing at all once a lock was found held in this
  // run. A lock is held only for a small read and write, so one held longer
  // is stuck, and waiting for it again would leave nothing for the service.
  std::chrono::milliseconds lockWait(std::chrono::milliseconds cap) const;
  void lockHeld() { lockHeld_ = true; }

 private:
  util::Duration end_;
  util::Duration limit_;
  Clock clock_;
  bool lockHeld_ = false;
};

// Whether `e` is platform::FileLock's error for a lock that another process
// held for the whole wait.
bool IsLockHeld(const util::Error& e);

}  // namespace authkeys
