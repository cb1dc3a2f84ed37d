#include "cli/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace cli {
namespace {

// The reason (an errno value) of the first write to standard output that
// failed; 0 while none has. Written from the command's own thread alone.
int firstFailure = 0;

void remember(int reason) {
  if (firstFailure == 0) firstFailure = reason != 0 ? reason : EIO;
}

}  // namespace

void writeOut(std::string_view s) {
  if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size()) remember(errno);
}

util::Status flushOut() {
  if (std::fflush(stdout) != 0) remember(errno);
  // A write that failed elsewhere leaves only the stream's error mark, and
  // the stream drops what it could not write: its reason is gone by now.
  if (std::ferror(stdout)) remember(EIO);
  if (firstFailure == 0) return {};
  return util::fail(std::string("write standard output: ") + std::strerror(firstFailure));
}

}  // namespace cli
