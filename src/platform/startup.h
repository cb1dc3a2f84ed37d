#pragma once
// What the program does first: its arguments in UTF-8 and its standard
// streams made byte-exact.

#include <string>
#include <vector>

namespace platform {

// Prepares standard input, output and error to pass bytes unchanged and
// returns the process's arguments as UTF-8, the program name first.
std::vector<std::string> startProgram(int argc, char** argv);

}  // namespace platform
