#include "akc/akc.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "platform/files.h"
#include "util/text.h"
#include "util/text_file.h"

namespace akc {
namespace {

// expiry-time wants YYYYMMDDHHMMSS in UTC, without a zone letter.
std::string expiryTime(const util::Time& t) {
  const util::Civil c = t.utc().civil();
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// The key text comes from the parsed key, never from the stored text: the
// stored text may hold options, or separators that another splitter reads
// differently, and what is installed must be the key whose fingerprint was
// checked.
std::optional<std::string> keyText(std::string_view publicKey) {
  auto parsed = keyset::ParseAuthorizedKey(publicKey);
  if (!parsed) return std::nullopt;
  return parsed->key.authorizedKey();
}

}  // namespace

util::Result<PinMap> LoadPinned(const std::string& path) {
  auto data = platform::readFile(path, platform::kMaxPinnedKeysBytes);
  if (!data) return util::failWrap("akc: reading pinned keys", data.error());
  auto text = util::handWrittenText(*data, path);
  if (!text) return util::failWrap("akc: reading pinned keys", text.error());
  return ParsePinned(*text);
}

util::Result<PinMap> ParsePinned(std::string_view text) { return ParseKeyLines(text, "akc: pinned keys", "handle"); }

util::Result<PinMap> ParseKeyLines(std::string_view text, std::string_view what, std::string_view field) {
  PinMap pins;
  std::string_view rest = text;
  for (int lineNo = 1;; ++lineNo) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = util::trimSpace(rest.substr(0, lf));
    if (!line.empty() && line.front() != '#') {
      // Only a space separates; a tab stays inside the first field.
      const std::size_t sp = line.find(' ');
      if (sp == std::string_view::npos) {
        return util::fail(fmt::format("{} line {}: expected '<{}> <key>'", what, lineNo, field));
      }
      auto key = keyset::ParseAuthorizedKey(line.substr(sp + 1));
      if (!key) return util::failWrap(fmt::format("{} line {}", what, lineNo), key.error());
      pins[std::string(line.substr(0, sp))].push_back(std::move(key->key));
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return pins;
}

// Line layout: [options ","-joined, blank] key text, blank, comment; options
// in the order from=, extra, expiry-time=.
std::vector<std::string> RenderKeys(const keyset::Keyset& ks, std::string_view extraOptions,
                                    std::string_view sourcePattern, const util::Time& now) {
  std::vector<std::string> lines;
  for (const keyset::Key& k : ks.ActiveKeys(now)) {
    // Validation has parsed every key of a verified keyset; a key that does
    // not parse is never installed.
    const std::optional<std::string> key = keyText(k.PublicKey);
    if (!key) continue;
    std::vector<std::string> options;
    if (!sourcePattern.empty()) options.push_back("from=" + util::quote(sourcePattern));
    if (!extraOptions.empty()) options.emplace_back(extraOptions);
    if (k.ExpiresAt) options.push_back("expiry-time=" + util::quote(expiryTime(*k.ExpiresAt)));

    // The label is kept as it is: a caller that installs the lines must
    // refuse control characters (sync does, before it connects).
    std::string comment = ks.Handle;
    if (!k.Label.empty()) comment += "/" + k.Label;

    std::string line;
    for (std::size_t i = 0; i < options.size(); ++i) {
      if (i > 0) line += ',';
      line += options[i];
    }
    if (!options.empty()) line += ' ';
    line += *key;
    line += ' ';
    line += comment;
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace akc
