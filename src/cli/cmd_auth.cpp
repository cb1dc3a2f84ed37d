// login, init and newKeyset.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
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
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "sshsig/sshsig.h"
#include "util/text.h"
#include "util/text_file.h"
#include "util/time.h"

namespace cli {
namespace {

// Lower bound on the polling interval: cmdLogin takes the larger of this and the service's value,
// so an interval of zero or below cannot turn its loop into a stream of requests.
constexpr std::int64_t kMinPollSeconds = 2;
// Seven days, counted by newKeyset from the moment of issue.
constexpr std::chrono::hours kKeysetValidity{168};

// Seconds from the service as a Duration, saturating instead of overflowing.
util::Duration secondsFromService(std::int64_t seconds) {
  // The most whole seconds that fit a signed 64-bit count of nanoseconds: 9223372036, about 292
  // years. One more would overflow in the conversion below.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000000000LL;
  if (seconds > limit) return util::Duration::max();
  if (seconds < -limit) return util::Duration::min();
  return std::chrono::seconds(seconds);
}

// Keeps cmdLogin's deadline meaningful when the lifetime has already been clamped to the maximum:
// adding the current clock reading to that would otherwise wrap around to a time long past.
util::Duration addSaturating(util::Duration a, util::Duration b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &out)) {
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells
    // which end was passed.
    return b.count() < 0 ? util::Duration::min() : util::Duration::max();
  }
  return util::Duration(out);
}

