#pragma once
// The flag parser (written by hand: no library has this syntax) and
// parseFlags, which lets flags stand before, between or after positionals.
//
// Syntax: one or two leading dashes; a value as the next argument or after
// "="; boolean flags alone or "=true"/"=false"; "--" and "-" end parsing;
// "-h", "-help", "--help" print the summary and return a HelpRequested error.
// Diagnostics and the summary go to standard error.

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "util/duration.h"
#include "util/error.h"

namespace cli {

// Attached to the error returned when help was asked for.
struct HelpRequested final : util::ErrorDetail {};

class FlagSet final {
 public:
  explicit FlagSet(std::string name);

  // Each returns a pointer to the value, valid as long as the set lives.
  std::string* String(const std::string& name, const std::string& def, const std::string& help);
  bool* Bool(const std::string& name, bool def, const std::string& help);
  util::Duration* Duration(const std::string& name, util::Duration def, const std::string& help);
  // Leaves a defined flag out of the summary: an override that only the
  // message calling for it (and the manual) should offer.
  void Hide(const std::string& name);

  // Parses the arguments; stops at "--", "-" or the first non-flag argument.
  util::Status Parse(const std::vector<std::string>& args);
  // The flag summary: each flag with its help text and default.
  std::string Usage() const;
  const std::string& name() const { return name_; }

 private:
  enum class Kind { string, boolean, duration };
  struct Flag {
    std::string name;
    Kind kind;
    std::string help;
    std::string defText;
    std::string stringValue;
    bool boolValue = false;
    util::Duration durationValue{0};
    bool hidden = false;
  };
  Flag* find(const std::string& name);
  util::Error failure(const std::string& message);

  std::string name_;
  std::deque<Flag> flags_;  // deque: pointers to values stay valid
};

// While `into` is set, the summary that a help flag asks for is appended
// there instead of going to standard error; nullptr ends that.
void captureHelp(std::string* into);

// The positional arguments, or the flag parser's error unchanged.
util::Result<std::vector<std::string>> parseFlags(FlagSet& flags, const std::vector<std::string>& args,
                                                  const std::set<std::string>& boolFlags);

}  // namespace cli
