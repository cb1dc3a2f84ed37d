#pragma once
// Console input for secrets.

#include <string>

#include "util/error.h"

namespace platform {

// Reads one line from standard input with echo switched off; the line ending
// is not part of the result. Fails with the system's error when standard input
// is not a terminal ("inappropriate ioctl for device").
util::Result<std::string> readLineNoEcho();

}  // namespace platform
