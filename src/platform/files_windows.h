#pragma once
// The atomic replace of platform/files.h with its wait for a busy file made
// explicit, for the Windows platform files and their tests.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "util/error.h"

namespace platform {

// How writeFileAtomic waits for a target that another program holds open
// for a moment (an antivirus scanner, the search indexer, a backup). While
// the replace fails with a sharing violation, a lock violation or an access
// denial, it is tried again after sleeps whose gaps grow from a few
// milliseconds to a quarter of a second, until `limit` has passed since the
// first try; then the last failure is reported. An access denial on a target
// that is a directory or read-only is final at once: no program lets go of
// that. As constructed, about 2 seconds on the steady clock.
struct BusyWait {
  std::chrono::milliseconds limit{2000};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds gap) {
    std::this_thread::sleep_for(gap);
  };
};

// writeFileAtomic (platform/files.h), waiting for a busy target as `wait`
// says; the form without it waits as BusyWait{}.
util::Status writeFileAtomic(const std::string& path, const std::string& data, unsigned mode, const BusyWait& wait);

}  // namespace platform
