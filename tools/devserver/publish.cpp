// The keyset upload (POST /v1/keysets): the body is read, then the checks run
// in their fixed order under the lock and stop at the first refusal, which
// changes nothing.

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "keyset/keyset.h"
#include "log.h"
#include "pgpkey/pgpkey.h"
#include "request.h"
#include "service.h"
#include "sshsig/sshsig.h"
#include "support.h"
#include "util/base64.h"
#include "util/text.h"

namespace devserver {

struct PopIn {
  std::string fingerprint;
  std::string challenge;
  std::string signature;
};

struct AttestationIn {
  std::string fingerprint;
  std::string blobB64;
  std::string challengeB64;
};

// An upload as its body states it, the payload decoded.
struct Upload {
  std::string payload;
  std::string signature;
  std::vector<PopIn> pops;
  std::vector<AttestationIn> attestations;
};

namespace {

util::Status readPop(const simdjson::dom::object& o, PopIn& p) {
  VELLUM_TRY(need(o, "fingerprint", p.fingerprint));
  VELLUM_TRY(need(o, "challenge", p.challenge));
  return need(o, "signature", p.signature);
}

// Attestations are only stored, but their blobs must be base64.
util::Status readAttestation(const simdjson::dom::object& o, AttestationIn& a) {
  VELLUM_TRY(need(o, "fingerprint", a.fingerprint));
  VELLUM_TRY(need(o, "blob_b64", a.blobB64));
  if (auto s = util::base64Decode(a.blobB64); !s) return util::failWrap("blob_b64", s.error());
  VELLUM_TRY(need(o, "challenge_b64", a.challengeB64, false));
  if (auto s = util::base64Decode(a.challengeB64); !s) return util::failWrap("challenge_b64", s.error());
  return {};
}

// The body's members, of the right types; every failure is a bad request.
util::Result<Upload> readUpload(std::string_view text) {
  VELLUM_TRY_ASSIGN(const Body b, Body::parse(text));
  Upload u;
  VELLUM_TRY_ASSIGN(const std::string payloadB64, b.string("payload_b64"));
  VELLUM_TRY_ASSIGN(u.signature, b.string("signature"));
  VELLUM_TRY(readList(b, "pops", u.pops, readPop));
  VELLUM_TRY(readList(b, "attestations", u.attestations, readAttestation));
  auto payload = util::base64Decode(payloadB64);
  if (!payload) return util::failWrap("payload_b64", payload.error());
  u.payload = std::move(*payload);
  return u;
}

// The identity key registered for `handle`, which alone may sign its keysets.
util::Result<sshkey::PublicKey> registeredKey(const State& state, const std::string& handle) {
  auto acct = state.Accounts.find(handle);
  if (acct == state.Accounts.end() || acct->second.IdentityKey.empty()) {
    return refuse(409, "no identity key registered for @" + handle + " (run vellum init)");
  }
  auto registered = keyset::ParseAuthorizedKey(acct->second.IdentityKey);
  if (!registered) return refuse(500, "stored identity key unreadable: " + registered.error().text());
  return registered->key;
}

// Signature under "vellum-keyset" by the registered key, a valid document
// naming that key and `handle`, and a current validity window.
util::Result<keyset::Keyset> verifyKeyset(const Upload& u, const sshkey::PublicKey& key, const std::string& handle) {
  const keyset::Signed signed_{u.payload, u.signature};
  auto ks = signed_.Verify({.pinned = std::span(&key, 1)});
  if (!ks) return refuse(400, ks.error().text());
  if (ks->Handle != handle) {
    return refuse(403, fmt::format("keyset handle {} does not belong to @{}", util::quote(ks->Handle), handle));
  }
  return ks;
}

// What the handle's current keyset fixes for the next: its sequence, and the
// keys whose possession needs no new proof.
struct Previous {
  std::uint64_t nextSequence = 1;
  std::set<std::string> fingerprints;
};

Previous previousKeyset(const State& state, const std::string& handle) {
  Previous p;
  const auto cur = state.Keysets.find(handle);
  if (cur == state.Keysets.end()) return p;
  p.nextSequence = cur->second.Sequence + 1;
  // Keysets stored through the test hook need not parse; they then count as
  // holding no keys.
  if (auto prev = keyset::Parse(cur->second.Payload)) {
    for (const auto& k : prev->Keys) p.fingerprints.insert(k.Fingerprint);
    for (const auto& k : prev->PGPKeys) p.fingerprints.insert(k.Fingerprint);
  }
  return p;
}

// The proofs of possession of an upload's new keys, each over a challenge the
// service issued to this account for that key.
class ProofCheck {
 public:
  ProofCheck(const std::string& handle, const std::vector<PopIn>& pops, const std::map<std::string, Challenge>& issued)
      : handle_(handle), pops_(pops), issued_(issued) {}

  util::Status ssh(const keyset::Key& k) {
    VELLUM_TRY_ASSIGN(const PopIn* p, offered(k.Fingerprint));
    auto signer = sshsig::Verify(p->signature, p->challenge, kPopNamespace);
    if (!signer) return refuse(403, "proof of possession for " + k.Fingerprint + ": " + signer.error().text());
    if (signer->fingerprint() != k.Fingerprint) {
      return refuse(403, "proof of possession for " + k.Fingerprint + " is signed by another key");
    }
    spend(*p);
    return {};
  }

