// The service itself: opening its data, the state's commits and the answers
// rendered from it, accounts by token, and expiry.

#include "service.h"

#include "keyset/keyset.h"
#include "log.h"
#include "platform/env.h"
#include "platform/files.h"
#include "support.h"
#include "util/base64.h"

namespace devserver {

util::Result<std::unique_ptr<Service>> Service::open(Options options) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Service> svc(new Service(std::move(options)));
  const std::string& dir = svc->options_.dataDir;
  VELLUM_TRY(platform::mkdirAll(dir, 0700));

  auto key = loadOrMakeKey(platform::joinPath(dir, "service_key"));
  if (!key) return util::failWrap("the service key", key.error());
  svc->serviceKey_ = std::move(*key);
  svc->serviceKeyLine_ = svc->serviceKey_->publicKey().authorizedKey() + " " + std::string(kOrigin);

  const std::string statePath = platform::joinPath(dir, "state.json");
  auto text = platform::readFile(statePath);
  if (text) {
    auto st = decodeState(*text);
    if (!st) return util::failWrap(statePath, st.error());
    svc->state_ = std::move(*st);
  } else if (!platform::isNotFound(text.error())) {
    // Only a missing file means a fresh start with an empty state. Going on after another read
    // error would let the next commit replace the existing data.
    return tl::unexpected(text.error());
  }
  // Reads are answered from rendered_, which otherwise changes only on a commit; without this,
  // stored keysets would get 404 after a restart.
  svc->render();
  return svc;
}

void Service::setBaseURL(std::string url) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.baseURL = std::move(url);
}

// The mutex is not released again, so this must be the last call on the service.
void Service::quiesce() { mu_.lock(); }

std::optional<std::string> Service::authenticate(const std::string& bearer) const {
  if (bearer.empty()) return std::nullopt;
  auto it = state_.Tokens.find(tokenHash(bearer));
  if (it == state_.Tokens.end()) return std::nullopt;
  // Returned as a copy, so callers can go on using the handle after commit has replaced state_.
  return it->second;
}

util::Status Service::commit(State next) {
  const std::string path = platform::joinPath(options_.dataDir, "state.json");
  VELLUM_TRY(platform::writeFileAtomic(path, encodeState(next), 0600));
  state_ = std::move(next);
  // Must follow the assignment, since render reads state_. Callers hold the lock, so no reader
  // sees the new state with old answers.
  render();
  return {};
}

void Service::render() {
  Rendered r;
  for (const auto& [handle, ks] : state_.Keysets) {
    r.keysets[handle] = "{\"payload_b64\":" + js(util::base64Encode(ks.Payload)) +
                        ",\"signature\":" + js(ks.Signature) + ",\"sequence\":" + std::to_string(ks.Sequence) + "}";
    auto parsed = keyset::Parse(ks.Payload);
    // The keyset itself is still served; only its profile entries are left out.
    if (!parsed) continue;
    const auto v = state_.Verified.find(handle);
    // accept only adds to Verified, so a key proven in an earlier upload still counts when a later
    // keyset carries it over without a new proof.
    const auto proven = [&](const std::string& fp) { return v != state_.Verified.end() && v->second.contains(fp); };
    bool anyPoP = false;
    std::string pgp = "[";
    for (const auto& k : parsed->Keys) anyPoP = anyPoP || proven(k.Fingerprint);
    for (const auto& k : parsed->PGPKeys) {
      anyPoP = anyPoP || proven(k.Fingerprint);
      // A size above 1 means an entry already follows the opening bracket.
      if (pgp.size() > 1) pgp += ',';
      pgp += "{\"fingerprint\":" + js(k.Fingerprint) + ",\"revocation_pending\":false}";
    }
    r.pgpKeys[handle] = pgp + "]";
    r.anyPoP[handle] = anyPoP;
  }
  r.logs = renderLogs(state_.Log);
  rendered_ = std::move(r);
}

void Service::purgeExpired() {
  const auto now = Clock::now();
  for (auto it = devices_.begin(); it != devices_.end();) {
    if (it->second.expires <= now) {
      // Must come before the device is erased, as the user code is read from it.
      userCodes_.erase(it->second.userCode);
      it = devices_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = challenges_.begin(); it != challenges_.end();) {
    it = it->second.expires <= now ? challenges_.erase(it) : std::next(it);
  }
}

}  // namespace devserver
