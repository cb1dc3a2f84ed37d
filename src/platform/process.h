#pragma once
// Child processes with explicit argument vectors (never a shell).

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
};

struct ProcessResult {
  std::string output;  // captured standard output
};

// Runs the program and waits for it. Fails when it cannot be started
// ("exec: \"name\": executable file not found in $PATH") or ends unsuccessfully
// ("exit status 2", "signal: killed").
util::Result<ProcessResult> runProcess(const ProcessSpec& child);

}  // namespace platform
