#pragma once
// The test binaries' own platform::atomicReplaceStep (atomic_replace_hook.cpp),
// linked in place of the library's empty one: it calls what a test installs.

#include <functional>
#include <string>

#include "platform/fault_points.h"

namespace platform_test {

// Installs `onStep` for writeFileAtomic's steps in this process until it is
// destroyed; without one the hook does nothing.
class StepHook {
 public:
  using OnStep = std::function<void(platform::AtomicReplaceStep step, const std::string& path)>;
  explicit StepHook(OnStep onStep);
  ~StepHook();
  StepHook(const StepHook&) = delete;
  StepHook& operator=(const StepHook&) = delete;
};

}  // namespace platform_test
