// publish-gpg: add an OpenPGP key with a gpg-made proof of possession.
// gpg: print a verified user's OpenPGP keys for `gpg --import`.

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apiclient/apiclient.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/scripting.h"
#include "cli/write_path.h"
#include "keyset/keyset.h"
#include "pgpkey/pgpkey.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "util/error.h"
#include "util/text.h"
#include "util/time.h"

namespace cli {
namespace {

constexpr const char* kPublishGPGUsage =
    "usage: vellum publish-gpg FINGERPRINT|KEY-ID|EMAIL [--label L] [--expires DUR] [--key-file FILE]";
constexpr const char* kGPGUsage =
    "usage: vellum gpg HANDLE [--pinned FILE]   (prints armored keys: pipe to gpg --import)";

// The whole value names the program: it is never split at spaces, so it
// cannot smuggle in arguments of its own.
std::string gpgBinary() {
  auto v = platform::getEnv("VELLUM_GPG");
  if (v && !v->empty()) return *v;
  return "gpg";
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// What gpg may write and how long it may take. An export is a few keys of at
// most 64 KiB each and answers at once; signing may wait for the user at a
// passphrase prompt, so it gets no time limit, but a signature is small.
struct GPGLimits {
  std::size_t maxOutput;
  std::chrono::seconds timeout;
};
constexpr GPGLimits kExportLimits{std::size_t{16} << 20, std::chrono::seconds(120)};
constexpr GPGLimits kSignLimits{std::size_t{1} << 20, std::chrono::seconds(0)};

// Runs gpg with our standard input and standard error (so it can ask for a
// passphrase) and returns what it wrote on standard output.
util::Result<std::string> runGPG(const std::vector<std::string>& args, const GPGLimits& limits) {
  const std::string program = gpgBinary();
  platform::ProcessSpec child;
  child.program = program;
  child.args = args;
  child.input = platform::ProcessSpec::Input::inherit;
  child.captureOutput = true;
  child.maxOutput = limits.maxOutput;
  child.timeout = limits.timeout;
  // Whatever we printed must be on the terminal before gpg talks to it.
  (void)flushOut();
  std::fflush(stderr);
  auto r = platform::runProcess(child);
  if (!r) return util::failWrap(program + " " + joinArgs(args), r.error());
  return std::move(r->output);
}

// Owns the challenge file from its creation: every way out of the command
// closes and removes it, an interrupt while gpg signs (Ctrl+C at its
// passphrase prompt, a kill) included.
class ChallengeFile final {
 public:
  explicit ChallengeFile(platform::TempFile file) : file_(std::move(file)), onInterrupt_(file_.path) {}
  ChallengeFile(const ChallengeFile&) = delete;
  ChallengeFile& operator=(const ChallengeFile&) = delete;
  ~ChallengeFile() {
    if (file_.fd >= 0) (void)platform::closeFile(file_.fd, file_.path);
    platform::removeFile(file_.path);
  }

  const std::string& path() const { return file_.path; }

  util::Status write(const std::string& data) {
    auto written = platform::writeAll(file_.fd, data, file_.path);
    const int fd = std::exchange(file_.fd, -1);
    if (!written) {
      (void)platform::closeFile(fd, file_.path);
      return written;
    }
    return platform::closeFile(fd, file_.path);
  }

 private:
  platform::TempFile file_;
  platform::RemoveOnInterrupt onInterrupt_;
};

std::string lastDigits(const std::string& fingerprint, std::size_t n) {
  return fingerprint.size() <= n ? fingerprint : fingerprint.substr(fingerprint.size() - n);
}

util::Status writeStdout(const std::string& text) {
  writeOut(text);
  return flushOut();
}

void printErr(const std::string& text) { writeErr(text); }

}  // namespace

util::Status cmdPublishGPG(const Args& args) {
  FlagSet flags("publish-gpg");
  std::string* label = flags.String("label", "", "key label (default: the name on the key)");
  util::Duration* expires = flags.Duration(
      "expires", util::Duration{0},
      "remove the key from your keyset after this long (0 = never; the key's own OpenPGP expiry also applies)");
  std::string* keyFile =
      flags.String("key-file", "", "read the armored public key from this file instead of exporting it from gpg");
  const Switch verbose = verboseSwitch(flags);
  VELLUM_TRY_ASSIGN(auto positional, parseFlags(flags, args, {"verbose", "v"}));
  logRequestsIf(verbose.on());
  if (positional.size() != 1) return util::fail(kPublishGPGUsage);
  const std::string& selector = positional.front();

  VELLUM_TRY_ASSIGN(auto session, requireAuthAndIdentity());
  auto& [cfg, client, identity] = session;

  std::string keyText;
  if (!keyFile->empty()) {
    VELLUM_TRY_ASSIGN(auto read, platform::readFile(*keyFile, platform::kMaxKeyFileBytes));
    keyText = std::move(read);
  } else {
    VELLUM_TRY_ASSIGN(auto exported,
                      runGPG({"--armor", "--export", "--export-options", "export-minimal", selector}, kExportLimits));
    keyText = std::move(exported);
  }
  if (util::trimSpace(keyText).empty()) {
    return util::fail(
        fmt::format("gpg exported nothing for {} — check `gpg --list-keys {}`", util::quote(selector), selector));
  }
  const auto found = pgpkey::ParseAll(keyText, 21);
  if (found.size() >= 2) {
    return util::fail(
        fmt::format("{} matches {} keys — use the full fingerprint", util::quote(selector), found.size()));
  }
  VELLUM_TRY_ASSIGN(auto info, pgpkey::Parse(keyText));
  VELLUM_TRY(pgpkey::CheckPolicy(info));
  VELLUM_TRY(pgpkey::CheckUsable(info, util::now()));
  const std::string fpr = info.Fingerprint;

  std::string keyLabel = *label;
  if (keyLabel.empty()) keyLabel = info.Name;
  if (keyLabel.empty()) keyLabel = "gpg-" + lastDigits(fpr, 8);

  VELLUM_TRY_ASSIGN(auto current, currentKeyset(client, cfg.Handle));
  if (current && current->FindPGPKey(fpr) != nullptr) {
    return util::fail(fmt::format("GPG key {} is already published", fpr));
  }
  CarriedOver next = carryOver(current);

  // The service's answer decides what gpg is asked to sign, so both parts are
  // checked before anything touches the secret key.
  VELLUM_TRY_ASSIGN(auto challenge, client.ChallengePGP(keyText));
  if (challenge.Fingerprint != fpr) {
    return util::fail(fmt::format("server computed fingerprint {}, expected {}", challenge.Fingerprint, fpr));
  }
  if (!keyset::ValidPopChallenge(challenge.Challenge)) {
    return util::fail(fmt::format("server sent an unexpected challenge {} — refusing to sign it with your GPG key",
                                  util::quote(challenge.Challenge)));
  }
  const std::string message = keyset::PGPPopMessage(challenge.Challenge);

  VELLUM_TRY_ASSIGN(auto temp, platform::createTemp("vellum-pop-*"));
  ChallengeFile challengeFile(std::move(temp));
  VELLUM_TRY(challengeFile.write(message));

  printErr(fmt::format("Signing proof-of-possession with GPG key {} …\n", pgpkey::FormatFingerprint(fpr)));
  VELLUM_TRY_ASSIGN(
      auto signature,
      runGPG({"--armor", "--detach-sign", "--local-user", fpr, "--output", "-", challengeFile.path()}, kSignLimits));
  if (auto st = info.VerifySignature(message, signature); !st) {
    return util::failWrap(fmt::format("gpg's signature does not verify against key {}", fpr), st.error());
  }

  const util::Time now = util::now().utc().truncateSeconds();
  keyset::PGPKey entry;
  entry.PublicKey = std::string(util::trimSpace(keyText));
  entry.Fingerprint = fpr;
  entry.Label = keyLabel;
  entry.AddedAt = now;
  if (*expires > util::Duration::zero()) entry.ExpiresAt = now.add(*expires);
  entry.PossessionVerifiedAt = now;
  next.PGPKeys.push_back(std::move(entry));

  const keyset::Keyset nextKeyset = newKeyset(cfg.Handle, cfg.IdentityPub, next.Sequence, std::move(next.Keys),
                                              std::move(next.PGPKeys), std::move(next.Revoked));
  VELLUM_TRY_ASSIGN(auto signedKeyset, keyset::Sign(nextKeyset, *identity));

  std::vector<apiclient::Pop> pops{apiclient::Pop{fpr, challenge.Challenge, signature}};
  VELLUM_TRY_ASSIGN(auto published, client.PublishKeyset(signedKeyset, pops, std::nullopt));
  rememberPublished(client, nextKeyset, signedKeyset);

  (void)writeStdout(fmt::format("✓ published GPG key {} ({} {})\n", util::quote(keyLabel), info.Algorithm,
                                pgpkey::FormatFingerprint(fpr)) +
                    fmt::format("✓ keyset sequence {}, transparency log entry {} ({}…)\n", published.Sequence,
                                published.LogSeq, util::sanitizeForTerminal(shortEntryHash(published.EntryHash))) +
                    fmt::format("  others can import it with: vellum gpg {} | gpg --import\n", cfg.Handle));
  return {};
}

util::Status cmdGPG(const Args& args) {
  FlagSet flags("gpg");
  std::string* pinned = flags.String("pinned", "", "pinned identity keys file (\"<handle> <key line>\" per line)");
  const std::string* server = flags.String("server", "", kServerFlagHelp);
  const Switch verbose = verboseSwitch(flags);
  VELLUM_TRY_ASSIGN(auto positional, parseFlags(flags, args, {"verbose", "v"}));
  logRequestsIf(verbose.on());
  if (positional.size() != 1) return util::fail(kGPGUsage);
  const std::string handle = handleArg(positional.front());

  VELLUM_TRY_ASSIGN(auto client, readingClient(*server));

  // Standard output is for the key blocks alone: the panel goes to standard
  // error.
  // Every key is read while the log is checked; reading prints nothing, and
  // what the panel says meanwhile is kept until the reading ends.
  std::future<PGPKeysRead> readLater;
  ReadOptions options;
  options.beforeLog = [&readLater](const keyset::Keyset& ks) { readLater = readPGPKeysLater(ks); };
  VELLUM_TRY_ASSIGN(auto outcome, verifyHandle(client, handle, *pinned, options));
  for (const verify::Finding& f : outcome.findings) {
    printErr(fmt::format("{} {}\n", f.ok ? "✓" : "✗", util::sanitizeForTerminal(f.text)));
  }
  printWarnings(outcome);
  if (outcome.verdict == verify::Verdict::refused) return util::fail(explainMissing(*outcome.error, handle));
  if (outcome.verdict == verify::Verdict::failedLines) return util::fail("verification failed — not printing keys");
  const keyset::Keyset* ks = &*outcome.keyset;

  // The last entry for a fingerprint decides; an unreachable profile skips
  // nothing.
  std::map<std::string, bool> pendingByFingerprint;
  if (auto profile = client.GetProfile(handle)) {
    for (const auto& k : profile->PGPKeys) pendingByFingerprint[k.Fingerprint] = k.RevocationPending;
  }

  const std::vector<keyset::PGPKey> active = ks->ActivePGPKeys(util::now());
  const auto pending = [&pendingByFingerprint](const keyset::PGPKey& entry) {
    const auto it = pendingByFingerprint.find(entry.Fingerprint);
    return it != pendingByFingerprint.end() && it->second;
  };
  // One result per key of the keyset, whose fingerprints are unique.
  const PGPKeysRead read = readLater.get();
  std::map<std::string, std::size_t> readAt;
  for (std::size_t i = 0; i < ks->PGPKeys.size(); ++i) readAt[ks->PGPKeys[i].Fingerprint] = i;

  std::vector<std::string> blocks;
  for (const auto& entry : active) {
    const std::string shownFpr = util::sanitizeForTerminal(entry.Fingerprint);
    const std::string shownLabel = util::sanitizeForTerminal(entry.Label);
    if (pending(entry)) {
      printErr(fmt::format("✗ skipping {} ({}): revocation pending\n", shownFpr, shownLabel));
      continue;
    }
    // The signed keyset names the fingerprint; the block must really be that
    // key, or an importer would trust a key nobody vouched for.
    const auto& parsed = read[readAt.at(entry.Fingerprint)];
    if (!parsed || parsed->Fingerprint != entry.Fingerprint) {
      return util::fail(fmt::format("GPG key {} ({}) in the signed keyset does not parse as that key",
                                    entry.Fingerprint, entry.Label));
    }
    printErr(fmt::format("✓ GPG key {}: {} {}\n", util::quote(entry.Label), parsed->Algorithm,
                         pgpkey::FormatFingerprint(parsed->Fingerprint)));
    blocks.emplace_back(util::trimSpace(entry.PublicKey));
  }
  if (blocks.empty()) return util::fail(fmt::format("@{} publishes no GPG keys", handle));

  std::string out;
  for (const auto& b : blocks) {
    if (!out.empty()) out += '\n';
    out += b;
  }
  out += '\n';
  return writeStdout(out);
}

}  // namespace cli
