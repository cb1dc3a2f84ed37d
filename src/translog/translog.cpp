#include "translog/translog.h"

#include <vector>

#include <fmt/format.h>

#include "sshsig/sshsig.h"
#include "util/text.h"

namespace translog {
namespace {

constexpr std::string_view kCheckpointFormat = "vellum-checkpoint/v1";

std::string sha256Hex(std::string_view data) {
  auto digest = sshsig::hashMessage("sha256", data);
  VELLUM_CHECK(digest.has_value());
  return util::hexLower(*digest);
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
  return sha256Hex(fmt::format("vellum-log/v1\n{}\n{}\n{}\n{}\n{}\n", Seq, PrevHash, Handle, KeysetHash,
                               util::formatRFC3339Seconds(Time.utc())));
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
