#include "cli/write_path.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "util/text.h"

namespace cli {
namespace {

// Both separators count on every platform: a path typed for Windows names the
// same key file wherever the label is computed.
bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string_view withoutVolume(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && isAsciiLetter(p[0])) return p.substr(2);
  // "\\host\share": both the host and the share name must be there.
  if (p.size() >= 3 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2])) {
    std::size_t i = 2;
    while (i < p.size() && !isSeparator(p[i])) ++i;
    if (i < p.size()) {
      std::size_t j = i + 1;
      while (j < p.size() && !isSeparator(p[j])) ++j;
      if (j > i + 1) return p.substr(j);
    }
  }
  return p;
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

}  // namespace

util::Result<SigningContext> requireAuthAndIdentity() {
  auto auth = requireAuth();
  if (!auth) return util::fail(auth.error());
  auto identity = identitySigner(auth->cfg);
  if (!identity) return util::fail(identity.error());
  return SigningContext{std::move(auth->cfg), std::move(auth->client), std::move(*identity)};
}

CarriedOver carryOver(const std::optional<keyset::Keyset>& current) {
  if (!current) return {};
  return CarriedOver{current->Sequence + 1, current->Keys, current->PGPKeys, current->Revoked};
}

std::string labelFromPath(std::string_view path) {
  std::string_view p = withoutVolume(path);
  while (!p.empty() && isSeparator(p.back())) p.remove_suffix(1);
  std::size_t start = p.size();
  while (start > 0 && !isSeparator(p[start - 1])) --start;
  std::string_view name = p.substr(start);
  constexpr std::string_view kSuffix = ".pub";
  if (name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
    name.remove_suffix(kSuffix.size());
  }
  return std::string(name);
}

util::Duration roundToHour(util::Duration d) {
  constexpr std::int64_t hour = 3600LL * 1000000000LL;
  const std::int64_t n = d.count();
  std::int64_t r = n % hour;
  std::int64_t out = 0;
  if (n < 0) {
    r = -r;
    if (2 * r < hour) return util::Duration(n + r);
    if (__builtin_sub_overflow(n, hour - r, &out)) return util::Duration(kMin);
    return util::Duration(out);
  }
  if (2 * r < hour) return util::Duration(n - r);
  if (__builtin_add_overflow(n, hour - r, &out)) return util::Duration(kMax);
  return util::Duration(out);
}

std::string shortEntryHash(std::string_view entryHash) {
  // Characters, not bytes: a malformed hash from the service must not be cut
  // inside a UTF-8 sequence.
  std::size_t end = 0;
  for (int n = 0; n < 16 && end < entryHash.size(); ++n) end += util::decodeRune(entryHash, end).size;
  return std::string(entryHash.substr(0, end));
}

}  // namespace cli
