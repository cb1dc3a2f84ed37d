#pragma once
// What the local directory service keeps across restarts, and its file form
// (DATA/state.json, rewritten whole through a temporary file and a rename).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "translog/translog.h"
#include "util/error.h"

namespace devserver {

struct Account {
  std::string IdentityKey;  // the authorized_keys line as registered
};

struct StoredKeyset {
  std::string Payload;  // the bytes exactly as signed
  std::string Signature;
  std::uint64_t Sequence = 0;
};

struct StoredAttestation {
  std::string Handle;
  std::string Fingerprint;
  std::string BlobB64;
  std::string ChallengeB64;
};

struct State {
  // SHA-256 (hex) of each bearer token → its handle; tokens themselves are
  // never stored.
  std::map<std::string, std::string> Tokens;
  std::map<std::string, Account> Accounts;
  // The current keyset of each handle.
  std::map<std::string, StoredKeyset> Keysets;
  // The append-only log, entry i at index i.
  std::vector<translog::Entry> Log;
  // Fingerprints whose proof of possession the service checked, per handle.
  std::map<std::string, std::set<std::string>> Verified;
  std::vector<StoredAttestation> Attestations;
  // Profile members set through the test hook: member name → compact JSON.
  std::map<std::string, std::map<std::string, std::string>> Profiles;
};

std::string encodeState(const State& s);
// Reads the file form back and checks the log's hash chain, so that a damaged
// file stops the service instead of being served or overwritten.
util::Result<State> decodeState(std::string_view text);

// The log's invariants: entry i has seq i, links to the hash of entry i-1 (64
// zeros for the first) and states its own hash correctly.
util::Status checkLog(const std::vector<translog::Entry>& log);

inline const std::string kZeroHash(64, '0');

}  // namespace devserver
