#include "cli/flags.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "util/text.h"

namespace cli {
namespace {

// Parse cuts a name at its first "=" and rejects one with a further leading dash, so a flag
// defined with such a name could not be reached.
bool validName(const std::string& name) {
  return !name.empty() && name[0] != '-' && name.find('=') == std::string::npos;
}

// The boolean spellings a flag accepts after "=".
bool parseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

void printError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Shared by all sets and not owned: captureHelp(nullptr) has to come before the string is
// destroyed.
std::string* helpInto = nullptr;

}  // namespace

void captureHelp(std::string* into) { helpInto = into; }

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& help) {
  VELLUM_CHECK(validName(name) && find(name) == nullptr);
  // The default is stored twice: defText stays as defined for the summary, while stringValue is
  // what Parse overwrites.
  Flag& f = flags_.emplace_back(Flag{name, Kind::string, help, def, def, false, util::Duration{0}});
  return &f.stringValue;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& help) {
  VELLUM_CHECK(validName(name) && find(name) == nullptr);
  Flag& f = flags_.emplace_back(Flag{name, Kind::boolean, help, def ? "true" : "false", "", def, util::Duration{0}});
  return &f.boolValue;
}

util::Duration* FlagSet::Duration(const std::string& name, util::Duration def, const std::string& help) {
  VELLUM_CHECK(validName(name) && find(name) == nullptr);
  Flag& f = flags_.emplace_back(Flag{name, Kind::duration, help, util::formatDuration(def), "", false, def});
  return &f.durationValue;
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

util::Error FlagSet::failure(const std::string& message) {
  printError(message + "\n" + Usage());
  return util::Error(message);
}

util::Status FlagSet::Parse(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return {};  // a positional, or "-": the end of the flags
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return {};  // "--"
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return util::fail(failure("bad flag syntax: " + arg));
    ++i;

    bool hasValue = false;
    std::string value;
    // The first "=" splits: "-o=a=b" gives name "o" and value "a=b". "-o=" counts as having a
    // value, the empty one, and so does not take the next word.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    // Defined flags are looked up first, so a set with its own "h" or "help" gets that flag
    // instead of the summary.
    Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        if (helpInto != nullptr) {
          *helpInto += Usage();
        } else {
          printError(Usage());
        }
        return util::fail(util::Error("flag: help requested", std::make_shared<HelpRequested>()));
      }
      return util::fail(failure("flag provided but not defined: -" + name));
    }

    // A boolean does not look at the next word: in "-v false" the flag becomes true and "false" is
    // then met as a positional, which ends parsing. Switching it off takes "-v=false".
    if (flag->kind == Kind::boolean) {
      if (!hasValue) {
        flag->boolValue = true;
      } else if (!parseBool(value, flag->boolValue)) {
        return util::fail(failure("invalid boolean value " + util::quote(value) + " for -" + name + ": parse error"));
      }
      continue;
    }

    if (!hasValue) {
      if (i == args.size()) return util::fail(failure("flag needs an argument: -" + name));
      // Taken whatever it looks like, so "-o -v" stores "-v" in o; parseFlags pairs the words by
      // the same rule.
      value = args[i++];
    }
    if (flag->kind == Kind::string) {
      flag->stringValue = value;
    } else {
      auto d = util::parseDuration(value);
      if (!d) {
        return util::fail(
            failure("invalid value " + util::quote(value) + " for flag -" + name + ": " + d.error().text()));
      }
      flag->durationValue = *d;
    }
  }
  return {};
}

void FlagSet::Hide(const std::string& name) {
  if (Flag* f = find(name)) f->hidden = true;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) {
    if (!f.hidden) sorted.push_back(&f);
  }
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    // A word of the help text in back quotes names the value ("path to
    // `FILE`"); otherwise the kind does.
    std::string help = f->help;
    std::string valueName = f->kind == Kind::string ? "string" : f->kind == Kind::duration ? "duration" : "";
    if (const auto open = help.find('`'); open != std::string::npos) {
      if (const auto close = help.find('`', open + 1); close != std::string::npos) {
        valueName = help.substr(open + 1, close - open - 1);
        // The closing quote goes first, since erasing the opening one would shift its index.
        help.erase(close, 1);
        help.erase(open, 1);
      }
    }
    std::string line = "  -" + f->name;
    if (!valueName.empty()) line += " " + valueName;
    // One-letter flags without a value fit their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // A default equal to the kind's zero value is not shown; for durations this relies on
    // formatDuration having written zero as "0s" when the flag was defined.
    const bool zero = f->kind == Kind::string    ? f->defText.empty()
                      : f->kind == Kind::boolean ? f->defText == "false"
                                                 : f->defText == "0s";
    if (!zero) line += " (default " + (f->kind == Kind::string ? util::quote(f->defText) : f->defText) + ")";
    out += line + "\n";
  }
  return out;
}

util::Result<std::vector<std::string>> parseFlags(FlagSet& flags, const std::vector<std::string>& args,
                                                  const std::set<std::string>& boolFlags) {
  std::vector<std::string> flagList;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    flagList.push_back(arg);
    const auto start = arg.find_first_not_of('-');
    const std::string name = start == std::string::npos ? "" : arg.substr(start);
    if (name.find('=') != std::string::npos || boolFlags.contains(name)) continue;
    // Whatever follows is the flag's value, even when it looks like a flag.
    if (i + 1 < args.size()) flagList.push_back(args[++i]);
  }
  VELLUM_TRY(flags.Parse(flagList));
  return positional;
}

}  // namespace cli
