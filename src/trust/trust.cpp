/*
 * Keeps what earlier verifications saw of a service as a JSON record and reads it back.
 * Store::Record takes the lock, decodes the file, folds one observation in with Merge and writes
 * the encoded result; Store::Load goes down the same read path and changes nothing. Encode and
 * Decode have to change together, because Decode requires the members that Encode writes.
 * LoadServiceKeys stands apart: it reads a hand-written key list and shares with Store the URL
 * normalisation, so that both name a service alike.
 */
#include "trust/trust.h"

#include <simdjson.h>

#include <utility>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/text_file.h"

namespace trust {
namespace {

std::string timeText(const util::Time& t) { return util::jsonString(util::formatRFC3339Seconds(t.utc())); }

// A time as the file holds it: RFC 3339, read as the instant in UTC to the
// second, as it is written, so that a hand-edited one reads the same way.
util::Result<util::Time> timeMember(const util::JSONMembers& m, std::string_view name) {
  // A missing member fails here as "not a string"; text that is no time fails below with its own
  // wording.
  VELLUM_TRY_ASSIGN(const std::string text, m.string(name));
  auto t = util::parseRFC3339(text);
  if (!t) return util::fail(m.mistyped(name, "an RFC 3339 time"));
  return t->utc().truncateSeconds();
}

// `where` is built first because it prefixes both kinds of failure: the element not being an
// object, and any member that is missing or mistyped. It is moved into `m` only after its last use
// here.
util::Result<UserRecord> decodeUser(const simdjson::dom::element& element, std::string_view handle) {
  std::string where = fmt::format("users[{}]: ", util::quote(handle));
  VELLUM_TRY_ASSIGN(const simdjson::dom::object object, util::jsonObject(element, where + "not an object"));
  const util::JSONMembers m(object, util::MemberWords::isNot, std::move(where));
  UserRecord u;
  VELLUM_TRY_ASSIGN(u.Sequence, m.uint64("sequence"));
  VELLUM_TRY_ASSIGN(u.PayloadHash, m.string("payload_hash"));
  VELLUM_TRY_ASSIGN(u.Identity, m.string("identity"));
  VELLUM_TRY_ASSIGN(u.IdentitySince, timeMember(m, "identity_since"));
  VELLUM_TRY_ASSIGN(u.Seen, timeMember(m, "seen"));
  return u;
}

}  // namespace

std::string Encode(const ServiceRecord& r) {
  std::string out = "{\n  \"server\": " + util::jsonString(r.Server);
  // The three checkpoint members are written together or not at all; Decode takes the presence of
  // "checkpoint_key" as the sign that the other two must follow.
  if (!r.CheckpointKey.empty()) {
    out += ",\n  \"checkpoint_key\": " + util::jsonString(r.CheckpointKey);
    out += ",\n  \"checkpoint_key_since\": " + timeText(r.CheckpointKeySince);
    out += ",\n  \"checkpoint_seq\": " + std::to_string(r.CheckpointSeq);
  }
  out += ",\n  \"users\": {";
  bool first = true;
  for (const auto& [handle, u] : r.Users) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "    " + util::jsonString(handle) + ": {\"sequence\": " + std::to_string(u.Sequence) +
           ", \"payload_hash\": " + util::jsonString(u.PayloadHash) +
           ", \"identity\": " + util::jsonString(u.Identity) + ", \"identity_since\": " + timeText(u.IdentitySince) +
           ", \"seen\": " + timeText(u.Seen) + "}";
  }
  // With no users, `first` is still true and the object closes on its own line as "users": {}. It
  // is written even then, since Decode requires the member.
  out += first ? "}\n}\n" : "\n  }\n}\n";
  return out;
}

util::Result<ServiceRecord> Decode(std::string_view text) {
  // The parser owns the parsed document, so it must outlive `object`, `m` and `users`. The record
  // returned holds copies of the strings and does not depend on it.
  util::JSONParser parser;
  auto root = util::parseJSON(parser, text);
  if (!root) return util::failWrap("not JSON", root.error());
  VELLUM_TRY_ASSIGN(const simdjson::dom::object object, util::jsonObject(*root, "not a JSON object"));
  const util::JSONMembers m(object, util::MemberWords::isNot);
  ServiceRecord r;
  VELLUM_TRY_ASSIGN(r.Server, m.string("server"));
  if (m.has("checkpoint_key")) {
    VELLUM_TRY_ASSIGN(r.CheckpointKey, m.string("checkpoint_key"));
    // An empty key means "no checkpoint yet" in the record, and Encode would drop it along with
    // its time and sequence, so a file may not spell it out.
    if (r.CheckpointKey.empty()) return util::fail("\"checkpoint_key\" is empty");
    VELLUM_TRY_ASSIGN(r.CheckpointKeySince, timeMember(m, "checkpoint_key_since"));
    VELLUM_TRY_ASSIGN(r.CheckpointSeq, m.uint64("checkpoint_seq"));
  }
  VELLUM_TRY_ASSIGN(const simdjson::dom::object users, m.object("users"));
  for (const auto field : users) {
    // The macro decodes before it evaluates the target, so a user that fails to decode adds no
    // entry to the map.
    VELLUM_TRY_ASSIGN(r.Users[std::string(field.key)], decodeUser(field.value, field.key));
  }
  return r;
}

