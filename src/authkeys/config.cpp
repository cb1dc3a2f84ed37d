/*
 * Turns the configuration text into a Config, or into the first error found, with its path and,
 * where one applies, its line. ParseConfig cuts the text into lines, drops comments and hands each
 * keyword with its value to Parser::line, which checks the value and stores it. The parser also
 * remembers on which line each thing was set, so that a repetition can name the first one. Rules
 * that span lines wait for finish, which is called once, after the last line, and moves the result
 * out.
 */
#include "authkeys/config.h"

#include <algorithm>

#include <fmt/format.h>

#include "keyset/keyset.h"
#include "platform/env.h"
#include "platform/system_dirs.h"
#include "util/text.h"
#include "util/text_file.h"

namespace authkeys {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The first blank-separated word, and the rest with its blanks trimmed.
std::pair<std::string_view, std::string_view> splitWord(std::string_view s) {
  // Expects no leading blank, which would make the first word empty. "user  alice bob" gives
  // "user" and "alice bob"; a single word gives an empty rest.
  std::size_t i = 0;
  while (i < s.size() && !isBlank(s[i])) ++i;
  return {s.substr(0, i), trimBlanks(s.substr(i))};
}

// The words are views into the caller's text and are valid only as long as it is.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (s = trimBlanks(s); !s.empty();) {
    auto [word, rest] = splitWord(s);
    out.push_back(word);
    s = rest;
  }
  return out;
}

// The line without its comment; a "#" inside double quotes (an options text
// such as command="echo #") belongs to the value. Fails on a quote left open.
util::Result<std::string_view> withoutComment(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // A backslash escapes only inside quotes, so \" there does not close them. One at the very end
    // of the line has nothing to skip, and the open quote then fails below.
    if (quoted && c == '\\' && i + 1 < line.size()) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == '#' && !quoted && (i == 0 || isBlank(line[i - 1]))) {
      // A "#" in the middle of a word is kept: "a#b" stays whole, while "a #b" is cut to "a ".
      return line.substr(0, i);
    }
  }
  if (quoted) return util::fail("unterminated double quote");
  return line;
}

// Blanks end an authorized_keys options field unless they stand inside
// double quotes, so an options text with a bare blank would split its line.
bool hasBareBlank(std::string_view text) {
  // Follows the same quote and backslash rules as withoutComment; the two must change together.
  // command="a b",no-pty passes, but no-pty, command="a" is caught at the blank after the comma.
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (quoted && text[i] == '\\' && i + 1 < text.size()) {
      ++i;
    } else if (text[i] == '"') {
      quoted = !quoted;
    } else if (isBlank(text[i]) && !quoted) {
      return true;
    }
  }
  return false;
}

bool hasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20. The
    // conversion lets UTF-8 text through.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\t') || b == 0x7f;
  });
}

// Changes ASCII letters only, whatever the locale, and leaves other bytes as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; });
  return out;
}

bool isHttpURL(std::string_view url) {
  constexpr std::string_view schemes[] = {"http://", "https://"};
  return std::ranges::any_of(schemes, [url](std::string_view scheme) {
    return url.size() > scheme.size() && lower(url.substr(0, scheme.size())) == scheme;
  });
}

// Line numbers of the lines already read, by what they set.
struct Seen {
  std::map<std::string, int> keywords;
  // Kept apart because one account may have a line of each kind.
  std::map<std::string, int> users, froms, options;
};

class Parser {
 public:
  explicit Parser(const std::string& path) : path_(path) {}

  util::Status line(std::string_view keyword, std::string_view value, int lineNo);
  util::Result<Config> finish();

 private:
  tl::unexpected<util::Error> error(int lineNo, const std::string& message) const {
    return util::fail(fmt::format("{} line {}: {}", path_, lineNo, message));
  }
  // A keyword that may stand once, with exactly one value.
  util::Result<std::string> single(const std::string& keyword, std::string_view value, int lineNo);
  util::Result<util::Duration> duration(const std::string& keyword, std::string_view value, int lineNo,
                                        bool zeroAllowed);
  // LOCAL and the rest, for from and options: one line per account.
  util::Result<std::pair<std::string, std::string_view>> perAccount(const std::string& keyword,
                                                                    std::map<std::string, int>& seen,
                                                                    std::string_view value, int lineNo);

