#include "cli/scripting.h"

#include <fmt/format.h>

#include "cli/output.h"
#include "util/text.h"

namespace cli {

Switch::Switch(FlagSet& flags, const std::string& name, const std::string& letter, const std::string& help)
    : long_(flags.Bool(name, false, help + " (-" + letter + " for short)")), short_(flags.Bool(letter, false, help)) {
  // One line per flag in the summary: a one-letter flag would print its help
  // on its own line's end, and the long flag's text names it anyway.
  flags.Hide(letter);
}

Switch verboseSwitch(FlagSet& flags) {
  return Switch(flags, "verbose", "v", "print each request to the service on standard error (never the token)");
}

std::string requestLogLine(const apiclient::RequestRecord& r) {
  const std::string url = util::sanitizeForTerminal(r.url);
  if (r.status == 0) {
    return fmt::format("vellum: {} {} → no answer ({}), {} ms\n", r.method, url, util::sanitizeForTerminal(r.failure),
                       r.elapsed.count());
  }
  return fmt::format("vellum: {} {} → {}, {} bytes, {} ms\n", r.method, url, r.status, r.bytes, r.elapsed.count());
}

void logRequestsIf(bool on) {
  if (!on) return;
  // Through writeErr: standard error may be switched off for a moment while
  // OpenPGP keys are read beside the requests.
  apiclient::SetRequestLog([](const apiclient::RequestRecord& r) { writeErr(requestLogLine(r)); });
}

util::Result<std::string> parsePort(const std::string& typed) {
  const auto invalid = [&typed] {
    return util::fail(fmt::format("invalid port {}: must be a number from 1 to 65535", util::quote(typed)));
  };
  if (typed.empty()) return invalid();
  unsigned long value = 0;
  for (const char c : typed) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return invalid();
  }
  if (value == 0) return invalid();
  return std::to_string(value);
}

}  // namespace cli
