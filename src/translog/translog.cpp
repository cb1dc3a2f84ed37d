#include "translog/translog.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sshsig/sshsig.h"
#include "util/parallel.h"
#include "util/sha256.h"
#include "util/text.h"

namespace translog {
namespace {

constexpr std::string_view kCheckpointFormat = "vellum-checkpoint/v1";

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

std::string HashPayload(std::string_view payload) { return util::sha256Hex(payload); }

namespace {

// The text an entry's hash covers. Lines: format, seq, prev_hash, handle,
// keyset_hash, time (UTC, seconds); each ends with LF. The order is the
// service's and differs from the record's. Entry and EntryView alike.
template <class E>
void hashedText(fmt::memory_buffer& text, const E& e) {
  const auto line = [&text](std::string_view s) {
    text.append(s);
    text.push_back('\n');
  };
  line("vellum-log/v1");
  line(fmt::format_int(e.Seq).c_str());
  line(e.PrevHash);
  line(e.Handle);
  line(e.KeysetHash);
  appendSecondsUTC(text, e.Time);
  text.push_back('\n');
}

template <class E>
std::string computeHash(const E& e) {
  fmt::memory_buffer text;  // on the stack for any entry of a sane size
  hashedText(text, e);
  return util::sha256Hex(std::string_view(text.data(), text.size()));
}

// Entries are independent; a thread per this many of them at most. They are
// handed out in pieces, each hashed with one hash object and one text buffer.
constexpr std::size_t kEntriesPerThread = 1024;
constexpr std::size_t kEntriesPerPiece = 256;

template <class List>
std::optional<std::size_t> firstFailingHash(const List& entries) {
  const std::size_t count = entries.size();
  std::vector<char> matches(count, 0);
  const std::size_t pieces = (count + kEntriesPerPiece - 1) / kEntriesPerPiece;
  util::forEachIndex(pieces, std::min(util::kMaxHelperThreads, count / kEntriesPerThread), [&](std::size_t piece) {
    util::Sha256Hex sha;
    fmt::memory_buffer text;
    std::array<char, util::Sha256Hex::kDigits> hex{};
    const std::size_t end = std::min(count, (piece + 1) * kEntriesPerPiece);
    for (std::size_t i = piece * kEntriesPerPiece; i < end; ++i) {
      text.clear();
      hashedText(text, entries[i]);
      sha.hash(std::string_view(text.data(), text.size()), hex.data());
      matches[i] = std::string_view(entries[i].EntryHash) == std::string_view(hex.data(), hex.size());
    }
  });
  const auto bad = std::find(matches.begin(), matches.end(), 0);
  if (bad == matches.end()) return std::nullopt;
  return static_cast<std::size_t>(bad - matches.begin());
}

}  // namespace

std::string Entry::ComputeHash() const { return computeHash(*this); }
std::string EntryView::ComputeHash() const { return computeHash(*this); }

Entry EntryView::ToEntry() const {
  Entry e;
  e.Seq = Seq;
  e.Handle = Handle;
  e.KeysetHash = KeysetHash;
  e.PrevHash = PrevHash;
  e.Time = Time;
  e.EntryHash = EntryHash;
  return e;
}

Log::Log(const std::vector<Entry>& entries) {
  std::size_t bytes = 0;
  for (const Entry& e : entries) {
    bytes += e.Handle.size() + e.KeysetHash.size() + e.PrevHash.size() + e.EntryHash.size();
  }
  // Filled where it stands, behind the pointer: the views must not move.
  auto block = std::make_shared<std::string>();
  block->reserve(bytes);
  const auto keep = [&block](const std::string& s) {
    const std::size_t at = block->size();
    block->append(s);
    return std::string_view(block->data() + at, s.size());
  };
  entries_.reserve(entries.size());
  for (const Entry& e : entries) {
    EntryView v;
    v.Seq = e.Seq;
    v.Handle = keep(e.Handle);
    v.KeysetHash = keep(e.KeysetHash);
    v.PrevHash = keep(e.PrevHash);
    v.Time = e.Time;
    v.EntryHash = keep(e.EntryHash);
    entries_.push_back(v);
  }
  storage_ = std::move(block);
}

std::vector<Entry> Log::Entries() const {
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (const EntryView& v : entries_) out.push_back(v.ToEntry());
  return out;
}

std::optional<std::size_t> FirstFailingHash(const std::vector<Entry>& entries) { return firstFailingHash(entries); }
std::optional<std::size_t> FirstFailingHash(const Log& entries) { return firstFailingHash(entries); }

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
  VELLUM_TRY_ASSIGN(const auto signer, sshsig::Verify(signature, body, kCheckpointNamespace));
  if (expected && signer.fingerprint() != expected->fingerprint()) {
    return util::fail("translog: checkpoint signed by unexpected service key");
  }
  return ParseCheckpoint(body);
}

}  // namespace translog
