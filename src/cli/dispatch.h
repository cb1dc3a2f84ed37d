#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace cli {

// The 24-line usage text, every line ending with a line feed.
extern const std::string_view kUsage;

// The "hint:" line's text for a command's error, when the user can do
// something about it: the error's own util::Hint, or a next step derived
// from what the service answered (or did not).
std::optional<std::string> hintFor(std::string_view command, const util::Error& error);

// Runs one command and returns the process exit status, which is decided
// here alone: 0, or what the command ended with (watch --once's 3); 2 for
// the usage; 1 after an "error: …" line, also when a write to standard
// output failed.
int run(int argc, char** argv);

}  // namespace cli
