#include <malloc.h>

#include "platform/startup.h"

namespace platform {

// POSIX streams are bytes already, and arguments arrive as the bytes typed.
//
// The allocator keeps blocks of up to 8 MiB in its heap rather than mapping
// each one on its own, and keeps up to 32 MiB of freed heap: answers, parser
// buffers and payloads of megabytes then reuse memory already paged in, with
// no unmapping (which interrupts every core that ran one of the program's
// threads). The program is short-lived and its peak stays as it was.
std::vector<std::string> startProgram(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace platform
