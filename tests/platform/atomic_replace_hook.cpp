// Defining platform::atomicReplaceStep here, in an object file of the test
// binary, keeps the linker from pulling the library's empty definition.

#include "platform/atomic_replace_hook.h"

#include <utility>

namespace platform_test {
namespace {

StepHook::OnStep& installed() {
  static StepHook::OnStep onStep;
  return onStep;
}

}  // namespace

StepHook::StepHook(OnStep onStep) { installed() = std::move(onStep); }
StepHook::~StepHook() { installed() = nullptr; }

}  // namespace platform_test

namespace platform {

void atomicReplaceStep(AtomicReplaceStep step, const std::string& path) {
  if (const auto& onStep = platform_test::installed()) onStep(step, path);
}

}  // namespace platform
