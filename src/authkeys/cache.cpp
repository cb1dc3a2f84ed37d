#include "authkeys/cache.h"

#include <simdjson.h>

#include <utility>

#include <fmt/format.h>

#include "platform/access.h"
#include "platform/env.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "util/base64.h"
#include "util/json_writer.h"
#include "util/sha256.h"
#include "util/text.h"

namespace authkeys {
namespace {

util::Result<std::string> member(const simdjson::dom::object& object, const char* name) {
  std::string_view v;
  if (object[name].get_string().get(v) != simdjson::SUCCESS) {
    return util::fail(fmt::format("\"{}\" is not a string", name));
  }
  return std::string(v);
}

}  // namespace

// Member order: server, handle, payload_b64, signature.
std::string EncodeCache(const CachedKeyset& e) {
  return "{\n  \"server\": " + util::jsonString(e.Server) + ",\n  \"handle\": " + util::jsonString(e.Handle) +
         ",\n  \"payload_b64\": " + util::jsonString(util::base64Encode(e.Envelope.Payload)) +
         ",\n  \"signature\": " + util::jsonString(e.Envelope.Signature) + "\n}\n";
}

util::Result<CachedKeyset> DecodeCache(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(simdjson::padded_string(text)).get(root); err != simdjson::SUCCESS) {
    return util::fail(std::string("not JSON: ") + simdjson::error_message(err));
  }
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return util::fail("not a JSON object");
  CachedKeyset e;
  auto server = member(object, "server");
  if (!server) return util::fail(server.error());
  e.Server = std::move(*server);
  auto handle = member(object, "handle");
  if (!handle) return util::fail(handle.error());
  e.Handle = std::move(*handle);
  auto payload = member(object, "payload_b64");
  if (!payload) return util::fail(payload.error());
  auto bytes = util::base64Decode(*payload);
  if (!bytes) return util::fail("\"payload_b64\" is not base64");
  e.Envelope.Payload = std::move(*bytes);
  auto signature = member(object, "signature");
  if (!signature) return util::fail(signature.error());
  e.Envelope.Signature = std::move(*signature);
  return e;
}

Cache::Cache(std::string dir, std::string server)
    : dir_(std::move(dir)), server_(util::normalizeServiceURL(std::move(server))) {}

std::string Cache::TrustDir() const { return platform::joinPath(dir_, "trust"); }

std::string Cache::KeysetPath(const std::string& handle) const {
  // 128 bits of the hash: a name that neither the URL nor the handle can steer.
  return platform::joinPath(platform::joinPath(dir_, "keysets"),
                            util::sha256Hex(server_ + "\n" + handle).substr(0, 32) + ".json");
}

util::Result<std::optional<CachedKeyset>> Cache::Load(const std::string& handle) const {
  const std::string path = KeysetPath(handle);
  if (auto safe = platform::checkOnlyChangeableBy(path, platform::TrustedWriters::administratorsAndMe); !safe) {
    if (platform::isNotFound(safe.error())) return std::optional<CachedKeyset>{};
    return util::fail(safe.error());
  }
  auto text = platform::readFile(path, kMaxCacheFileBytes);
  if (!text) {
    if (platform::isNotFound(text.error())) return std::optional<CachedKeyset>{};
    return util::fail(text.error());
  }
  auto verifiedAt = platform::modificationTime(path);
  if (!verifiedAt) return util::fail(verifiedAt.error());
  auto entry = DecodeCache(*text);
  if (!entry) return util::fail(fmt::format("cache file {} is damaged: {}", path, entry.error().text()));
  if (entry->Server != server_ || entry->Handle != handle) {
    return util::fail(fmt::format("cache file {} is for {} at {}, not for {} at {}", path, util::quote(entry->Handle),
                                  entry->Server, util::quote(handle), server_));
  }
  entry->VerifiedAt = *verifiedAt;
  return std::optional<CachedKeyset>{std::move(*entry)};
}

util::Status Cache::Touch(const std::string& handle) const { return platform::touch(KeysetPath(handle)); }

util::Result<Saved> Cache::Save(const CachedKeyset& entry, std::uint64_t sequence,
                                std::chrono::milliseconds lockWait) const {
  const std::string path = KeysetPath(entry.Handle);
  if (auto st = platform::mkdirAll(platform::dirName(path), 0700); !st) return util::fail(st.error());
  auto lock = platform::FileLock::acquire(path + ".lock", lockWait);
  if (!lock) return util::fail(lock.error());
  // A file that does not decode is replaced: it holds nothing worth keeping.
  if (auto text = platform::readFile(path, kMaxCacheFileBytes)) {
    if (auto old = DecodeCache(*text)) {
      if (auto ks = keyset::Parse(old->Envelope.Payload); ks && ks->Sequence > sequence) return Saved::keptNewer;
    }
  }
  if (auto st = platform::writeFileAtomic(path, EncodeCache(entry), 0600); !st) return util::fail(st.error());
  return Saved::replaced;
}

}  // namespace authkeys
