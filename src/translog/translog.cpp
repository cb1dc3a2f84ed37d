#include "translog/translog.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <botan/sha2_32.h>

#include <fmt/format.h>

#include "sshsig/sshsig.h"
#include "util/parallel.h"
#include "util/text.h"

namespace translog {
namespace {

constexpr std::string_view kCheckpointFormat = "vellum-checkpoint/v1";

// The SHA-256 class itself, on the stack: a log answer holds thousands of
// entries, and looking a hash up by name costs more than hashing an entry.
// (A thread-local object would do as well, but its destructor crashes the
// Windows build at exit.)
std::string sha256Hex(std::string_view data) {
  Botan::SHA_256 sha;
  sha.update(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  std::array<std::uint8_t, 32> digest{};
  sha.final(digest.data());
  // util::hexLower's digits, written in place.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * digest.size(), '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return hex;
}

// What formatRFC3339Seconds writes for the time in UTC, digit by digit: a log
// answer has thousands of times to hash, and general formatting costs more
// than the hash. Years of other than four digits take the general way.
void appendSecondsUTC(fmt::memory_buffer& out, const util::Time& t) {
  const util::Time utc = t.utc();
  const util::Civil c = utc.civil();
  if (c.year < 0 || c.year > 9999) {
    out.append(util::formatRFC3339Seconds(utc));
    return;
  }
  const auto digits = [&out](int value, int width) {
    char buf[4];
    for (int i = width - 1; i >= 0; --i, value /= 10) buf[i] = static_cast<char>('0' + value % 10);
    out.append(std::string_view(buf, static_cast<std::size_t>(width)));
  };
  // Each field and the character after it: "2025-01-31T09:30:00Z".
  const int fields[] = {c.year, c.month, c.day, c.hour, c.minute, c.second};
  constexpr std::string_view kAfter = "--T::Z";
  for (std::size_t i = 0; i < kAfter.size(); ++i) {
    digits(fields[i], i == 0 ? 4 : 2);
    out.push_back(kAfter[i]);
  }
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t lf = s.find('\n');
    lines.push_back(s.substr(0, lf));
    if (lf == std::string_view::npos) break;
    s.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace

std::string HashPayload(std::string_view payload) { return sha256Hex(payload); }

// Lines: format, seq, prev_hash, handle, keyset_hash, time (UTC, seconds);
// each ends with LF. The order is the service's and differs from the record's.
std::string Entry::ComputeHash() const {
  fmt::memory_buffer text;  // on the stack for any entry of a sane size
  const auto line = [&text](std::string_view s) {
    text.append(s);
    text.push_back('\n');
  };
  line("vellum-log/v1");
  line(fmt::format_int(Seq).c_str());
  line(PrevHash);
  line(Handle);
  line(KeysetHash);
  appendSecondsUTC(text, Time);
  text.push_back('\n');
  return sha256Hex(std::string_view(text.data(), text.size()));
}

// Entries are independent; a thread per this many of them at most.
constexpr std::size_t kEntriesPerThread = 1024;
constexpr std::size_t kMaxHelperThreads = 7;

std::optional<std::size_t> FirstFailingHash(const std::vector<Entry>& entries) {
  std::vector<char> matches(entries.size(), 0);
  util::forEachIndex(entries.size(), std::min(kMaxHelperThreads, entries.size() / kEntriesPerThread),
                     [&](std::size_t i) { matches[i] = entries[i].ComputeHash() == entries[i].EntryHash; });
  const auto bad = std::find(matches.begin(), matches.end(), 0);
  if (bad == matches.end()) return std::nullopt;
  return static_cast<std::size_t>(bad - matches.begin());
}

std::string Checkpoint::Marshal() const {
  auto t = util::formatRFC3339(Time);
  VELLUM_CHECK(t.has_value());
  return fmt::format("{}\norigin: {}\nseq: {}\nhash: {}\ntime: {}\n", kCheckpointFormat, Origin, Seq, Hash, *t);
}

util::Result<Checkpoint> ParseCheckpoint(std::string_view body) {
  // Only LF separates lines: a CR stays in its line and spoils it.
  const std::vector<std::string_view> lines = splitLines(util::trimSpace(body));
  if (lines.size() != 5 || lines[0] != kCheckpointFormat) return util::fail("translog: malformed checkpoint");
  Checkpoint cp;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t sep = line.find(": ");
    if (sep == std::string_view::npos) return util::fail("translog: malformed checkpoint line " + util::quote(line));
    const std::string_view key = line.substr(0, sep);
    const std::string_view value = line.substr(sep + 2);
    if (key == "seq") {
      if (!util::parseUint64(value, cp.Seq)) {
        return util::failWrap("translog: bad seq",
                              util::Error("parsing " + util::quote(value) + ": not a decimal unsigned 64-bit integer"));
      }
    } else if (key == "origin") {
      cp.Origin = value;
    } else if (key == "hash") {
      cp.Hash = value;
    } else if (key == "time") {
      auto t = util::parseRFC3339(value);
      if (!t) return util::failWrap("translog: bad time", t.error());
      cp.Time = *t;
    } else {
      return util::fail("translog: unknown checkpoint field " + util::quote(key));
    }
  }
  return cp;
}

util::Result<Checkpoint> VerifyCheckpoint(std::string_view body, std::string_view signature,
                                          const std::optional<sshkey::PublicKey>& expected) {
  auto signer = sshsig::Verify(signature, body, kCheckpointNamespace);
  if (!signer) return util::fail(signer.error());
  if (expected && signer->fingerprint() != expected->fingerprint()) {
    return util::fail("translog: checkpoint signed by unexpected service key");
  }
  return ParseCheckpoint(body);
}

}  // namespace translog
