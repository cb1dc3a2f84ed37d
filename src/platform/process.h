#pragma once
// Child processes with explicit argument vectors (never a shell).

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "util/error.h"

namespace platform {

struct ProcessSpec {
  // A name without a directory is looked up on the search path.
  std::string program;
  std::vector<std::string> args;  // without the program name

  enum class Input { inherit, null, bytes };
  Input input = Input::inherit;
  std::string inputBytes;  // written to the child's standard input for Input::bytes

  bool captureOutput = false;  // standard output captured whole; otherwise inherited

  // Captured output beyond this many bytes stops the child (killed) and fails
  // with "output larger than N bytes"; 0: no cap.
  std::size_t maxOutput = 0;
  // A child still running after this long is killed (the child itself, not
  // what it started), and the run fails with "no answer within N seconds,
  // killed"; zero: no limit.
  std::chrono::seconds timeout{0};
};

struct ProcessResult {
  std::string output;  // captured standard output
};

// Runs the program and waits for it. Fails when it cannot be started
// ("exec: \"name\": executable file not found in $PATH") or ends unsuccessfully
// ("exit status 2", "signal: killed"), or when it passes one of its limits.
util::Result<ProcessResult> runProcess(const ProcessSpec& child);

}  // namespace platform
