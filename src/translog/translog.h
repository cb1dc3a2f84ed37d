#pragma once
// Transparency log records: entry hashes, payload hashes and checkpoints.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// An Entry whose texts view storage that a Log holds: valid while a Log
// that holds the same storage lives.
struct EntryView {
  std::uint64_t Seq = 0;
  std::string_view Handle;
  std::string_view KeysetHash;
  std::string_view PrevHash;
  util::Time Time;
  std::string_view EntryHash;

  // As Entry::ComputeHash.
  std::string ComputeHash() const;
  Entry ToEntry() const;
};

// A list of entries held flat: fixed-size records whose texts view one block
// of storage that the list keeps alive (the service's answer itself, the JSON
// parser's unescaped strings, or one copy of an Entry list's texts), so that
// a long log costs no allocation per entry and is freed at once. Copies share
// the storage.
class Log final {
 public:
  Log() = default;
  // The entries' texts copied into one block. Implicit, so that a directory
  // that holds records can answer with them.
  Log(const std::vector<Entry>& entries);  // NOLINT(google-explicit-constructor)
  // Records whose texts lie in `storage`, which the log keeps alive and never
  // changes.
  Log(std::vector<EntryView> entries, std::shared_ptr<const void> storage)
      : entries_(std::move(entries)), storage_(std::move(storage)) {}

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const EntryView& operator[](std::size_t i) const { return entries_[i]; }
  const EntryView& front() const { return entries_.front(); }
  std::vector<EntryView>::const_iterator begin() const { return entries_.begin(); }
  std::vector<EntryView>::const_iterator end() const { return entries_.end(); }

  // Every entry as a record of its own.
  std::vector<Entry> Entries() const;

 private:
  std::vector<EntryView> entries_;
  std::shared_ptr<const void> storage_;
};

// The first entry, in list order, whose EntryHash is not its ComputeHash();
// none when every one matches. A long list is checked side by side.
std::optional<std::size_t> FirstFailingHash(const std::vector<Entry>& entries);
std::optional<std::size_t> FirstFailingHash(const Log& entries);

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
