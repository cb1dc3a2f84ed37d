#include "cli/write_path.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "cli/output.h"
#include "platform/env.h"
#include "platform/files.h"
#include "translog/translog.h"
#include "trust/trust.h"
#include "util/duration.h"
#include "util/text.h"

namespace cli {
namespace {

// Both separators count on every platform: a path typed for Windows names the
// same key file wherever the label is computed.
bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Drops a drive such as "C:" or a share: "\\host\share\a.pub" leaves "\a.pub". With the share name
// missing, as in "\\host\", the path comes back whole.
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
  VELLUM_TRY_ASSIGN(auto auth, requireAuth());
  VELLUM_TRY(takeWriteTurn());
  VELLUM_TRY_ASSIGN(auto identity, identitySigner(auth.cfg));
  return SigningContext{std::move(auth.cfg), std::move(auth.client), std::move(identity)};
}

util::Result<platform::FileLock> acquireWriteLock(const std::string& path, std::chrono::milliseconds wait,
                                                  const std::function<void()>& onWait) {
  // A first try without waiting, so that onWait is called just when the lock is held elsewhere. In
  // both tries, an error other than a held lock is passed on unchanged.
  auto now = platform::FileLock::acquire(path, std::chrono::milliseconds::zero());
  if (now) return now;
  if (!platform::isLockHeld(now.error())) return util::fail(now.error());
  onWait();
  auto later = platform::FileLock::acquire(path, wait);
  if (later) return later;
  if (!platform::isLockHeld(later.error())) return util::fail(later.error());
  return util::fail(
      fmt::format("another vellum command still holds {} after {} \u2014 let it finish (or end it), then run this "
                  "command again",
                  path, util::formatDuration(wait)));
}

util::Status takeWriteTurn() {
  // One command per process: the lock lives as long as the process, and the
  // system releases it with the process however that ends.
  static std::optional<platform::FileLock> held;
  if (held) return {};
  VELLUM_TRY_ASSIGN(const auto config, configPath());
  const std::string dir = platform::dirName(config);
  VELLUM_TRY(platform::mkdirAll(dir, 0700));
  VELLUM_TRY_ASSIGN(auto lock, acquireWriteLock(platform::joinPath(dir, std::string(kWriteLockName)), kWriteLockWait,
                                                [] { writeErr("waiting for another vellum command \u2026\n"); }));
  held.emplace(std::move(lock));
  return {};
}

// Returns nothing: each failure ends in a warning, and the caller goes on although the store lacks
// the new sequence.
void rememberPublished(const apiclient::Client& client, const keyset::Keyset& ks, const keyset::Signed& signedKeyset) {
  const auto warn = [](const std::string& why) {
    writeErr("warning: the trust store was not updated: " + util::sanitizeForTerminal(why) + "\n");
  };
  auto config = configPath();
  if (!config) return warn(config.error().text());
  // keyset::Sign has checked the identity key against the signer already.
  auto identity = keyset::ParseAuthorizedKey(ks.IdentityKey);
  if (!identity) return warn(identity.error().text());
  trust::Observation seen;
  seen.Handle = ks.Handle;
  seen.Sequence = ks.Sequence;
  seen.PayloadHash = translog::HashPayload(signedKeyset.Payload);
  seen.Identity = identity->key.fingerprint();
  seen.At = util::now().utc().truncateSeconds();
  // Where verify keeps it, for the same service.
  const trust::Store store(platform::joinPath(platform::dirName(*config), "trust"), client.Base());
  if (auto st = store.Record(seen); !st) warn(st.error().text());
}

bool looksLikePrivateKey(std::string_view text) {
  text = util::trimSpace(text);
  if (text.starts_with("PuTTY-User-Key-File-")) return true;
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "PRIVATE KEY-----";
  if (!text.starts_with(kBegin)) return false;
  // Without a line feed find gives npos and the whole text is the first line. "-----BEGIN OPENSSH
  // PRIVATE KEY-----" matches, "-----BEGIN PUBLIC KEY-----" does not.
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  return first.ends_with(kEnd);
}

std::string challengeText(std::string_view keyText, const sshkey::AuthorizedKey& parsed) {
  const std::string& type = parsed.key.type();
  // The size test also keeps keyText[type.size()] in range. A line break anywhere, even a final
  // one, means that the text is rebuilt below.
  const bool plainLine = keyText.find_first_of("\r\n") == std::string_view::npos && keyText.size() > type.size() &&
                         keyText.starts_with(type) && (keyText[type.size()] == ' ' || keyText[type.size()] == '\t');
  if (plainLine) return std::string(keyText);
  // The key as parsed, never the file's own text: options in front of the key
  // ("no-pty ssh-ed25519 …") must reach neither the service nor the keyset.
  const std::string keyLine = parsed.key.authorizedKey();
  return parsed.comment.empty() ? keyLine : keyLine + " " + parsed.comment;
}

CarriedOver carryOver(const std::optional<keyset::Keyset>& current) {
  // No current keyset gives a default CarriedOver; a current sequence of 7 gives 8.
  if (!current) return {};
  return CarriedOver{current->Sequence + 1, current->Keys, current->PGPKeys, current->Revoked};
}

// "C:\keys\id_work.pub" gives "id_work". Trailing separators are ignored, so "keys/" gives "keys".
// The result is empty for "/" or a bare ".pub", which callers have to expect.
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

// Rounds to the nearest hour, halves away from zero: 90 minutes give 2 hours, 89 give 1 and -90
// give -2. Where the next hour does not fit the type, the result is the type's limit.
util::Duration roundToHour(util::Duration d) {
  constexpr std::int64_t hour = 3600LL * 1000000000LL;
  const std::int64_t n = d.count();
  std::int64_t r = n % hour;
  std::int64_t out = 0;
  if (n < 0) {
    // The remainder of a negative number is negative in C++, and its size is needed below: for -80
    // minutes r becomes 20, and n + r gives -60.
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
  // An ASCII hash gives its first 16 bytes; a shorter one comes back whole.
  for (int n = 0; n < 16 && end < entryHash.size(); ++n) end += util::decodeRune(entryHash, end).size;
  return std::string(entryHash.substr(0, end));
}

}  // namespace cli
