#pragma once
// What the commands offer scripts and schedulers beside their text: a quiet
// switch, the verbose request log, and checked values for ssh.

#include <string>

#include "apiclient/apiclient.h"
#include "cli/flags.h"
#include "util/error.h"

namespace cli {

// A boolean flag with a one-letter spelling beside it ("-quiet" and "-q").
// The summary lists the long one, whose help text names the letter; both
// must be among parseFlags' boolean flags.
class Switch final {
 public:
  Switch(FlagSet& flags, const std::string& name, const std::string& letter, const std::string& help);
  bool on() const { return *long_ || *short_; }

 private:
  const bool* long_;
  const bool* short_;
};

// -verbose and -v: every request to the service logged on standard error.
Switch verboseSwitch(FlagSet& flags);
// When `on`, logs every request from now on (logRequestLine's lines).
void logRequestsIf(bool on);
// "vellum: GET URL → 200, 1234 bytes, 12 ms\n", or for a request that got no
// answer "vellum: GET URL → no answer (WHY), 12 ms\n"; text the service or
// the configuration supplied is made safe for a terminal.
std::string requestLogLine(const apiclient::RequestRecord& r);

// An ssh port as typed: decimal digits only, 1 to 65535; given back without
// leading zeros.
util::Result<std::string> parsePort(const std::string& typed);

}  // namespace cli
