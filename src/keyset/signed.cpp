#include <algorithm>
#include <chrono>
#include <optional>

#include "keyset/keyset.h"
#include "sshsig/sshsig.h"
#include "util/parallel.h"

namespace keyset {
namespace {

// Widens the issue time only: a keyset issued at 12:05 is accepted from 12:00 on, while
// valid_until gets no such margin.
constexpr util::Duration kClockSkew = std::chrono::minutes(5);

// The payload's identity key against the signature's key and the pins, and
// the validity window.
util::Status checkSigner(const Keyset& ks, const sshkey::PublicKey& signer, const VerifyOptions& options) {
  VELLUM_TRY_ASSIGN(const auto id, ParseAuthorizedKey(ks.IdentityKey));
  const std::string signerFingerprint = signer.fingerprint();
  if (signerFingerprint != id.key.fingerprint()) {
    return util::fail("keyset: signature key does not match payload identity_key");
  }
  // An empty list pins nothing, so it always fails.
  const auto& pinned = options.pinned;
  if (pinned && std::none_of(pinned->begin(), pinned->end(),
                             [&](const sshkey::PublicKey& p) { return p.fingerprint() == signerFingerprint; })) {
    return util::fail("keyset: signed by unpinned identity key " + signerFingerprint);
  }
  const util::Time now = options.at ? *options.at : util::now();
  if (now.before(ks.IssuedAt.add(-kClockSkew))) return util::fail("keyset: issued in the future");
  if (!options.acceptExpired && now.after(ks.ValidUntil)) {
    return util::fail("keyset: expired at " + util::formatRFC3339Seconds(ks.ValidUntil));
  }
  return {};
}

}  // namespace

util::Result<Signed> Sign(const Keyset& ks, sshkey::Signer& signer) {
  VELLUM_TRY_ASSIGN(const auto id, ParseAuthorizedKey(ks.IdentityKey));
  // Before validation: a wrong key is the more useful message when both apply.
  if (id.key.fingerprint() != signer.publicKey().fingerprint()) {
    return util::fail("keyset: identity_key does not match the signing key");
  }
  VELLUM_TRY(ks.Validate());
  VELLUM_TRY_ASSIGN(auto payload, Marshal(ks));
  VELLUM_TRY_ASSIGN(auto sig, sshsig::Sign(signer, payload, kNamespace));
  return Signed{std::move(payload), std::move(sig)};
}

util::Result<Keyset> Signed::Verify(const VerifyOptions& options) const {
  // The payload is parsed exactly as it was signed; it is never re-serialised.
  // A bad signature is reported before anything the payload says.
  const auto checkSignature = [this] { return sshsig::Verify(Signature, Payload, kNamespace); };
  std::optional<util::Result<Keyset>> decoded;
  std::optional<util::Result<sshkey::PublicKey>> signer;
  if (Payload.size() >= kLargePayloadBytes) {
    auto checked = util::inBackground(checkSignature);
    decoded = detail::DecodeInPlace(Payload);
    signer = checked.get();
  } else {
    signer = checkSignature();
  }
  VELLUM_TRY(*signer);
  if (!decoded) decoded = detail::DecodeInPlace(Payload);
  util::Result<Keyset>& ks = *decoded;
  VELLUM_TRY(ks);
  // The signer, the pins and the window are judged before the keys are
  // checked, so that onSigned can start meanwhile, but reported after them,
  // as they always were.
  const util::Status signedFor = checkSigner(*ks, **signer, options);
  if (signedFor && options.onSigned) options.onSigned(*ks);
  VELLUM_TRY(ks->Validate());
  VELLUM_TRY(signedFor);
  return std::move(ks);
}

}  // namespace keyset