  // A reference, not a copy: the path given to the constructor must outlive the parser.
  const std::string& path_;
  Config config_;
  Seen seen_;
  bool haveServer_ = false, havePinned_ = false;
};

util::Result<std::string> Parser::single(const std::string& keyword, std::string_view value, int lineNo) {
  // The keyword arrives in lower case, so "Server" and "server" count as the same one.
  if (const auto it = seen_.keywords.find(keyword); it != seen_.keywords.end()) {
    return error(lineNo, fmt::format("{} given twice (first on line {})", keyword, it->second));
  }
  seen_.keywords[keyword] = lineNo;
  const auto values = words(value);
  if (values.empty()) return error(lineNo, keyword + ": missing value");
  if (values.size() > 1) return error(lineNo, keyword + ": takes one value");
  return std::string(values[0]);
}

util::Result<util::Duration> Parser::duration(const std::string& keyword, std::string_view value, int lineNo,
                                              bool zeroAllowed) {
  // Going through single first means that a repeated or missing value is reported before the
  // duration is read.
  VELLUM_TRY_ASSIGN(auto text, single(keyword, value, lineNo));
  auto d = util::parseDuration(text);
  if (!d) return error(lineNo, keyword + ": " + d.error().text());
  if (d->count() < 0 || (!zeroAllowed && d->count() == 0)) {
    return error(lineNo, fmt::format("{}: {} must be {}", keyword, util::quote(text),
                                     zeroAllowed ? "zero or more" : "more than zero"));
  }
  return *d;
}

util::Result<std::pair<std::string, std::string_view>> Parser::perAccount(const std::string& keyword,
                                                                          std::map<std::string, int>& seen,
                                                                          std::string_view value, int lineNo) {
  // The rest stays one piece with its inner blanks, since an options text may hold quoted ones.
  // Account names are compared exactly: "Alice" and "alice" are two accounts.
  auto [local, rest] = splitWord(value);
  if (local.empty() || rest.empty()) {
    return error(lineNo,
                 fmt::format("{}: expected '{} LOCAL {}'", keyword, keyword, keyword == "from" ? "PATTERN" : "TEXT"));
  }
  const std::string account(local);
  if (const auto it = seen.find(account); it != seen.end()) {
    return error(lineNo, fmt::format("{} {} given twice (first on line {})", keyword, account, it->second));
  }
  seen[account] = lineNo;
  return std::pair<std::string, std::string_view>{account, rest};
}

