#include "platform/stderr_gate.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace platform {
namespace {

struct StderrState {
  std::mutex mu;
  int quiet = 0;     // QuietStderr objects alive
  int saved = -1;    // what restores standard error
  std::string kept;  // the program's text while quiet
};

// Never destroyed: text may still be written while the program exits.
StderrState& state() {
  static auto* s = new StderrState;
  return *s;
}

}  // namespace

QuietStderr::QuietStderr() {
  StderrState& s = state();
  const std::lock_guard<std::mutex> lock(s.mu);
  if (s.quiet++ == 0) s.saved = detail::switchStderrOff();
}

QuietStderr::~QuietStderr() {
  StderrState& s = state();
  const std::lock_guard<std::mutex> lock(s.mu);
  if (--s.quiet > 0) return;
  detail::switchStderrBack(s.saved);
  s.saved = -1;
  if (!s.kept.empty()) {
    std::fwrite(s.kept.data(), 1, s.kept.size(), stderr);
    std::fflush(stderr);
    s.kept.clear();
  }
}

void writeStderr(std::string_view text) {
  StderrState& s = state();
  const std::lock_guard<std::mutex> lock(s.mu);
  if (s.quiet > 0) {
    s.kept.append(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform
