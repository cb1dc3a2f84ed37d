/*
 * Turns a State into one JSON text and back, working on strings in memory without touching the
 * disk. encodeState appends the sections one after another by hand. decodeState parses the text,
 * fills a fresh State section by section, stops at the first error, and hands the log to checkLog
 * before it returns anything. The two sides share only the member names and value encodings, so a
 * change to one needs the matching change to the other.
 */
#include "state.h"

#include <fmt/format.h>
#include <simdjson.h>

#include "util/base64.h"
#include "util/json_writer.h"
#include "util/time.h"

namespace devserver {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// The result already carries its quotes and escapes, so callers add only colons, commas and
// brackets.
std::string str(std::string_view s) { return util::jsonString(s); }

// Names the member at fault: bad("seq") yields "state file: bad seq".
util::Status bad(std::string_view what) { return util::fail(fmt::format("state file: bad {}", what)); }

// A missing key and a value of the wrong type end in the same error, because simdjson carries the
// lookup failure through get_string. The text is copied into out, since the view points into
// memory the parser owns.
util::Status getString(const object& o, std::string_view key, std::string& out) {
  std::string_view v;
  if (o.at_key(key).get_string().get(v) != simdjson::SUCCESS) return bad(key);
  out.assign(v);
  return {};
}

// Only a whole, non-negative number passes: -1, 1.0 and "1" are all refused.
util::Status getUint(const object& o, std::string_view key, std::uint64_t& out) {
  if (o.at_key(key).get_uint64().get(out) != simdjson::SUCCESS) return bad(key);
  return {};
}

// The object handed back is a view into the parsed document, usable only while the parser lives
// and parses nothing else.
util::Status getObject(const object& o, std::string_view key, object& out) {
  if (o.at_key(key).get_object().get(out) != simdjson::SUCCESS) return bad(key);
  return {};
}

util::Status getArray(const object& o, std::string_view key, array& out) {
  if (o.at_key(key).get_array().get(out) != simdjson::SUCCESS) return bad(key);
  return {};
}

// Evaluates expr once and, on failure, returns its error from the enclosing function. Passing on
// tl::unexpected lets a Status error leave a function that returns a Result. The do/while makes
// the macro a single statement.
#define DEVSERVER_TRY(expr)                                          \
  do {                                                               \
    if (auto st_ = (expr); !st_) return tl::unexpected(st_.error()); \
  } while (0)

}  // namespace

// The maps iterate in key order and the vectors in stored order, so equal states give identical
// text. In each list, first puts a comma before every item but the first, so an empty section
// comes out as {} or [].
std::string encodeState(const State& s) {
  std::string out = "{\"version\":1";
  out += ",\"tokens\":{";
  bool first = true;
  for (const auto& [hash, handle] : s.Tokens) {
    if (!first) out += ',';
    first = false;
    out += str(hash) + ":" + str(handle);
  }
  out += "},\"accounts\":{";
  first = true;
  for (const auto& [handle, acct] : s.Accounts) {
    if (!first) out += ',';
    first = false;
    out += str(handle) + ":{\"identity_key\":" + str(acct.IdentityKey) + "}";
  }
  out += "},\"keysets\":{";
  first = true;
  for (const auto& [handle, ks] : s.Keysets) {
    if (!first) out += ',';
    first = false;
    // The payload goes through base64 because it must come back byte for byte, while a JSON string
    // can hold only valid Unicode text.
    out += str(handle) + ":{\"payload_b64\":" + str(util::base64Encode(ks.Payload)) +
           ",\"signature\":" + str(ks.Signature) + ",\"sequence\":" + std::to_string(ks.Sequence) + "}";
  }
  out += "},\"log\":[";
  first = true;
  for (const auto& e : s.Log) {
    if (!first) out += ',';
    first = false;
    // The line break is plain JSON whitespace; it starts each log entry on its own line.
    out += "\n{\"seq\":" + std::to_string(e.Seq) + ",\"handle\":" + str(e.Handle) +
           ",\"keyset_hash\":" + str(e.KeysetHash) + ",\"prev_hash\":" + str(e.PrevHash) +
           ",\"time\":" + str(util::formatRFC3339Seconds(e.Time.utc())) + ",\"entry_hash\":" + str(e.EntryHash) + "}";
  }
  out += "],\"verified\":{";
  first = true;
  for (const auto& [handle, fps] : s.Verified) {
    if (!first) out += ',';
    first = false;
    out += str(handle) + ":[";
    bool f2 = true;
    for (const auto& fp : fps) {
      if (!f2) out += ',';
      f2 = false;
      out += str(fp);
    }
    out += "]";
  }
  out += "},\"attestations\":[";
  first = true;
  for (const auto& a : s.Attestations) {
    if (!first) out += ',';
    first = false;
    out += "{\"handle\":" + str(a.Handle) + ",\"fingerprint\":" + str(a.Fingerprint) +
           ",\"blob_b64\":" + str(a.BlobB64) + ",\"challenge_b64\":" + str(a.ChallengeB64) + "}";
  }
  out += "],\"profiles\":{";
  first = true;
  for (const auto& [handle, members] : s.Profiles) {
    if (!first) out += ',';
    first = false;
    out += str(handle) + ":{";
    bool f2 = true;
    for (const auto& [name, json] : members) {
      if (!f2) out += ',';
      f2 = false;
      // The member's JSON is stored as an escaped string, not nested: the value true is written as
      // "true" in quotes. Decoding thus returns the same text without parsing it.
      out += str(name) + ":" + str(json);
    }
    out += "}";
  }
  out += "}}\n";
  return out;
}

