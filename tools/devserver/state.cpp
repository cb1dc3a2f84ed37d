/*
 * Turns the service's state into one JSON text and back. encodeState builds the text by hand, one
 * section for each field of State. decodeState parses it, and decodeFile checks the version and
 * lets one function per section fill a fresh State. The log then goes through checkLog, and a
 * State is returned only if that passes too. Member names are spelled out separately on the
 * writing and reading sides, so a change to a section has to be made in both.
 */
#include "state.h"

#include <fmt/format.h>
#include <simdjson.h>

#include "util/base64.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/time.h"

namespace devserver {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// The result carries its own quotes and escapes, so callers add none.
std::string str(std::string_view s) { return util::jsonString(s); }

}  // namespace

std::string encodeState(const State& s) {
  // decodeFile accepts version 1 and nothing else, so a layout it could not read needs a new
  // number in both places.
  std::string out = "{\"version\":1";
  out += ",\"tokens\":{";
  bool first = true;
  for (const auto& [hash, handle] : s.Tokens) {
    // The comma goes before each item except the first, so an empty map leaves {} and no comma
    // ever trails. Maps iterate in key order, which makes equal states produce equal text.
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
    // A JSON string has to be valid Unicode, while the payload may be any bytes. Base64 brings
    // back exactly the bytes the signature was made over.
    out += str(handle) + ":{\"payload_b64\":" + str(util::base64Encode(ks.Payload)) +
           ",\"signature\":" + str(ks.Signature) + ",\"sequence\":" + std::to_string(ks.Sequence) + "}";
  }
  out += "},\"log\":[";
  first = true;
  for (const auto& e : s.Log) {
    if (!first) out += ',';
    first = false;
    // The newline starts each log entry on its own line; JSON ignores it between array elements.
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
      // The value is itself JSON text but is written as a string, so {"x":1} becomes "{\"x\":1}".
      // decodeProfiles gets the same text back without parsing it.
      out += str(name) + ":" + str(json);
    }
    out += "}";
  }
  out += "}}\n";
  return out;
}

