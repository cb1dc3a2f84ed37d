#pragma once
// The rows of the key table, shared by its text (printKeysetTable) and the
// JSON documents, so that both show one status for a key.

#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "keyset/keyset.h"
#include "util/time.h"

namespace cli {

enum class KeyKind { ssh, openpgp };
enum class KeyState { active, expired, revoked };

// One SSH or OpenPGP key. Texts are as the keyset holds them (not yet made
// safe for a terminal); the label and the fingerprint view the keyset, which
// must outlive the row. `status` is the table's status column exactly
// ("active", "active (until 2026-03-07)", "expired 2026-03-07", "revoked in
// OpenPGP"), `state` its first word.
struct KeyRow {
  KeyKind kind = KeyKind::ssh;
  std::string_view label;
  std::string type;  // keyTypeShort, or "GPG" and the algorithm
  std::string status;
  KeyState state = KeyState::active;
  std::string_view fingerprint;
};

// The SSH keys in stored order, then the OpenPGP keys, judged at `now`.
std::vector<KeyRow> keyRows(const keyset::Keyset& ks, const PGPKeysRead& pgpKeys, const util::Time& now);

}  // namespace cli