util::Result<State> decodeState(std::string_view text) {
  // Must outlive every element, object and string view below, as they all point into its buffers.
  // What goes into the State is copied out for that reason.
  simdjson::dom::parser parser;
  element doc;
  if (auto err = parser.parse(text.data(), text.size()).get(doc); err != simdjson::SUCCESS) {
    return util::fail(fmt::format("state file: {}", simdjson::error_message(err)));
  }
  object root;
  if (doc.get_object().get(root) != simdjson::SUCCESS) return util::fail("state file: not a JSON object");
  std::uint64_t version = 0;
  DEVSERVER_TRY(getUint(root, "version", version));
  // Checked before any section is read, so a file with another layout is refused, not half
  // understood.
  if (version != 1) return util::fail(fmt::format("state file: unknown version {}", version));

  State s;
  object o;
  // Each section is required, even when empty. A new section read this way would make existing
  // version 1 files fail to load.
  DEVSERVER_TRY(getObject(root, "tokens", o));
  for (const auto kv : o) {
    std::string_view handle;
    if (kv.value.get_string().get(handle) != simdjson::SUCCESS) return util::fail("state file: bad token");
    // emplace keeps the first value if a key appears twice in the file.
    s.Tokens.emplace(std::string(kv.key), std::string(handle));
  }
  DEVSERVER_TRY(getObject(root, "accounts", o));
  for (const auto kv : o) {
    object a;
    if (kv.value.get_object().get(a) != simdjson::SUCCESS) return util::fail("state file: bad account");
    Account acct;
    DEVSERVER_TRY(getString(a, "identity_key", acct.IdentityKey));
    s.Accounts.emplace(std::string(kv.key), std::move(acct));
  }
  DEVSERVER_TRY(getObject(root, "keysets", o));
  for (const auto kv : o) {
    object k;
    if (kv.value.get_object().get(k) != simdjson::SUCCESS) return util::fail("state file: bad keyset");
    StoredKeyset ks;
    std::string b64;
    DEVSERVER_TRY(getString(k, "payload_b64", b64));
    auto payload = util::base64Decode(b64);
    if (!payload) return util::failWrap("state file: bad keyset payload", payload.error());
    ks.Payload = std::move(*payload);
    DEVSERVER_TRY(getString(k, "signature", ks.Signature));
    DEVSERVER_TRY(getUint(k, "sequence", ks.Sequence));
    s.Keysets.emplace(std::string(kv.key), std::move(ks));
  }
  array arr;
  DEVSERVER_TRY(getArray(root, "log", arr));
  for (const element el : arr) {
    object e;
    if (el.get_object().get(e) != simdjson::SUCCESS) return util::fail("state file: bad log entry");
    translog::Entry entry;
    std::string time;
    DEVSERVER_TRY(getUint(e, "seq", entry.Seq));
    DEVSERVER_TRY(getString(e, "handle", entry.Handle));
    DEVSERVER_TRY(getString(e, "keyset_hash", entry.KeysetHash));
    DEVSERVER_TRY(getString(e, "prev_hash", entry.PrevHash));
    DEVSERVER_TRY(getString(e, "time", time));
    DEVSERVER_TRY(getString(e, "entry_hash", entry.EntryHash));
    auto t = util::parseRFC3339(time);
    if (!t) return util::failWrap("state file: bad log entry time", t.error());
    entry.Time = *t;
    s.Log.push_back(std::move(entry));
  }
  DEVSERVER_TRY(getObject(root, "verified", o));
  for (const auto kv : o) {
    array fps;
    if (kv.value.get_array().get(fps) != simdjson::SUCCESS) return util::fail("state file: bad verified list");
    // Creates the handle's set before reading the list, so a handle with an empty list survives
    // the round trip. A repeated handle adds to the same set.
    auto& set = s.Verified[std::string(kv.key)];
    for (const element fp : fps) {
      std::string_view v;
      if (fp.get_string().get(v) != simdjson::SUCCESS) return util::fail("state file: bad verified list");
      set.emplace(v);
    }
  }
  DEVSERVER_TRY(getArray(root, "attestations", arr));
  for (const element el : arr) {
    object a;
    if (el.get_object().get(a) != simdjson::SUCCESS) return util::fail("state file: bad attestation");
    StoredAttestation att;
    DEVSERVER_TRY(getString(a, "handle", att.Handle));
    DEVSERVER_TRY(getString(a, "fingerprint", att.Fingerprint));
    DEVSERVER_TRY(getString(a, "blob_b64", att.BlobB64));
    DEVSERVER_TRY(getString(a, "challenge_b64", att.ChallengeB64));
    s.Attestations.push_back(std::move(att));
  }
  DEVSERVER_TRY(getObject(root, "profiles", o));
  for (const auto kv : o) {
    object members;
    if (kv.value.get_object().get(members) != simdjson::SUCCESS) return util::fail("state file: bad profile");
    auto& m = s.Profiles[std::string(kv.key)];
    for (const auto member : members) {
      std::string_view json;
      if (member.value.get_string().get(json) != simdjson::SUCCESS) return util::fail("state file: bad profile");
      // The text is taken as it stands; whether it is valid JSON is not checked here.
      m.emplace(std::string(member.key), std::string(json));
    }
  }
  // Runs once the whole log is in place, since each entry is compared with the one before it. A
  // broken chain fails the entire load, and no partial State is returned.
  if (auto st = checkLog(s.Log); !st) return util::failWrap("state file", st.error());
  return s;
}

// Walks from the oldest entry and reports the first that breaks a rule; an empty log passes. When
// entry i is reached, the hash of entry i-1 has already been recomputed and matched, so comparing
// with the stored value is enough.
util::Status checkLog(const std::vector<translog::Entry>& log) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    const translog::Entry& e = log[i];
    // Both choices are const strings that outlive the loop step, so this binds a reference without
    // copying.
    const std::string& prev = i == 0 ? kZeroHash : log[i - 1].EntryHash;
    // Position and number must agree: if entry 1 of 0, 1, 2 is removed, the entry now at index 1
    // still says 2 and the check fails with "log entry 1 has seq 2".
    if (e.Seq != i) return util::fail(fmt::format("log entry {} has seq {}", i, e.Seq));
    if (e.PrevHash != prev) return util::fail(fmt::format("log entry {} does not link to its predecessor", i));
    if (e.ComputeHash() != e.EntryHash) return util::fail(fmt::format("log entry {} fails its hash check", i));
  }
  return {};
}

}  // namespace devserver
