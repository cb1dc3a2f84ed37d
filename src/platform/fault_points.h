#pragma once
// The points at which writeFileAtomic lets a test stop the process, so that
// crash safety is tested at each step rather than hoped for from random kills.

#include <string>

namespace platform {

// The steps of replacing a file, in the order writeFileAtomic reaches them on
// every platform.
enum class AtomicReplaceStep {
  written,  // the temporary file beside the target holds the new contents
  synced,   // those contents are on disk; the target is still the old file
  renamed,  // the temporary file has replaced the target
};

// Called by writeFileAtomic after each step, with the target's path. The
// library's definition does nothing and is alone in fault_points.cpp: a test
// binary that defines this function in one of its own object files gets its
// own, since the linker then never pulls that member from the static library
// (GNU ld and MinGW alike). Programs therefore carry only the empty call. A
// weak symbol would need no file of its own, but MinGW does not resolve weak
// definitions across static libraries reliably.
void atomicReplaceStep(AtomicReplaceStep step, const std::string& path);

}  // namespace platform
