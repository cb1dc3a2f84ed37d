#pragma once
// Writing command output: bytes as they are, to standard output (results,
// progress) or standard error (notes, warnings, prompts).

#include <string_view>

#include "platform/stderr_gate.h"
#include "util/error.h"

namespace cli {

// Standard output is written through these alone. A write that fails (a full
// disk, a pipe whose reader is gone) is remembered, the first one, and the
// dispatcher ends the command with it when the command returns: one error
// line and status 1, whichever command it was, unless the command failed for
// a reason of its own.
void writeOut(std::string_view s);
// Hands on what was written so far (to a pipe or log file as it happens, or
// before a child process writes to the same stream), and returns the first
// failed write so far as "write standard output: <reason>". Since the
// failure stays remembered, a caller that goes on anyway may ignore it.
util::Status flushOut();

// Through the standard-error gate: standard error may be switched off for a
// moment while keys are read on another thread, and no text may be lost.
inline void writeErr(std::string_view s) { platform::writeStderr(s); }

}  // namespace cli