bool Merge(ServiceRecord& r, const Observation& seen) {
  const ServiceRecord before = r;
  auto [it, fresh] = r.Users.try_emplace(seen.Handle);
  UserRecord& u = it->second;
  // `fresh` is needed besides the comparison: a new record starts at sequence 0, so a first
  // observation with sequence 0 would otherwise be lost. With 7 stored, 5 or 7 leaves the user
  // untouched, while 8 replaces it.
  if (fresh || seen.Sequence > u.Sequence) {
    // Compared before u.Identity is overwritten below. A newer keyset under the same identity key
    // moves Seen but keeps the older IdentitySince.
    if (fresh || u.Identity != seen.Identity) u.IdentitySince = seen.At;
    u.Sequence = seen.Sequence;
    u.PayloadHash = seen.PayloadHash;
    u.Identity = seen.Identity;
    u.Seen = seen.At;
  }
  // Handled apart from the user, so an observation of an old keyset can still advance the
  // checkpoint. The sequence only rises: 40 seen after 42 leaves 42.
  if (seen.CheckpointKey) {
    if (r.CheckpointKey != *seen.CheckpointKey) {
      r.CheckpointKey = *seen.CheckpointKey;
      r.CheckpointKeySince = seen.At;
    }
    if (seen.CheckpointSeq > r.CheckpointSeq) r.CheckpointSeq = seen.CheckpointSeq;
  }
  return !(r == before);
}

// The normalised URL gives the file its name and is also what read() compares with the stored
// Server, so a change to the normalisation makes existing stores unreachable or refused.
Store::Store(std::string dir, std::string server, std::chrono::milliseconds lockWait)
    : dir_(std::move(dir)), server_(util::normalizeServiceURL(std::move(server))), lockWait_(lockWait) {
  // 128 bits of the URL's hash: a name no URL can steer, unique per service.
  path_ = platform::joinPath(dir_, util::sha256Hex(server_).substr(0, 32) + ".json");
}

// Takes no lock itself: Record calls it with the lock held, and so does Load unless the file was
// missing.
util::Result<ServiceRecord> Store::read() const {
  auto text = platform::readFile(path_, kMaxStoreBytes);
  if (!text) {
    // Only a missing file counts as a first use. Any other read failure is passed on, so that an
    // unreadable store is not mistaken for an empty one.
    if (platform::isNotFound(text.error())) {
      ServiceRecord empty;
      empty.Server = server_;
      return empty;
    }
    return util::fail(text.error());
  }
  auto record = Decode(*text);
  if (!record) {
    return util::fail(
        fmt::format("trust store {} is damaged: {} — it is left as it is; move it away to start afresh, which forgets "
                    "every keyset and key seen from {}",
                    path_, record.error().text(), server_));
  }
  if (record->Server != server_) {
    return util::fail(fmt::format("trust store {} is for {}, not for {} — move it away to start afresh", path_,
                                  util::quote(record->Server), server_));
  }
  return record;
}

util::Result<ServiceRecord> Store::Load() const {
  // With no file there is nothing to hold open, so no lock is needed. Should a writer create the
  // file just after this check, read() finds it whole, because it is put in place atomically.
  if (platform::lookUp(path_) == platform::Existence::missing) return read();
  // A writer on Windows cannot replace a file that a reader holds open.
  // Readers share the lock, so that many at once (sshd logins) do not queue.
  auto lock = platform::FileLock::acquire(path_ + ".lock", lockWait_, platform::LockMode::shared);
  if (!lock) return util::fail(lock.error());
  return read();
}

util::Status Store::Record(const Observation& seen) const {
  // The directory comes first because the lock file lies in it.
  if (auto st = platform::mkdirAll(dir_, 0700); !st) return st;
  auto lock = platform::FileLock::acquire(path_ + ".lock", lockWait_);
  if (!lock) return util::fail(lock.error());
  // Read under the lock, which is held until return, so the merge starts from the latest record
  // and no other Record call can write between this read and the write below.
  auto record = read();
  if (!record) return util::fail(record.error());
  if (!Merge(*record, seen)) return {};
  return platform::writeFileAtomic(path_, Encode(*record), 0600);
}

util::Result<akc::PinMap> LoadServiceKeys(const std::string& path) {
  auto text = platform::readFile(path, platform::kMaxPinnedKeysBytes);
  if (!text) {
    if (platform::isNotFound(text.error())) return akc::PinMap{};
    return util::fail(text.error());
  }
  const std::string what = "service keys " + path;
  auto body = util::handWrittenText(*text, what);
  if (!body) return util::fail(body.error());
  auto keys = akc::ParseKeyLines(*body, what, "server URL");
  if (!keys) return util::fail(keys.error());
  akc::PinMap byService;
  for (auto& [server, list] : *keys) {
    // Two spellings of one server can normalise to the same URL, so their keys are appended to one
    // list rather than the later replacing the earlier.
    auto& into = byService[util::normalizeServiceURL(server)];
    into.insert(into.end(), list.begin(), list.end());
  }
  return byService;
}

}  // namespace trust
