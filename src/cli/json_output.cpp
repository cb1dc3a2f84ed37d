/*
 * Builds JSON documents as text in memory. JSONWriter keeps a stack of open objects and arrays,
 * and the innermost level's flag decides whether a comma is due. Inside an object, key and a value
 * must alternate, and the caller has to match every begin with its end. The document functions
 * open the object through head, add their own members, close it and take the text with finish,
 * after which the writer is used up.
 */
#include "cli/json_output.h"

#include "cli/key_table.h"
#include "util/json_writer.h"

namespace cli {

void JSONWriter::newline() {
  out_ += '\n';
  out_.append(2 * levels_.size(), ' ');
}

// Places the value about to be written. After key it stays on the key's line, and clearing
// afterKey_ here matters for containers: their first element must not be mistaken for the key's
// value. At the top level neither a comma nor a line break is due.
void JSONWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  // An element of an array.
  if (!levels_.back().empty) out_ += ',';
  levels_.back().empty = false;
  newline();
}

JSONWriter& JSONWriter::beginObject() {
  beforeValue();
  out_ += '{';
  // Pushed after beforeValue, so that the comma and the indentation are those of the enclosing
  // level.
  levels_.push_back({});
  return *this;
}

JSONWriter& JSONWriter::close(char bracket) {
  const bool empty = levels_.back().empty;
  // Popped before newline, so the bracket is indented like the line that opened it: a top-level
  // array of "a" becomes "[", then "a" after two blanks, then "]" in the first column. An empty
  // level gets no line break, which leaves "[]".
  levels_.pop_back();
  if (!empty) newline();
  out_ += bracket;
  return *this;
}

JSONWriter& JSONWriter::endObject() { return close('}'); }

JSONWriter& JSONWriter::beginArray() {
  beforeValue();
  out_ += '[';
  levels_.push_back({});
  return *this;
}

JSONWriter& JSONWriter::endArray() { return close(']'); }

// Needs an open object, since levels_.back() is undefined on an empty stack. The comma is settled
// here, so the value that follows adds none.
JSONWriter& JSONWriter::key(std::string_view name) {
  if (!levels_.back().empty) out_ += ',';
  levels_.back().empty = false;
  newline();
  out_ += util::jsonString(name);
  out_ += ": ";
  afterKey_ = true;
  return *this;
}

JSONWriter& JSONWriter::string(std::string_view s) {
  beforeValue();
  out_ += util::jsonString(s);
  return *this;
}

JSONWriter& JSONWriter::number(std::uint64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  return *this;
}

JSONWriter& JSONWriter::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

std::string JSONWriter::finish() {
  out_ += '\n';
  return std::move(out_);
}

