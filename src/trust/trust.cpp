#include "trust/trust.h"

#include <simdjson.h>

#include <utility>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "util/json_writer.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/text_file.h"

namespace trust {
namespace {

std::string timeText(const util::Time& t) { return util::jsonString(util::formatRFC3339Seconds(t.utc())); }

// Reads one object's members by name; a missing or mistyped one is an error
// naming `where`.
class Members {
 public:
  Members(simdjson::dom::object object, std::string where) : object_(object), where_(std::move(where)) {}

  util::Result<std::string> string(const char* name) const {
    std::string_view v;
    if (object_[name].get_string().get(v) != simdjson::SUCCESS) return missing(name, "a string");
    return std::string(v);
  }
  util::Result<std::uint64_t> number(const char* name) const {
    std::uint64_t v = 0;
    if (object_[name].get_uint64().get(v) != simdjson::SUCCESS) return missing(name, "a whole number");
    return v;
  }
  util::Result<util::Time> time(const char* name) const {
    auto text = string(name);
    if (!text) return util::fail(text.error());
    auto t = util::parseRFC3339(*text);
    if (!t) return missing(name, "an RFC 3339 time");
    // Written in UTC to the second; a hand-edited time is read the same way.
    return t->utc().truncateSeconds();
  }
  bool has(const char* name) const { return object_[name].error() == simdjson::SUCCESS; }

 private:
  tl::unexpected<util::Error> missing(const char* name, const char* kind) const {
    return util::fail(fmt::format("{}\"{}\" is not {}", where_, name, kind));
  }
  simdjson::dom::object object_;
  std::string where_;
};

util::Result<UserRecord> decodeUser(simdjson::dom::element element, std::string_view handle) {
  const std::string where = fmt::format("users[{}]: ", util::quote(handle));
  simdjson::dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) return util::fail(where + "not an object");
  const Members m(object, where);
  UserRecord u;
  auto seq = m.number("sequence");
  if (!seq) return util::fail(seq.error());
  u.Sequence = *seq;
  auto hash = m.string("payload_hash");
  if (!hash) return util::fail(hash.error());
  u.PayloadHash = std::move(*hash);
  auto identity = m.string("identity");
  if (!identity) return util::fail(identity.error());
  u.Identity = std::move(*identity);
  auto since = m.time("identity_since");
  if (!since) return util::fail(since.error());
  u.IdentitySince = *since;
  auto seen = m.time("seen");
  if (!seen) return util::fail(seen.error());
  u.Seen = *seen;
  return u;
}

}  // namespace

std::string Encode(const ServiceRecord& r) {
  std::string out = "{\n  \"server\": " + util::jsonString(r.Server);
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
  out += first ? "}\n}\n" : "\n  }\n}\n";
  return out;
}

util::Result<ServiceRecord> Decode(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(simdjson::padded_string(text)).get(root); err != simdjson::SUCCESS) {
    return util::fail(std::string("not JSON: ") + simdjson::error_message(err));
  }
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return util::fail("not a JSON object");
  const Members m(object, "");
  ServiceRecord r;
  auto server = m.string("server");
  if (!server) return util::fail(server.error());
  r.Server = std::move(*server);
  if (m.has("checkpoint_key")) {
    auto key = m.string("checkpoint_key");
    if (!key) return util::fail(key.error());
    if (key->empty()) return util::fail("\"checkpoint_key\" is empty");
    r.CheckpointKey = std::move(*key);
    auto since = m.time("checkpoint_key_since");
    if (!since) return util::fail(since.error());
    r.CheckpointKeySince = *since;
    auto seq = m.number("checkpoint_seq");
    if (!seq) return util::fail(seq.error());
    r.CheckpointSeq = *seq;
  }
  simdjson::dom::object users;
  if (object["users"].get_object().get(users) != simdjson::SUCCESS) return util::fail("\"users\" is not an object");
  for (auto field : users) {
    auto user = decodeUser(field.value, field.key);
    if (!user) return util::fail(user.error());
    r.Users[std::string(field.key)] = std::move(*user);
  }
  return r;
}

bool Merge(ServiceRecord& r, const Observation& seen) {
  const ServiceRecord before = r;
  auto [it, fresh] = r.Users.try_emplace(seen.Handle);
  UserRecord& u = it->second;
  if (fresh || seen.Sequence > u.Sequence) {
    if (fresh || u.Identity != seen.Identity) u.IdentitySince = seen.At;
    u.Sequence = seen.Sequence;
    u.PayloadHash = seen.PayloadHash;
    u.Identity = seen.Identity;
    u.Seen = seen.At;
  }
  if (seen.CheckpointKey) {
    if (r.CheckpointKey != *seen.CheckpointKey) {
      r.CheckpointKey = *seen.CheckpointKey;
      r.CheckpointKeySince = seen.At;
    }
    if (seen.CheckpointSeq > r.CheckpointSeq) r.CheckpointSeq = seen.CheckpointSeq;
  }
  return !(r == before);
}

Store::Store(std::string dir, std::string server, std::chrono::milliseconds lockWait)
    : dir_(std::move(dir)), server_(util::normalizeServiceURL(std::move(server))), lockWait_(lockWait) {
  // 128 bits of the URL's hash: a name no URL can steer, unique per service.
  path_ = platform::joinPath(dir_, util::sha256Hex(server_).substr(0, 32) + ".json");
}

util::Result<ServiceRecord> Store::read() const {
  auto text = platform::readFile(path_, kMaxStoreBytes);
  if (!text) {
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
  if (platform::lookUp(path_) == platform::Existence::missing) return read();
  // A writer on Windows cannot replace a file that a reader holds open.
  // Readers share the lock, so that many at once (sshd logins) do not queue.
  auto lock = platform::FileLock::acquire(path_ + ".lock", lockWait_, platform::LockMode::shared);
  if (!lock) return util::fail(lock.error());
  return read();
}

util::Status Store::Record(const Observation& seen) const {
  if (auto st = platform::mkdirAll(dir_, 0700); !st) return st;
  auto lock = platform::FileLock::acquire(path_ + ".lock", lockWait_);
  if (!lock) return util::fail(lock.error());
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
    auto& into = byService[util::normalizeServiceURL(server)];
    into.insert(into.end(), list.begin(), list.end());
  }
  return byService;
}

}  // namespace trust