namespace {

// Each part of the file fails as "bad <what>"; decodeState puts the file's
// name in front. The parts are read in the order they are written.

util::Status decodeTokens(const util::JSONMembers& file, State& s) {
  VELLUM_TRY_ASSIGN(const object tokens, file.object("tokens"));
  for (const auto kv : tokens) {
    std::string_view handle;
    if (kv.value.get_string().get(handle) != simdjson::SUCCESS) return util::fail("bad token");
    // The key and handle are views into the parser's memory and must be copied to outlive it.
    // Should a key occur twice, emplace keeps the first value.
    s.Tokens.emplace(std::string(kv.key), std::string(handle));
  }
  return {};
}

util::Status decodeAccounts(const util::JSONMembers& file, State& s) {
  VELLUM_TRY_ASSIGN(const object accounts, file.object("accounts"));
  for (const auto kv : accounts) {
    VELLUM_TRY_ASSIGN(const object a, util::jsonObject(kv.value, "bad account"));
    const util::JSONMembers m(a, util::MemberWords::bad);
    Account acct;
    VELLUM_TRY_ASSIGN(acct.IdentityKey, m.string("identity_key"));
    s.Accounts.emplace(std::string(kv.key), std::move(acct));
  }
  return {};
}

util::Status decodeKeysets(const util::JSONMembers& file, State& s) {
  VELLUM_TRY_ASSIGN(const object keysets, file.object("keysets"));
  for (const auto kv : keysets) {
    VELLUM_TRY_ASSIGN(const object k, util::jsonObject(kv.value, "bad keyset"));
    const util::JSONMembers m(k, util::MemberWords::bad);
    StoredKeyset ks;
    VELLUM_TRY_ASSIGN(const std::string b64, m.string("payload_b64"));
    auto payload = util::base64Decode(b64);
    if (!payload) return util::failWrap("bad keyset payload", payload.error());
    ks.Payload = std::move(*payload);
    VELLUM_TRY_ASSIGN(ks.Signature, m.string("signature"));
    VELLUM_TRY_ASSIGN(ks.Sequence, m.uint64("sequence"));
    s.Keysets.emplace(std::string(kv.key), std::move(ks));
  }
  return {};
}

util::Result<translog::Entry> decodeLogEntry(const element& value) {
  VELLUM_TRY_ASSIGN(const object e, util::jsonObject(value, "bad log entry"));
  const util::JSONMembers m(e, util::MemberWords::bad);
  translog::Entry entry;
  VELLUM_TRY_ASSIGN(entry.Seq, m.uint64("seq"));
  VELLUM_TRY_ASSIGN(entry.Handle, m.string("handle"));
  VELLUM_TRY_ASSIGN(entry.KeysetHash, m.string("keyset_hash"));
  VELLUM_TRY_ASSIGN(entry.PrevHash, m.string("prev_hash"));
  VELLUM_TRY_ASSIGN(const std::string time, m.string("time"));
  VELLUM_TRY_ASSIGN(entry.EntryHash, m.string("entry_hash"));
  // Parsed after the members are read, so a failure to read any member is reported ahead of a
  // malformed time.
  auto t = util::parseRFC3339(time);
  if (!t) return util::failWrap("bad log entry time", t.error());
  entry.Time = *t;
  return entry;
}

util::Status decodeLog(const util::JSONMembers& file, State& s) {
  VELLUM_TRY_ASSIGN(const array log, file.array("log"));
  for (const element el : log) {
    VELLUM_TRY_ASSIGN(translog::Entry entry, decodeLogEntry(el));
    // Entries keep their file order, which checkLog depends on when it compares seq with the
    // index.
    s.Log.push_back(std::move(entry));
  }
  return {};
}

util::Status decodeVerified(const util::JSONMembers& file, State& s) {
  VELLUM_TRY_ASSIGN(const object verified, file.object("verified"));
  for (const auto kv : verified) {
    array fps;
    if (kv.value.get_array().get(fps) != simdjson::SUCCESS) return util::fail("bad verified list");
    // Indexing creates the set even for an empty list, so a handle without fingerprints survives a
    // round trip. Lists under a repeated handle would merge.
    auto& set = s.Verified[std::string(kv.key)];
    for (const element fp : fps) {
      std::string_view v;
      if (fp.get_string().get(v) != simdjson::SUCCESS) return util::fail("bad verified list");
      set.emplace(v);
    }
  }
  return {};
}

util::Status decodeAttestations(const util::JSONMembers& file, State& s) {
  VELLUM_TRY_ASSIGN(const array attestations, file.array("attestations"));
  for (const element el : attestations) {
    VELLUM_TRY_ASSIGN(const object a, util::jsonObject(el, "bad attestation"));
    const util::JSONMembers m(a, util::MemberWords::bad);
    StoredAttestation att;
    VELLUM_TRY_ASSIGN(att.Handle, m.string("handle"));
    VELLUM_TRY_ASSIGN(att.Fingerprint, m.string("fingerprint"));
    VELLUM_TRY_ASSIGN(att.BlobB64, m.string("blob_b64"));
    VELLUM_TRY_ASSIGN(att.ChallengeB64, m.string("challenge_b64"));
    s.Attestations.push_back(std::move(att));
  }
  return {};
}

util::Status decodeProfiles(const util::JSONMembers& file, State& s) {
  VELLUM_TRY_ASSIGN(const object profiles, file.object("profiles"));
  for (const auto kv : profiles) {
    VELLUM_TRY_ASSIGN(const object members, util::jsonObject(kv.value, "bad profile"));
    // Created before its members are read, so a profile with no members is kept as an empty map.
    auto& m = s.Profiles[std::string(kv.key)];
    for (const auto member : members) {
      std::string_view json;
      if (member.value.get_string().get(json) != simdjson::SUCCESS) return util::fail("bad profile");
      m.emplace(std::string(member.key), std::string(json));
    }
  }
  return {};
}

util::Result<State> decodeFile(const element& doc) {
  VELLUM_TRY_ASSIGN(const object root, util::jsonObject(doc, "not a JSON object"));
  const util::JSONMembers file(root, util::MemberWords::bad);
  VELLUM_TRY_ASSIGN(const std::uint64_t version, file.uint64("version"));
  // Tested before any section is read, so a file of another version is refused by its number and
  // not by whichever section happens to differ.
  if (version != 1) return util::fail(fmt::format("unknown version {}", version));
  State s;
  // The functions share one signature, which lets the braced list hold them as plain function
  // pointers. Each fills its own field of s, so their order decides only which error is reported
  // first.
  for (const auto part :
       {decodeTokens, decodeAccounts, decodeKeysets, decodeLog, decodeVerified, decodeAttestations, decodeProfiles}) {
    // The first failure returns from here and drops the partly filled s.
    VELLUM_TRY(part(file, s));
  }
  VELLUM_TRY(checkLog(s.Log));
  return s;
}

}  // namespace

util::Result<State> decodeState(std::string_view text) {
  // The parsed document lives in the parser's buffers, so parser must stay alive while decodeFile
  // walks doc. The State owns its strings and can outlive both.
  util::JSONParser parser;
  auto doc = util::parseJSON(parser, text);
  if (!doc) return util::failWrap("state file", doc.error());
  auto s = decodeFile(*doc);
  if (!s) return util::failWrap("state file", s.error());
  return s;
}

util::Status checkLog(const std::vector<translog::Entry>& log) {
  // An empty log passes.
  for (std::size_t i = 0; i < log.size(); ++i) {
    const translog::Entry& e = log[i];
    // Entry 0 must link to kZeroHash, entry 1 to the EntryHash of entry 0, and so on. Both
    // branches are const strings, so the reference binds without a copy.
    const std::string& prev = i == 0 ? kZeroHash : log[i - 1].EntryHash;
    if (e.Seq != i) return util::fail(fmt::format("log entry {} has seq {}", i, e.Seq));
    if (e.PrevHash != prev) return util::fail(fmt::format("log entry {} does not link to its predecessor", i));
    // Recomputing the hash here is what lets the next pass trust this entry's stored EntryHash as
    // its link target.
    if (e.ComputeHash() != e.EntryHash) return util::fail(fmt::format("log entry {} fails its hash check", i));
  }
  return {};
}

}  // namespace devserver
