#pragma once
// The command line a child process is started with on Windows (for the
// Windows platform files and their tests).

#include <string>
#include <vector>

namespace platform {

// `program` in quotes, then each argument, quoted where it must be, so that
// the C runtime's parser (and CommandLineToArgvW) give back every argument
// unchanged. Arguments with wildcards, braces, single quotes or "~" are
// quoted as well, so that programs built with MSYS, which expand them in an
// argument left bare, get them unchanged too.
std::wstring commandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
