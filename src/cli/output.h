#pragma once
// Writing command output: bytes as they are, to standard output (results,
// progress) or standard error (notes, warnings, prompts).

#include <cstdio>
#include <string_view>

#include "platform/stderr_gate.h"

namespace cli {

inline void writeOut(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
// Through the standard-error gate: standard error may be switched off for a
// moment while keys are read on another thread, and no text may be lost.
inline void writeErr(std::string_view s) { platform::writeStderr(s); }

}  // namespace cli
