/*
 * Keeps verified keysets as small JSON files and gives one back only when its access rights, text
 * and identity all check out. Load, Save and Touch find a file through the same path function, so
 * a handle must be spelled identically in all three. Save compares and replaces under a lock,
 * while Load takes none and relies on the replacement being atomic. Signatures are not checked
 * here; CachedRecord verifies the envelope of a loaded entry.
 */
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
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/sha256.h"
#include "util/text.h"

namespace authkeys {

// Member order: server, handle, payload_b64, signature.
std::string EncodeCache(const CachedKeyset& e) {
  return "{\n  \"server\": " + util::jsonString(e.Server) + ",\n  \"handle\": " + util::jsonString(e.Handle) +
         ",\n  \"payload_b64\": " + util::jsonString(util::base64Encode(e.Envelope.Payload)) +
         ",\n  \"signature\": " + util::jsonString(e.Envelope.Signature) + "\n}\n";
}

util::Result<CachedKeyset> DecodeCache(std::string_view text) {
  util::JSONParser parser;
  auto root = util::parseJSON(parser, text);
  if (!root) return util::failWrap("not JSON", root.error());
  VELLUM_TRY_ASSIGN(const simdjson::dom::object object, util::jsonObject(*root, "not a JSON object"));
  const util::JSONMembers m(object, util::MemberWords::isNot);
  CachedKeyset e;
  VELLUM_TRY_ASSIGN(e.Server, m.string("server"));
  VELLUM_TRY_ASSIGN(e.Handle, m.string("handle"));
  VELLUM_TRY_ASSIGN(const std::string payload, m.string("payload_b64"));
  auto bytes = util::base64Decode(payload);
  // Text that is a string but not base64 is reported in the same form as a member of the wrong
  // type.
  if (!bytes) return util::fail(m.mistyped("payload_b64", "base64"));
  e.Envelope.Payload = std::move(*bytes);
  VELLUM_TRY_ASSIGN(e.Envelope.Signature, m.string("signature"));
  return e;
}

Cache::Cache(std::string dir, std::string server)
    : dir_(std::move(dir)), server_(util::normalizeServiceURL(std::move(server))) {}

std::string Cache::TrustDir() const { return platform::joinPath(dir_, "trust"); }

// The line feed keeps the two parts apart: "ab" with "c" and "a" with "bc" hash differently.
// Changing the hashed text or the length orphans the files already written.
std::string Cache::KeysetPath(const std::string& handle) const {
  // 128 bits of the hash: a name that neither the URL nor the handle can steer.
  return platform::joinPath(platform::joinPath(dir_, "keysets"),
                            util::sha256Hex(server_ + "\n" + handle).substr(0, 32) + ".json");
}

util::Result<std::optional<CachedKeyset>> Cache::Load(const std::string& handle) const {
  const std::string path = KeysetPath(handle);
  // Checked before a byte is read. A missing file is an empty result, not an error, and the read
  // below repeats that test because the file may vanish in between.
  if (auto safe = platform::checkOnlyChangeableBy(path, platform::TrustedWriters::administratorsAndMe); !safe) {
    if (platform::isNotFound(safe.error())) return std::optional<CachedKeyset>{};
    return util::fail(safe.error());
  }
  auto text = platform::readFile(path, kMaxCacheFileBytes);
  if (!text) {
    if (platform::isNotFound(text.error())) return std::optional<CachedKeyset>{};
    return util::fail(text.error());
  }
  VELLUM_TRY_ASSIGN(const util::Time verifiedAt, platform::modificationTime(path));
  auto entry = DecodeCache(*text);
  if (!entry) return util::fail(fmt::format("cache file {} is damaged: {}", path, entry.error().text()));
  // The name is only a hash, so the text must confirm whose entry it is. The comparison is with
  // the normalised URL, so an entry has to be saved with Server() as its server.
  if (entry->Server != server_ || entry->Handle != handle) {
    return util::fail(fmt::format("cache file {} is for {} at {}, not for {} at {}", path, util::quote(entry->Handle),
                                  entry->Server, util::quote(handle), server_));
  }
  entry->VerifiedAt = verifiedAt;
  return std::optional<CachedKeyset>{std::move(*entry)};
}

util::Status Cache::Touch(const std::string& handle) const { return platform::touch(KeysetPath(handle)); }

util::Result<Saved> Cache::Save(const CachedKeyset& entry, std::uint64_t sequence,
                                std::chrono::milliseconds lockWait) const {
  const std::string path = KeysetPath(entry.Handle);
  // The lock file lies in this directory, so the directory must exist before the lock is taken.
  VELLUM_TRY(platform::mkdirAll(platform::dirName(path), 0700));
  VELLUM_TRY_ASSIGN(const platform::FileLock lock, platform::FileLock::acquire(path + ".lock", lockWait));
  // A file that does not decode is replaced: it holds nothing worth keeping.
  if (auto text = platform::readFile(path, kMaxCacheFileBytes)) {
    if (auto old = DecodeCache(*text)) {
      // Only a strictly higher sequence wins: with 8 on disk, saving 7 keeps the file, while
      // saving 8 again rewrites it.
      if (auto ks = keyset::Parse(old->Envelope.Payload); ks && ks->Sequence > sequence) return Saved::keptNewer;
    }
  }
  VELLUM_TRY(platform::writeFileAtomic(path, EncodeCache(entry), 0600));
  return Saved::replaced;
}

}  // namespace authkeys
