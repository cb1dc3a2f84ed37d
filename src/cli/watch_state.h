#pragma once
// The watch command's state file: per handle, the sequence and payload hash
// seen last.

#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

struct watchState {
  std::uint64_t Sequence = 0;
  std::string Hash;
  friend bool operator==(const watchState&, const watchState&) = default;
};

// Lenient: text that is not a JSON object gives an empty state; a member of
// the wrong type is skipped and the others are still used.
watchState decodeWatchState(std::string_view text);

// {"sequence":N,"hash":"…"} with no blanks and no final line feed, read back
// by decodeWatchState into the same record.
std::string encodeWatchState(const watchState& state);

// The first 16 characters of a hash, fit for a terminal: a stored hash may
// have been edited by hand and hold anything.
std::string hashPrefix(std::string_view hash);

}  // namespace cli
