// revoke and refresh: new keysets made from the current one without adding a key.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "apiclient/apiclient.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/flags.h"
#include "cli/scripting.h"
#include "cli/write_path.h"
#include "keyset/keyset.h"
#include "util/duration.h"
#include "util/text.h"
#include "util/time.h"

namespace cli {

// Both commands publish a successor to the account's current keyset, and neither adds a key. They
// fetch that keyset, carry its entries into a `CarriedOver`, build and sign the next one with the
// identity key, publish it, and only then pass it to `rememberPublished`. Revoking moves one entry
// from the active lists to `Revoked`, while refreshing leaves the entries as they are. A failure
// at any step returns before the later ones run, so a keyset that was not accepted is never
// remembered.
util::Status cmdRevoke(const Args& args) {
  FlagSet flags("revoke");
  std::string* reason = flags.String("reason", "", "revocation reason (recorded forever)");
  const Switch verbose = verboseSwitch(flags);
  VELLUM_TRY_ASSIGN(auto positional, parseFlags(flags, args, {"verbose", "v"}));
  logRequestsIf(verbose.on());
  if (positional.size() != 1) return util::fail("usage: vellum revoke LABEL|FINGERPRINT [--reason R]");
  const std::string query = positional.front();

  // The passphrase prompt for the identity key, if any, comes before the fetch.
  VELLUM_TRY_ASSIGN(auto session, requireAuthAndIdentity());
  auto& [cfg, client, identity] = session;

  VELLUM_TRY_ASSIGN(auto current, currentKeyset(client, cfg.Handle));
  if (!current) return util::fail("no keyset published yet");
  const keyset::Keyset& ks = *current;

  // The query is tried against both lists, because an SSH key and a GPG key may share a label.
  // Revocation can't be undone, so a double match is refused rather than settled by precedence.
  const keyset::Key* sshKey = ks.FindKey(query);
  const keyset::PGPKey* pgpKey = ks.FindPGPKey(query);
  if (sshKey != nullptr && pgpKey != nullptr) {
    return util::fail(
        fmt::format("{} matches both an SSH key and a GPG key \u2014 use a fingerprint", util::quote(query)));
  }
  if (sshKey == nullptr && pgpKey == nullptr)
    return util::fail(fmt::format("no active key matches {}", util::quote(query)));
  // Exactly one pointer is set from here on. The entry's own fingerprint replaces the query, which
  // may have been a label.
  const std::string fingerprint = sshKey != nullptr ? sshKey->Fingerprint : pgpKey->Fingerprint;
  const std::string label = sshKey != nullptr ? sshKey->Label : pgpKey->Label;

  const util::Time now = util::now().utc().truncateSeconds();
  CarriedOver next = carryOver(current);
  // Both lists are filtered by fingerprint; the one without the key is left unchanged.
  std::erase_if(next.Keys, [&](const keyset::Key& k) { return k.Fingerprint == fingerprint; });
  std::erase_if(next.PGPKeys, [&](const keyset::PGPKey& k) { return k.Fingerprint == fingerprint; });
  // The label is stored with the fingerprint because the active entry that held it is gone; `ls`
  // prints it from here. Without --reason the reason is an empty string.
  next.Revoked.push_back(keyset::Revocation{fingerprint, label, now, *reason});

  const keyset::Keyset nextKeyset = newKeyset(cfg.Handle, cfg.IdentityPub, next.Sequence, std::move(next.Keys),
                                              std::move(next.PGPKeys), std::move(next.Revoked));
  VELLUM_TRY_ASSIGN(auto signedKeyset, keyset::Sign(nextKeyset, *identity));
  // No proofs of possession and no attestations go along, since the keyset holds no new key.
  VELLUM_TRY_ASSIGN(auto published, client.PublishKeyset(signedKeyset, std::nullopt, std::nullopt));
  rememberPublished(client, nextKeyset, signedKeyset);

  fmt::print(stdout, "\u2713 revoked {} ({})\n", util::quote(label), fingerprint);
  fmt::print(stdout, "\u2713 keyset sequence {}, log entry {} \u2014 revocation is permanent history\n",
             published.Sequence, published.LogSeq);
  return {};
}

// Without --if-needed this re-signs every time; with it, the remaining validity decides, before
// the identity key is loaded.
util::Status cmdRefresh(const Args& args) {
  FlagSet flags("refresh");
  bool* ifNeeded =
      flags.Bool("if-needed", false, "only re-sign when remaining validity is below --min-remaining (cron-safe)");
  util::Duration* minRemaining = flags.Duration("min-remaining", std::chrono::hours(72),
                                                "with --if-needed: refresh when less validity than this remains");
  // Looked at only when --if-needed finds nothing to do; the line after a re-sign is printed
  // regardless.
  const Switch quiet = Switch(flags, "quiet", "q", "with --if-needed: print nothing when there is nothing to do");
  const Switch verbose = verboseSwitch(flags);
  VELLUM_TRY_ASSIGN(auto positional, parseFlags(flags, args, {"if-needed", "quiet", "q", "verbose", "v"}));
  if (!positional.empty()) return util::fail("usage: vellum refresh [--if-needed] [--min-remaining DUR]");
  logRequestsIf(verbose.on());

  VELLUM_TRY_ASSIGN(auto auth, requireAuth());
  // Comes before the fetch because the next keyset is built from what the fetch returns; another
  // write in between would leave it based on an outdated one.
  VELLUM_TRY(takeWriteTurn());
  const cliConfig& cfg = auth.cfg;
  apiclient::Client& client = auth.client;

  VELLUM_TRY_ASSIGN(auto current, currentKeyset(client, cfg.Handle));
  if (!current) return util::fail("no keyset published yet \u2014 run vellum init");
  const keyset::Keyset& ks = *current;

  if (*ifNeeded) {
    const util::Duration remaining = ks.ValidUntil.since(util::now());
    // The comparison is strict: with the default 72h, 80h left means nothing to do, while exactly
    // 72h, or a window already past, goes on to re-sign.
    if (*minRemaining < remaining) {
      // For cron, which mails whatever a job prints.
      if (quiet.on()) return {};
      fmt::print(stdout, "keyset valid until {} ({} remaining) \u2014 nothing to do\n",
                 util::formatRFC3339Seconds(ks.ValidUntil), util::formatDuration(roundToHour(remaining)));
      return {};
    }
  }

  // Only now: a refresh with nothing to do never asks for a passphrase.
  VELLUM_TRY_ASSIGN(auto identity, identitySigner(cfg));

  // Everything but the window and the identity key stays, expired entries too.
  CarriedOver next = carryOver(current);
  const keyset::Keyset nextKeyset = newKeyset(cfg.Handle, cfg.IdentityPub, next.Sequence, std::move(next.Keys),
                                              std::move(next.PGPKeys), std::move(next.Revoked));
  VELLUM_TRY_ASSIGN(auto signedKeyset, keyset::Sign(nextKeyset, *identity));
  VELLUM_TRY_ASSIGN(auto published, client.PublishKeyset(signedKeyset, std::nullopt, std::nullopt));
  rememberPublished(client, nextKeyset, signedKeyset);

  // The sequence is the one in the service's answer; the end of validity is read from the keyset
  // just signed.
  fmt::print(stdout, "\u2713 keyset re-signed: sequence {}, valid until {}\n", published.Sequence,
             util::formatRFC3339Seconds(nextKeyset.ValidUntil));
  return {};
}

}  // namespace cli
