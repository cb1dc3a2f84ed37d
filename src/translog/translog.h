#pragma once
// Transparency log records: entry hashes, payload hashes and checkpoints.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sshkey/sshkey.h"
#include "util/error.h"
#include "util/time.h"

namespace translog {

inline constexpr std::string_view kCheckpointNamespace = "vellum-checkpoint";

struct Entry {
  std::uint64_t Seq = 0;
  std::string Handle;
  std::string KeysetHash;
  std::string PrevHash;
  util::Time Time;
  std::string EntryHash;

  // SHA-256 hex of "vellum-log/v1\n<seq>\n<prev>\n<handle>\n<keyset>\n<time UTC, seconds>\n".
  std::string ComputeHash() const;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The first entry, in list order, whose EntryHash is not its ComputeHash();
// none when every one matches. A long list is checked side by side.
std::optional<std::size_t> FirstFailingHash(const std::vector<Entry>& entries);

// SHA-256 of the payload bytes as 64 lower-case hex digits.
std::string HashPayload(std::string_view payload);

struct Checkpoint {
  std::string Origin;
  std::uint64_t Seq = 0;
  std::string Hash;
  util::Time Time;

  // The five-line text form, read back by ParseCheckpoint into the same record:
  // "vellum-checkpoint/v1", then "origin: ", "seq: ", "hash: " and "time: "
  // lines in that order, every line (the last included) ended by LF. The time
  // is RFC 3339 in its own offset, with a fraction only when non-zero; its year
  // must lie in 0000..9999 (checked).
  std::string Marshal() const;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

util::Result<Checkpoint> ParseCheckpoint(std::string_view body);
// Verifies the signature over the body as received (namespace
// "vellum-checkpoint"), then the signer against `expected` when given.
util::Result<Checkpoint> VerifyCheckpoint(std::string_view body, std::string_view signature,
                                          const std::optional<sshkey::PublicKey>& expected);

}  // namespace translog
