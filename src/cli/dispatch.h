#pragma once

#include <string_view>

namespace cli {

// The 24-line usage text, every line ending with a line feed.
extern const std::string_view kUsage;

// Runs one command and returns the process exit status.
int run(int argc, char** argv);

}  // namespace cli
