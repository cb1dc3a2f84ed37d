#pragma once
// The operating system's error texts.

#include <string>

namespace platform {

// The system's message for an error code (an errno value on POSIX, a
// GetLastError() code on Windows), beginning in lower case and without a
// final full stop: "no such file or directory".
std::string systemErrorText(unsigned long code);

}  // namespace platform