std::string withoutOneTrailingSlash(std::string s) {
  // Just one slash goes: "host/" becomes "host", while "host//" keeps one. An empty string must be
  // ruled out first, since back() on it is undefined.
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Fills in an unsigned keyset and checks none of its arguments; the caller picks the sequence and
// signs the result, as cmdInit does.
keyset::Keyset newKeyset(const std::string& handle, const std::string& identityKey, std::uint64_t sequence,
                         std::vector<keyset::Key> keys, std::vector<keyset::PGPKey> pgpKeys,
                         std::vector<keyset::Revocation> revoked) {
  keyset::Keyset ks;
  ks.Format = std::string(keyset::kFormat);
  ks.Handle = handle;
  ks.Sequence = sequence;
  // The fraction is dropped before ValidUntil is derived, so both times are whole seconds and
  // exactly 168 hours apart.
  ks.IssuedAt = util::now().utc().truncateSeconds();
  ks.ValidUntil = ks.IssuedAt.add(kKeysetValidity);
  ks.IdentityKey = identityKey;
  ks.Keys = std::move(keys);
  ks.PGPKeys = std::move(pgpKeys);
  ks.Revoked = std::move(revoked);
  return ks;
}

// The configuration is written only once the new token has answered Me(), so a login that fails or
// expires before that leaves the stored one untouched.
util::Status cmdLogin(const Args& args) {
  FlagSet flags("login");
  std::string* server = flags.String("server", "", "server base URL (e.g. https://keys.example.com)");
  const Switch verbose = verboseSwitch(flags);
  VELLUM_TRY(parseFlags(flags, args, {"verbose", "v"}));
  logRequestsIf(verbose.on());

  VELLUM_TRY_ASSIGN(auto cfg, loadConfig());
  // The flag wins over the stored server for this login and, if it succeeds, is saved for later
  // commands. A stored value is used as it stands.
  if (!server->empty()) cfg.Server = withoutOneTrailingSlash(*server);
  if (cfg.Server.empty()) return util::fail("--server is required on first login");

  // No token here, not even a stored one: the device flow is anonymous.
  apiclient::Client anon = apiclient::New(cfg.Server, "");
  auto code = anon.DeviceCode();
  if (!code) return util::failWrap("starting device flow", code.error());

  // What the service sends is shown, never obeyed, by the terminal.
  const std::string userCode = util::sanitizeForTerminal(code->UserCode);
  fmt::print(stdout, "Open:  {}?code={}\n", util::sanitizeForTerminal(code->VerificationURI), userCode);
  fmt::print(stdout, "Code:  {}\n", userCode);
  std::fputs("Waiting for approval\u2026\n", stdout);
  // The user must see the instructions before the first wait.
  (void)flushOut();

  // Measured on the monotonic clock, so a change of the system time neither shortens nor extends
  // the wait. A lifetime of zero or less skips the loop and is reported as expired.
  const util::Duration deadline = addSaturating(platform::monotonicNow(), secondsFromService(code->ExpiresIn));
  // An interval of 0 gives 2 seconds, one of 5 stays 5.
  const util::Duration wait = secondsFromService(std::max(code->Interval, kMinPollSeconds));
  std::optional<std::string> token;
  // The deadline is tested before the sleep, not after it, so the last poll may come up to one
  // interval late: with a lifetime of 10 seconds and a wait of 4, polls fall at about 4, 8 and 12.
  while (platform::monotonicNow() < deadline) {
    platform::sleepFor(wait);
    // Only a pending answer keeps the loop going; a failed request ends the login at once.
    VELLUM_TRY_ASSIGN(auto answer, anon.DeviceToken(code->DeviceCode));
    if (answer.Pending) continue;
    token = answer.Token;
    break;
  }
  if (!token) {
    return util::fail(util::withHint(util::Error("device code expired before approval"),
                                     "approve the code in time: run vellum login again for a new one"));
  }
  cfg.Token = *token;

  apiclient::Client authed = apiclient::New(cfg.Server, cfg.Token);
  VELLUM_TRY_ASSIGN(auto handle, authed.Me());
  cfg.Handle = handle;

  VELLUM_TRY(saveConfig(cfg));
  fmt::print(stdout, "\u2713 logged in as @{}\n", util::sanitizeForTerminal(cfg.Handle));
  return {};
}

// Works in an order that can be repeated after a failure: a key already on disk is reused, and the
// first keyset is published only if the service has none.
util::Status cmdInit(const Args& args) {
  FlagSet flags("init");
  std::string* identityKeyFlag = flags.String(
      "identity-key", "", "private identity key path (default ~/.ssh/vellum_identity, created if missing)");
  std::string* rotateFrom = flags.String("rotate-from", "", "previous identity key to cross-sign the new one with");
  const Switch verbose = verboseSwitch(flags);
  VELLUM_TRY(parseFlags(flags, args, {"verbose", "v"}));
  logRequestsIf(verbose.on());

  VELLUM_TRY_ASSIGN(auto auth, requireAuth());
  VELLUM_TRY(takeWriteTurn());
  // References into auth, so the key path and public key set further down are what saveConfig and
  // identitySigner see.
  cliConfig& cfg = auth.cfg;
  apiclient::Client& client = auth.client;

  std::string keyPath = *identityKeyFlag;
  if (keyPath.empty()) {
    VELLUM_TRY_ASSIGN(auto home, platform::homeDir());
    keyPath = platform::joinPath(platform::joinPath(home, ".ssh"), "vellum_identity");
  }

  // Only a definite "nothing there" generates: an existing key, or one we
  // cannot see, is never overwritten.
  if (platform::lookUp(keyPath) == platform::Existence::missing) {
    fmt::print(stdout, "Generating identity key at {} \u2026\n", keyPath);
    (void)flushOut();  // before ssh-keygen writes to the same stream
    VELLUM_TRY(platform::mkdirAll(platform::dirName(keyPath), 0700));
    platform::ProcessSpec keygen;
    keygen.program = "ssh-keygen";
    // ssh-keygen writes the private key to the path after -f and the public key beside it with
    // .pub added, which is the file read next.
    keygen.args = {"-t", "ed25519", "-N", "", "-C", "vellum-identity-" + cfg.Handle, "-f", keyPath};
    keygen.input = platform::ProcessSpec::Input::null;  // it must not prompt
    if (auto ran = platform::runProcess(keygen); !ran) return util::failWrap("ssh-keygen failed", ran.error());
  }

  // Read for new and existing keys alike: a private key without its .pub file stops the command
  // before anything is registered.
  auto pubFile = platform::readFile(keyPath + ".pub", platform::kMaxKeyFileBytes);
  if (!pubFile) return util::failWrap(fmt::format("reading {}.pub", keyPath), pubFile.error());
  VELLUM_TRY_ASSIGN(auto pubFileText, util::handWrittenText(*pubFile, keyPath + ".pub"));
  const std::string pubText(util::trimSpace(pubFileText));
  VELLUM_TRY_ASSIGN(auto parsed, keyset::ParseAuthorizedKey(pubText));
  const std::string fingerprint = parsed.key.fingerprint();

  // Stays empty without --rotate-from, and is then passed on empty to the registration.
  std::string crossSignature;
  if (!rotateFrom->empty()) {
    auto oldKey = keyauth::LoadPrivate(*rotateFrom);
    if (!oldKey) return util::failWrap("loading old identity key", oldKey.error());
    // Signing a key with itself rotates nothing, and the service would only
    // register the old key again.
    if ((*oldKey)->publicKey().fingerprint() == fingerprint) {
      return util::fail(fmt::format(
          "--rotate-from {} is the new identity key itself ({}) \u2014 name the previous identity key there, and "
          "the new one with --identity-key",
          *rotateFrom, fingerprint));
    }
    // The old key signs the same trimmed text that is registered below; a different spelling of
    // the key would not match the signature. The last argument is the signature's namespace, which
    // a verifier must also expect.
    VELLUM_TRY_ASSIGN(auto sig, sshsig::Sign(**oldKey, pubText, "vellum-rotate"));
    crossSignature = std::move(sig);
  }

  // Comes before the configuration is changed, so a refused registration leaves the previous
  // identity key configured.
  VELLUM_TRY(client.RegisterIdentityKey(pubText, crossSignature));

  cfg.IdentityKeyPath = keyPath;
  cfg.IdentityPub = pubText;
  VELLUM_TRY(saveConfig(cfg));
  fmt::print(stdout, "\u2713 identity key registered: {}\n", fingerprint);

  // Only a definite "no keyset" publishes the first one; any other failure of
  // the look-up leaves the account as it is.
  auto existing = client.GetKeyset(cfg.Handle);
  if (!existing && apiclient::IsNotFound(existing.error())) {
    // Needs the identity key path stored in cfg above, so it cannot move ahead of that assignment.
    VELLUM_TRY_ASSIGN(auto signer, identitySigner(cfg));
    const keyset::Keyset first = newKeyset(cfg.Handle, pubText, 1, {}, {}, {});
    VELLUM_TRY_ASSIGN(auto signedKeyset, keyset::Sign(first, *signer));
    VELLUM_TRY_ASSIGN(auto published, client.PublishKeyset(signedKeyset, std::nullopt, std::nullopt));
    // Reached only after the service accepted the keyset, so a failed publish is not remembered.
    rememberPublished(client, first, signedKeyset);
    std::fputs("\u2713 initial keyset published (sequence 1)\n", stdout);
  }

  std::fputs("\nNext: vellum publish ~/.ssh/id_ed25519.pub --label work-laptop\n", stdout);
  fmt::print(stdout, "DNS verification TXT record (for domains):\n  _vellum.<domain>  TXT  \"vellum-verify={}:{}\"\n",
             util::sanitizeForTerminal(cfg.Handle), fingerprint);
  return {};
}

}  // namespace cli
