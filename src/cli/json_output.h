#pragma once
// The JSON documents of --json (ls, verify, watch --once): one document on
// standard output instead of the text, in the layout doc/vellum.1 lists
// under JSON OUTPUT. Members stand in a fixed order, two-space indented;
// optional members are left out rather than null; the document ends with a
// line feed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/apiclient.h"
#include "cli/commands.h"
#include "keyset/keyset.h"
#include "util/time.h"
#include "verify/verify.h"

namespace cli {

// The value of every document's "format" member; a change that takes away
// or changes the meaning of a member gets a new one.
inline constexpr std::string_view kJSONFormat = "vellum-json/v1";

// Writes JSON text by hand: members in the order they are written, two
// blanks of indentation per level, "[]" and "{}" when empty.
class JSONWriter final {
 public:
  JSONWriter& beginObject();
  JSONWriter& endObject();
  JSONWriter& beginArray();
  JSONWriter& endArray();
  JSONWriter& key(std::string_view name);
  JSONWriter& string(std::string_view s);
  JSONWriter& number(std::uint64_t n);
  JSONWriter& boolean(bool b);
  // The text, with a final line feed.
  std::string finish();

 private:
  void beforeValue();
  void newline();
  JSONWriter& close(char bracket);
  struct Level {
    bool empty = true;
  };
  std::vector<Level> levels_;
  std::string out_;
  bool afterKey_ = false;
};

// ls: the keyset as served (none: the handle has not published one).
std::string lsDocument(const std::string& server, const std::string& handle, const keyset::Keyset* ks,
                       const PGPKeysRead& pgpKeys);

// verify: the outcome, and the profile when it was fetched.
std::string verifyDocument(const std::string& server, const std::string& handle, const verify::Outcome& outcome,
                           const apiclient::Profile* profile, const PGPKeysRead& pgpKeys);

// watch --once: one check's result.
enum class WatchChange { first, changed, unchanged };
struct WatchResult {
  WatchChange change = WatchChange::unchanged;
  std::uint64_t sequence = 0;
  std::string hash;
  // What was stored before the check; none on a first check.
  std::optional<std::uint64_t> previousSequence;
  std::optional<std::string> previousHash;
};
std::string watchDocument(const std::string& server, const std::string& handle, const WatchResult& result);

}  // namespace cli