namespace {

// As the keyset document writes it: in its own offset, with a fraction only
// when it has one.
std::string timeText(const util::Time& t) {
  auto text = util::formatRFC3339(t);
  // A time that formatRFC3339 cannot give is still written, through the other formatter, so the
  // member is not lost.
  return text ? *text : util::formatRFC3339Seconds(t);
}

const char* kindName(KeyKind k) { return k == KeyKind::ssh ? "ssh" : "openpgp"; }

const char* stateName(KeyState s) {
  switch (s) {
    case KeyState::active: return "active";
    case KeyState::expired: return "expired";
    case KeyState::revoked: return "revoked";
  }
  return "active";
}

void head(JSONWriter& w, std::string_view command, const std::string& server, const std::string& handle) {
  w.beginObject();
  w.key("format").string(kJSONFormat);
  w.key("command").string(command);
  w.key("server").string(server);
  w.key("handle").string(handle);
}

// "keyset": the sequence, the window's end, the keys as the table shows
// them and the revocations.
void keysetMember(JSONWriter& w, const keyset::Keyset& ks, const PGPKeysRead& pgpKeys) {
  w.key("keyset").beginObject();
  w.key("sequence").number(ks.Sequence);
  w.key("valid_until").string(timeText(ks.ValidUntil));
  w.key("keys").beginArray();
  // Judged at the moment of writing, so the same keyset can show another state later.
  for (const KeyRow& row : keyRows(ks, pgpKeys, util::now())) {
    w.beginObject();
    w.key("kind").string(kindName(row.kind));
    w.key("label").string(row.label);
    w.key("type").string(row.type);
    w.key("state").string(stateName(row.state));
    w.key("status").string(row.status);
    w.key("fingerprint").string(row.fingerprint);
    w.endObject();
  }
  w.endArray();
  w.key("revoked").beginArray();
  for (const keyset::Revocation& rev : ks.Revoked) {
    w.beginObject();
    w.key("label").string(rev.Label);
    w.key("fingerprint").string(rev.Fingerprint);
    w.key("revoked_at").string(timeText(rev.RevokedAt));
    if (!rev.Reason.empty()) w.key("reason").string(rev.Reason);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

const char* verdictName(verify::Verdict v) {
  switch (v) {
    case verify::Verdict::verified: return "verified";
    case verify::Verdict::failedLines: return "failed";
    case verify::Verdict::refused: return "refused";
  }
  // A value outside the enumeration reads as refused, so it cannot pass for a success.
  return "refused";
}

const char* changeName(WatchChange c) {
  switch (c) {
    case WatchChange::first: return "first";
    case WatchChange::changed: return "changed";
    case WatchChange::unchanged: return "unchanged";
  }
  return "unchanged";
}

}  // namespace

std::string lsDocument(const std::string& server, const std::string& handle, const keyset::Keyset* ks,
                       const PGPKeysRead& pgpKeys) {
  JSONWriter w;
  head(w, "ls", server, handle);
  w.key("published").boolean(ks != nullptr);
  if (ks != nullptr) keysetMember(w, *ks, pgpKeys);
  w.endObject();
  return w.finish();
}

std::string verifyDocument(const std::string& server, const std::string& handle, const verify::Outcome& outcome,
                           const apiclient::Profile* profile, const PGPKeysRead& pgpKeys) {
  JSONWriter w;
  head(w, "verify", server, handle);
  w.key("verdict").string(verdictName(outcome.verdict));
  if (outcome.verdict == verify::Verdict::refused && outcome.error) w.key("error").string(outcome.error->text());
  w.key("findings").beginArray();
  for (const verify::Finding& f : outcome.findings) {
    w.beginObject();
    w.key("ok").boolean(f.ok);
    w.key("text").string(f.text);
    w.endObject();
  }
  w.endArray();
  w.key("warnings").beginArray();
  for (const std::string& warning : outcome.warnings) w.string(warning);
  w.endArray();
  if (profile != nullptr) {
    w.key("profile").beginObject();
    w.key("identities").beginArray();
    for (const auto& id : profile->Identities) {
      w.beginObject();
      w.key("provider").string(id.Provider);
      w.key("ref").string(id.Ref);
      w.endObject();
    }
    w.endArray();
    w.key("verified_domains").beginArray();
    for (const auto& domain : profile->Domains) {
      // Unverified domains are left out, so an empty list can also mean that the profile has
      // domains but none is verified.
      if (domain.Verified) w.string(domain.Domain);
    }
    w.endArray();
    w.key("possession_verified").boolean(profile->AnyPoP);
    w.key("hardware_attested").boolean(profile->AnyAttest);
    w.endObject();
  }
  // Depends on the outcome holding a keyset, not on the verdict.
  if (outcome.keyset) keysetMember(w, *outcome.keyset, pgpKeys);
  w.endObject();
  return w.finish();
}

std::string watchDocument(const std::string& server, const std::string& handle, const WatchResult& result) {
  JSONWriter w;
  head(w, "watch", server, handle);
  w.key("change").string(changeName(result.change));
  w.key("sequence").number(result.sequence);
  w.key("hash").string(result.hash);
  // Tested separately, so a first check, which has neither value, writes neither member.
  if (result.previousSequence) w.key("previous_sequence").number(*result.previousSequence);
  if (result.previousHash) w.key("previous_hash").string(*result.previousHash);
  w.endObject();
  return w.finish();
}

}  // namespace cli