util::Status Parser::line(std::string_view keywordText, std::string_view value, int lineNo) {
  const std::string keyword = lower(keywordText);
  if (keyword == "server") {
    VELLUM_TRY_ASSIGN(auto url, single(keyword, value, lineNo));
    if (!isHttpURL(url)) return error(lineNo, "server: not an http or https URL: " + util::quote(url));
    config_.Server = std::move(url);
    haveServer_ = true;
  } else if (keyword == "pinned" || keyword == "cache") {
    VELLUM_TRY_ASSIGN(auto file, single(keyword, value, lineNo));
    if (!platform::isAbsolutePath(file)) {
      return error(lineNo, keyword + ": not an absolute path: " + util::quote(file));
    }
    if (keyword == "pinned") {
      config_.PinnedPath = std::move(file);
      havePinned_ = true;
    } else {
      config_.CacheDir = std::move(file);
    }
  } else if (keyword == "max-age") {
    VELLUM_TRY_ASSIGN(auto d, duration(keyword, value, lineNo, true));
    config_.MaxAge = d;
  } else if (keyword == "timeout") {
    VELLUM_TRY_ASSIGN(auto d, duration(keyword, value, lineNo, false));
    config_.Timeout = d;
  } else if (keyword == "user") {
    const auto values = words(value);
    if (values.size() < 2) return error(lineNo, "user: expected 'user LOCAL HANDLE...'");
    const std::string account(values[0]);
    if (const auto it = seen_.users.find(account); it != seen_.users.end()) {
      return error(lineNo, fmt::format("user {} given twice (first on line {})", account, it->second));
    }
    seen_.users[account] = lineNo;
    // Creates the account, or finds the one that an earlier from or options line created. The
    // three kinds of line may therefore come in any order.
    Account& a = config_.Accounts[account];
    for (std::size_t i = 1; i < values.size(); ++i) {
      const std::string handle(values[i]);
      if (!keyset::ValidHandle(handle)) return error(lineNo, "user: invalid handle " + util::quote(handle));
      // A repeated handle is dropped without an error and keeps its first place: "user alice bob
      // carol bob" gives bob, carol.
      if (std::find(a.Handles.begin(), a.Handles.end(), handle) == a.Handles.end()) a.Handles.push_back(handle);
    }
  } else if (keyword == "from") {
    VELLUM_TRY_ASSIGN(auto entry, perAccount(keyword, seen_.froms, value, lineNo));
    // perAccount only guarantees that something follows the account, so the value is split again
    // to refuse a second word.
    const auto pattern = words(entry.second);
    if (pattern.size() != 1) return error(lineNo, "from: expected 'from LOCAL PATTERN'");
    if (pattern[0].find('"') != std::string_view::npos) return error(lineNo, "from: a pattern holds no double quote");
    config_.Accounts[entry.first].SourcePattern = std::string(pattern[0]);
  } else if (keyword == "options") {
    VELLUM_TRY_ASSIGN(auto entry, perAccount(keyword, seen_.options, value, lineNo));
    if (hasBareBlank(entry.second)) {
      return error(lineNo, "options: a blank outside double quotes would end the options field");
    }
    config_.Accounts[entry.first].Options = std::string(entry.second);
  } else {
    return error(lineNo, "unknown keyword " + util::quote(keywordText));
  }
  return {};
}

util::Result<Config> Parser::finish() {
  // An account that has only a from or options line would otherwise stay in the result without
  // handles. All from lines are checked before the options lines, each in order of account name,
  // so the error reported need not be the one highest in the file.
  for (const auto* seen : {&seen_.froms, &seen_.options}) {
    for (const auto& [account, lineNo] : *seen) {
      if (!seen_.users.contains(account)) {
        return error(lineNo, fmt::format("{} {}: no user line for {}", seen == &seen_.froms ? "from" : "options",
                                         account, account));
      }
    }
  }
  if (!haveServer_) return util::fail(path_ + ": no server line");
  if (!havePinned_) {
    return util::fail(path_ + ": no pinned line (login access is never granted on trust on first use)");
  }
  // A member is not moved implicitly on return. The parser's configuration is spent afterwards.
  return std::move(config_);
}

}  // namespace

std::string DefaultConfigPath() { return platform::joinPath(platform::systemConfigDir(), "authorized-keys.conf"); }

std::string DefaultCacheDir() { return platform::systemCacheDir(); }

util::Result<Config> ParseConfig(std::string_view text, const std::string& path) {
  Parser parser(path);
  // The lines, keywords and values below are views into this text, so it must live until the loop
  // ends.
  VELLUM_TRY_ASSIGN(auto body, util::handWrittenText(text, path));
  std::string_view rest = body;
  for (int lineNo = 1; !rest.empty(); ++lineNo) {
    const std::size_t lf = rest.find('\n');
    std::string_view raw = rest.substr(0, lf);
    // A last line without a line feed is still read, and a final line feed adds no empty line
    // after it.
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    // Must come before the control character check, which would otherwise refuse each line of a
    // file with CRLF endings. A carriage return elsewhere in a line is still refused.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Looks at the raw line, so a control character inside a comment fails as well.
    if (hasControlCharacter(raw)) return util::fail(fmt::format("{} line {}: control character", path, lineNo));
    auto line = withoutComment(raw);
    if (!line) return util::fail(fmt::format("{} line {}: {}", path, lineNo, line.error().text()));
    const std::string_view content = trimBlanks(*line);
    if (content.empty()) continue;
    const auto [keyword, value] = splitWord(content);
    VELLUM_TRY(parser.line(keyword, value, lineNo));
  }
  return parser.finish();
}

}  // namespace authkeys