  // The key material must have the declared fingerprint before its proof
  // counts.
  util::Status pgp(const keyset::PGPKey& k) {
    auto info = pgpkey::Parse(k.PublicKey);
    if (!info) return refuse(400, "OpenPGP key " + k.Fingerprint + ": " + info.error().text());
    if (info->Fingerprint != k.Fingerprint) {
      return refuse(400, "OpenPGP key material has fingerprint " + info->Fingerprint + ", declared " + k.Fingerprint);
    }
    VELLUM_TRY_ASSIGN(const PopIn* p, offered(k.Fingerprint));
    if (auto v = info->VerifySignature(keyset::PGPPopMessage(p->challenge), p->signature); !v) {
      return refuse(403, "proof of possession for " + k.Fingerprint + ": " + v.error().text());
    }
    spend(*p);
    return {};
  }

  const std::vector<std::string>& spent() const { return spent_; }
  const std::set<std::string>& proven() const { return proven_; }

 private:
  // The proof offered for `fp`, over a live challenge of this account and
  // key that no other key of this upload used.
  util::Result<const PopIn*> offered(const std::string& fp) const {
    const auto p = std::find_if(pops_.begin(), pops_.end(), [&](const PopIn& x) { return x.fingerprint == fp; });
    if (p == pops_.end()) return refuse(403, "missing proof of possession for " + fp);
    auto c = issued_.find(p->challenge);
    if (c == issued_.end() || c->second.expires <= Clock::now() || c->second.handle != handle_ ||
        c->second.fingerprint != p->fingerprint ||
        std::find(spent_.begin(), spent_.end(), p->challenge) != spent_.end()) {
      return refuse(403, "unknown, used or expired challenge for " + p->fingerprint);
    }
    return &*p;
  }

  void spend(const PopIn& p) {
    spent_.push_back(p.challenge);
    proven_.insert(p.fingerprint);
  }

  const std::string& handle_;
  const std::vector<PopIn>& pops_;
  const std::map<std::string, Challenge>& issued_;
  std::vector<std::string> spent_;
  std::set<std::string> proven_;
};

// Every new key of `ks` proven, SSH keys first, in the keyset's order.
util::Status checkProofs(const keyset::Keyset& ks, const Previous& previous, ProofCheck& check) {
  for (const auto& k : ks.Keys) {
    if (!previous.fingerprints.contains(k.Fingerprint)) VELLUM_TRY(check.ssh(k));
  }
  for (const auto& k : ks.PGPKeys) {
    if (!previous.fingerprints.contains(k.Fingerprint)) VELLUM_TRY(check.pgp(k));
  }
  return {};
}

// Attestations may name only keys of the keyset; they are stored, not
// verified.
util::Status checkAttestations(const keyset::Keyset& ks, const std::vector<AttestationIn>& attestations) {
  for (const auto& a : attestations) {
    const bool known = std::any_of(ks.Keys.begin(), ks.Keys.end(),
                                   [&](const keyset::Key& k) { return k.Fingerprint == a.fingerprint; });
    if (!known) return refuse(400, "attestation for a key that is not in the keyset: " + a.fingerprint);
  }
  return {};
}

}  // namespace

Reply Service::publish(const std::string& bearer, std::string_view body) {
  auto upload = readUpload(body);
  if (!upload) return errorReply(400, upload.error().text());
  std::lock_guard<std::mutex> lock(mu_);
  auto handle = authenticate(bearer);
  if (!handle) return errorReply(401, "missing or invalid token");
  auto answer = accept(*handle, *upload);
  if (!answer) return refusalReply(answer.error());
  return ok(std::move(*answer));
}

util::Result<std::string> Service::accept(const std::string& handle, const Upload& u) {
  VELLUM_TRY_ASSIGN(const sshkey::PublicKey key, registeredKey(state_, handle));
  VELLUM_TRY_ASSIGN(const keyset::Keyset ks, verifyKeyset(u, key, handle));
  const Previous previous = previousKeyset(state_, handle);
  if (ks.Sequence != previous.nextSequence) {
    return refuse(409, fmt::format("sequence must be {} (got {})", previous.nextSequence, ks.Sequence));
  }
  ProofCheck proofs(handle, u.pops, challenges_);
  VELLUM_TRY(checkProofs(ks, previous, proofs));
  VELLUM_TRY(checkAttestations(ks, u.attestations));

  State next = state_;
  next.Keysets[handle] = StoredKeyset{u.payload, u.signature, ks.Sequence};
  next.Verified[handle].insert(proofs.proven().begin(), proofs.proven().end());
  for (const auto& a : u.attestations) {
    next.Attestations.push_back(StoredAttestation{handle, a.fingerprint, a.blobB64, a.challengeB64});
  }
  appendEntry(next, handle, u.payload);
  const translog::Entry entry = next.Log.back();
  if (auto c = commit(std::move(next)); !c) return refuse(500, "cannot save state: " + c.error().text());
  for (const auto& c : proofs.spent()) challenges_.erase(c);
  return uploadAnswer(ks.Sequence, entry);
}

}  // namespace devserver
