#pragma once
// What the program does first: its arguments in UTF-8, its standard streams
// made byte-exact, and (on POSIX) its memory allocator set up for a
// short-lived program.

#include <string>
#include <vector>

namespace platform {

// Prepares standard input, output and error to pass bytes unchanged, sets up
// the allocator where it has settings, and returns the process's arguments as UTF-8, the program
// name first.
std::vector<std::string> startProgram(int argc, char** argv);

}  // namespace platform
