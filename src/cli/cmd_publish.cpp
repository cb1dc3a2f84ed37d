// currentKeyset, publish and the proof-of-possession exchange for SSH keys.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "apiclient/apiclient.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/scripting.h"
#include "cli/write_path.h"
#include "keyauth/keyauth.h"
#include "keyset/keyset.h"
#include "platform/files.h"
#include "sshsig/sshsig.h"
#include "util/base64.h"
#include "util/text.h"
#include "util/text_file.h"
#include "util/time.h"

namespace cli {
namespace {

constexpr std::string_view kPopNamespace = "vellum-pop";

// The proof that we hold the new key: a fresh challenge from the service,
// signed byte for byte as received.
util::Result<apiclient::Pop> proveSSHPossession(apiclient::Client& client, const std::string& keyText,
                                                const std::string& pubPath, const std::string& keyFile,
                                                const sshkey::PublicKey& key, const std::string& fingerprint) {
  VELLUM_TRY_ASSIGN(auto challenge, client.Challenge(keyText));

  auto signer = keyauth::SignerFor(keyText, pubPath, keyFile);
  if (!signer) return util::failWrap("cannot sign with the new key (needed for proof-of-possession)", signer.error());
  const std::string& signerType = (*signer)->publicKey().type();
  if (signerType != key.type())
    return util::fail(fmt::format("resolved signer type {} does not match key", signerType));

  fmt::print(stdout, "Signing proof-of-possession with {} \u2026\n", fingerprint);
  // An agent may ask for confirmation: the line must be visible first.
  (void)flushOut();
  VELLUM_TRY_ASSIGN(auto signature, sshsig::Sign(**signer, challenge.Challenge, kPopNamespace));

  return apiclient::Pop{fingerprint, challenge.Challenge, std::move(signature)};
}

}  // namespace

util::Result<std::optional<keyset::Keyset>> currentKeyset(apiclient::Client& client, const std::string& handle) {
  auto got = client.GetKeyset(handle);
  if (!got) {
    if (apiclient::IsNotFound(got.error())) return std::optional<keyset::Keyset>{};
    return util::fail(got.error());
  }
  // Not signature-checked: the caller is about to replace it with a keyset
  // signed by its own identity key.
  VELLUM_TRY_ASSIGN(auto parsed, keyset::Parse(got->Signed.Payload));
  return std::optional<keyset::Keyset>(std::move(parsed));
}

util::Status cmdPublish(const Args& args) {
  FlagSet flags("publish");
  std::string* labelFlag = flags.String("label", "", "key label (default: key comment or filename)");
  util::Duration* expires =
      flags.Duration("expires", util::Duration(0), "key expiry from now (e.g. 2160h for 90 days; 0 = never)");
  std::string* keyFile =
      flags.String("key-file", "",
                   "private key file for the proof-of-possession signature (default: sibling of .pub, then ssh-agent)");
  std::string* attestationFile =
      flags.String("attestation", "", "FIDO2 attestation blob (ssh-keygen -O write-attestation=FILE)");
  std::string* attestationChallengeFile =
      flags.String("attestation-challenge", "", "challenge file used at key generation (ssh-keygen -O challenge=FILE)");
  const Switch verbose = verboseSwitch(flags);
  VELLUM_TRY_ASSIGN(auto positional, parseFlags(flags, args, {"verbose", "v"}));
  logRequestsIf(verbose.on());
  if (positional.size() != 1) return util::fail("usage: vellum publish PUBKEY.pub [flags]");
  const std::string pubPath = positional.front();

  // Before anything about the new key, so that a passphrase prompt for the
  // identity key comes first.
  VELLUM_TRY_ASSIGN(auto session, requireAuthAndIdentity());
  auto& [cfg, client, identity] = session;

  VELLUM_TRY_ASSIGN(auto fileBytes, platform::readFile(pubPath, platform::kMaxKeyFileBytes));
  VELLUM_TRY_ASSIGN(auto file, util::handWrittenText(fileBytes, pubPath));
  // The private half given by mistake: say so, and which file to give, rather
  // than that it is no public key line.
  if (looksLikePrivateKey(file)) {
    const std::string pub = pubPath + ".pub";
    if (platform::lookUp(pub) == platform::Existence::exists) {
      return util::fail(
          fmt::format("{} is a private key \u2014 publish its public half: vellum publish {}", pubPath, pub));
    }
    return util::fail(
        fmt::format("{} is a private key \u2014 publish its public half, a .pub file (ssh-keygen -y -f {} prints it)",
                    pubPath, pubPath));
  }
  const std::string keyText(util::trimSpace(file));
  VELLUM_TRY_ASSIGN(auto parsed, keyset::ParseAuthorizedKey(keyText));
  VELLUM_TRY(keyset::CheckKeyPolicy(parsed.key));
  const std::string fingerprint = parsed.key.fingerprint();
  // The identity key only signs keysets; as a login key it would also open
  // accounts, and whoever may log in would hold the key that vouches for them.
  if (fingerprint == identity->publicKey().fingerprint()) {
    return util::fail(fmt::format(
        "{} is your identity key, which signs your keysets \u2014 it is not published as a login key; publish "
        "another key",
        fingerprint));
  }

  std::string label = *labelFlag;
  if (label.empty()) label = parsed.comment;
  if (label.empty()) label = labelFromPath(pubPath);
  // sync installs a key as one authorized_keys line, which its label is part
  // of: such a key could never be installed, and every sync of the account
  // would stop, leaving revoked keys in place.
  if (keyset::HasControlCharacter(label)) {
    return util::fail(fmt::format(
        "label {} has a control character, which an authorized_keys line cannot hold \u2014 choose another with "
        "--label",
        util::quote(label)));
  }

  VELLUM_TRY_ASSIGN(auto current, currentKeyset(client, cfg.Handle));
  if (current && current->FindKey(fingerprint) != nullptr) {
    return util::fail(fmt::format("key {} is already published", fingerprint));
  }
  CarriedOver next = carryOver(current);

  // The keyset stores the key alone, never the file's options or comment.
  const std::string keyLine = parsed.key.authorizedKey();
  VELLUM_TRY_ASSIGN(
      auto pop, proveSSHPossession(client, challengeText(keyText, parsed), pubPath, *keyFile, parsed.key, fingerprint));

  const util::Time now = util::now().utc().truncateSeconds();
  keyset::Key entry;
  entry.PublicKey = keyLine;
  entry.Fingerprint = fingerprint;
  entry.Label = label;
  entry.AddedAt = now;
  if (expires->count() > 0) entry.ExpiresAt = now.add(*expires);
  entry.PossessionVerifiedAt = now;
  next.Keys.push_back(std::move(entry));

  std::optional<std::vector<apiclient::Attestation>> attestations;
  if (!attestationFile->empty()) {
    VELLUM_TRY_ASSIGN(auto blob, platform::readFile(*attestationFile, platform::kMaxKeyFileBytes));
    apiclient::Attestation att;
    att.Fingerprint = fingerprint;
    att.BlobB64 = util::base64Encode(blob);
    if (!attestationChallengeFile->empty()) {
      VELLUM_TRY_ASSIGN(auto challenge, platform::readFile(*attestationChallengeFile, platform::kMaxKeyFileBytes));
      att.ChallengeB64 = util::base64Encode(challenge);
    }
    attestations = std::vector<apiclient::Attestation>{std::move(att)};
  }

  const keyset::Keyset nextKeyset = newKeyset(cfg.Handle, cfg.IdentityPub, next.Sequence, std::move(next.Keys),
                                              std::move(next.PGPKeys), std::move(next.Revoked));
  VELLUM_TRY_ASSIGN(auto signedKeyset, keyset::Sign(nextKeyset, *identity));
  VELLUM_TRY_ASSIGN(auto published,
                    client.PublishKeyset(signedKeyset, std::vector<apiclient::Pop>{std::move(pop)}, attestations));
  rememberPublished(client, nextKeyset, signedKeyset);

  fmt::print(stdout, "\u2713 published {} ({})\n", util::quote(label), fingerprint);
  fmt::print(stdout, "\u2713 keyset sequence {}, transparency log entry {} ({}\u2026)\n", published.Sequence,
             published.LogSeq, util::sanitizeForTerminal(shortEntryHash(published.EntryHash)));
  return {};
}

}  // namespace cli
