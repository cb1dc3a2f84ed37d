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

// Runs one command and returns the process exit status.
int run(int argc, char** argv);

}  // namespace cli
