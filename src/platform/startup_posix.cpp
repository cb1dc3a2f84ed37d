#include "platform/startup.h"

namespace platform {

// POSIX streams are bytes already, and arguments arrive as the bytes typed.
std::vector<std::string> startProgram(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace platform
