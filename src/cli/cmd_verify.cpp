// verify and watch, and the verification routine that verify, gpg and sync share.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "akc/akc.h"
#include "apiclient/apiclient.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/watch_state.h"
#include "keyset/keyset.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/files.h"
#include "translog/translog.h"
#include "trust/trust.h"
#include "util/parallel.h"
#include "util/text.h"
#include "util/time.h"

namespace cli {
namespace {

// "2026-03-07 09:05 UTC"
std::string formatMinuteUTC(const util::Time& t) {
  const util::Civil c = t.utc().civil();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d} UTC", c.year, c.month, c.day, c.hour, c.minute);
}

// The trust store of one service and the checkpoint keys pinned by hand.
struct serviceMemory {
  trust::Store store;
  trust::ServiceRecord record;
  akc::PinMap serviceKeys;
  std::string serviceKeysPath;
};

util::Result<serviceMemory> loadServiceMemory(const std::string& server, const VerifyOptions& options) {
  std::string trustDir = options.trustDir, serviceKeysPath = options.serviceKeysPath;
  if (trustDir.empty() || serviceKeysPath.empty()) {
    auto config = configPath();
    if (!config) return util::fail(config.error());
    const std::string dir = platform::dirName(*config);
    if (trustDir.empty()) trustDir = platform::joinPath(dir, "trust");
    if (serviceKeysPath.empty()) serviceKeysPath = platform::joinPath(dir, "service-keys");
  }
  serviceMemory m{trust::Store(trustDir, server), {}, {}, serviceKeysPath};
  auto record = m.store.Load();
  if (!record) return util::fail(record.error());
  m.record = std::move(*record);
  auto keys = trust::LoadServiceKeys(m.serviceKeysPath);
  if (!keys) return util::fail(keys.error());
  m.serviceKeys = std::move(*keys);
  return m;
}

}  // namespace

util::Result<keyset::Keyset> verifyKeyset(apiclient::Client& client, const std::string& handle,
                                          const std::string& pinnedPath, const MarkFn& outerMark,
                                          const VerifyOptions& options) {
  // What was verified is remembered only after a run without a failed line.
  bool anyFailed = false;
  const MarkFn mark = [&](bool ok, const std::string& message) {
    if (!ok) anyFailed = true;
    outerMark(ok, message);
  };

  auto served = client.GetKeyset(handle);
  if (!served) return util::fail(served.error());
  const keyset::Signed& envelope = served->Signed;
  // A large payload's hash, for the log and the trust store, is computed
  // while the payload is verified.
  const auto hashPayload = [&envelope] { return translog::HashPayload(envelope.Payload); };
  std::future<std::string> payloadHashLater = envelope.Payload.size() >= keyset::kLargePayloadBytes
                                                  ? util::inBackground(hashPayload)
                                                  : std::async(std::launch::deferred, hashPayload);

  std::optional<std::vector<sshkey::PublicKey>> pins;
  if (!pinnedPath.empty()) {
    auto pinMap = akc::LoadPinned(pinnedPath);
    if (!pinMap) return util::fail(pinMap.error());
    const auto it = pinMap->find(handle);
    if (it == pinMap->end()) {
      return util::fail(fmt::format("no pinned identity key for {} in {}", util::quote(handle), pinnedPath));
    }
    pins = it->second;
  }

  auto memory = loadServiceMemory(client.Base(), options);
  if (!memory) return util::fail(memory.error());
  const trust::ServiceRecord& seen = memory->record;

  auto verified = envelope.Verify(util::Time{}, false, pins);
  if (!verified) {
    mark(false, "keyset signature INVALID: " + verified.error().text());
    return util::fail(verified.error());
  }
  keyset::Keyset ks = std::move(*verified);
  if (options.verifiedEnvelope != nullptr) *options.verifiedEnvelope = envelope;

  // A validly signed keyset of another user proves nothing about this one: a
  // service could otherwise answer for alice with bob's keyset.
  if (ks.Handle != handle) {
    const std::string why =
        fmt::format("keyset is signed for handle {}, not for {}", util::quote(ks.Handle), util::quote(handle));
    mark(false, "keyset signature INVALID: " + why);
    return util::fail(why);
  }

  auto identity = keyset::ParseAuthorizedKey(ks.IdentityKey);
  if (!identity) {
    mark(false, "keyset signature INVALID: " + identity.error().text());
    return util::fail(identity.error());
  }
  const std::string fingerprint = identity->key.fingerprint();
  const char* note = pinnedPath.empty() ? "TOFU — pin with --pinned for real trust" : "matches pinned key";
  mark(true, fmt::format("keyset signature valid: identity {} ({})", fingerprint, note));
  mark(true, fmt::format("keyset sequence {}, valid until {}", ks.Sequence, formatMinuteUTC(ks.ValidUntil)));

  const std::string payloadHash = payloadHashLater.get();
  if (const auto before = seen.Users.find(handle); before != seen.Users.end()) {
    const trust::UserRecord& last = before->second;
    const auto refuse = [&](const std::string& why) -> util::Result<keyset::Keyset> {
      mark(false, why);
      return util::fail(why);
    };
    if (ks.Sequence < last.Sequence) {
      return refuse(fmt::format("keyset ROLLBACK: sequence {} is older than sequence {}, verified {}", ks.Sequence,
                                last.Sequence, formatMinuteUTC(last.Seen)));
    }
    if (ks.Sequence == last.Sequence && payloadHash != last.PayloadHash) {
      return refuse(
          fmt::format("keyset EQUIVOCATION: sequence {} was verified {} with payload hash {}…, now served with {}…",
                      ks.Sequence, formatMinuteUTC(last.Seen), hashPrefix(last.PayloadHash), hashPrefix(payloadHash)));
    }
    // With a pinned file the pin decides: a rotation is pinned by hand.
    if (pinnedPath.empty() && fingerprint != last.Identity) {
      if (!options.acceptNewIdentity) {
        return refuse(fmt::format(
            "identity key CHANGED: {}, not {} (first seen {}) — check the new key with @{} out of band, then pin "
            "it with --pinned, or accept it once: vellum verify {} --accept-new-identity",
            fingerprint, last.Identity, formatMinuteUTC(last.IdentitySince), handle, handle));
      }
      mark(true, fmt::format("identity key changed from {} (first seen {}) — accepted with --accept-new-identity",
                             last.Identity, formatMinuteUTC(last.IdentitySince)));
    }
  }

  trust::Observation observation;
  observation.Handle = handle;
  observation.Sequence = ks.Sequence;
  observation.PayloadHash = payloadHash;
  observation.Identity = fingerprint;
  observation.At = util::now().truncateSeconds();
  // Only a run without a failed line is remembered; a failure to remember is
  // a warning, since the verification itself stands.
  const auto remember = [&]() {
    if (anyFailed) return;
    if (auto st = memory->store.Record(observation); !st) {
      writeErr("warning: the trust store was not updated: " + util::sanitizeForTerminal(st.error().text()) + "\n");
    }
  };

  if (options.beforeLog) options.beforeLog(ks);
  auto entries = client.GetUserLog(handle);
  if (!entries || entries->empty()) {
    mark(false, "no transparency log entries found");
    return ks;
  }

  if (const auto bad = translog::FirstFailingHash(*entries)) {
    mark(false, fmt::format("log entry {} fails hash check", (*entries)[*bad].Seq));
    return ks;
  }

  // The service lists a user's entries newest first, each once, and only
  // this user's: anything else is a log that cannot be the user's history.
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const translog::Entry& e = (*entries)[i];
    if (e.Handle != handle) {
      mark(false,
           fmt::format("log entry {} is for handle {}, not {}", e.Seq, util::quote(e.Handle), util::quote(handle)));
      break;
    }
    if (i > 0 && e.Seq >= (*entries)[i - 1].Seq) {
      mark(false, fmt::format("log entries out of order: entry {} follows entry {} (newest first, each once)", e.Seq,
                              (*entries)[i - 1].Seq));
      break;
    }
  }

  // The service lists a user's entries newest first.
  const translog::Entry& head = entries->front();
  if (head.KeysetHash == payloadHash) {
    mark(true, fmt::format("recorded in transparency log (entry {}, {} total changes)", head.Seq, entries->size()));
  } else {
    mark(false, "log head does not match the served keyset (split view?)");
  }

  auto checkpoint = client.GetCheckpoint();
  if (!checkpoint) {
    remember();
    return ks;
  }
  auto serviceKey = keyset::ParseAuthorizedKey(checkpoint->ServiceKey);
  if (!serviceKey) {
    remember();
    return ks;
  }
  auto cp = translog::VerifyCheckpoint(checkpoint->Body, checkpoint->Signature, serviceKey->key);
  if (!cp) {
    mark(false, "checkpoint signature invalid: " + cp.error().text());
    return ks;
  }
  mark(true, fmt::format("log checkpoint signed by service (seq {})", cp->Seq));
  // A checkpoint older than the user's newest entry does not cover it.
  if (cp->Seq < head.Seq) {
    mark(false, fmt::format("log checkpoint (seq {}) is older than the user's newest entry ({})", cp->Seq, head.Seq));
  }

  const std::string serviceFingerprint = serviceKey->key.fingerprint();
  if (const auto pinned = memory->serviceKeys.find(client.Base()); pinned != memory->serviceKeys.end()) {
    const bool match = std::any_of(pinned->second.begin(), pinned->second.end(),
                                   [&](const sshkey::PublicKey& k) { return k.fingerprint() == serviceFingerprint; });
    if (!match) {
      mark(false, fmt::format("checkpoint key {} is not the one pinned for {} in {}", serviceFingerprint, client.Base(),
                              memory->serviceKeysPath));
    }
  } else if (!seen.CheckpointKey.empty() && seen.CheckpointKey != serviceFingerprint) {
    mark(false, fmt::format("checkpoint key CHANGED: {}, not {} (first seen {}) — if the service announced a new key, "
                            "pin it for {} in {}",
                            serviceFingerprint, seen.CheckpointKey, formatMinuteUTC(seen.CheckpointKeySince),
                            client.Base(), memory->serviceKeysPath));
  }
  if (!seen.CheckpointKey.empty() && cp->Seq < seen.CheckpointSeq) {
    mark(false,
         fmt::format("log ROLLBACK: checkpoint seq {} is older than seq {}, seen before", cp->Seq, seen.CheckpointSeq));
  }
  observation.CheckpointKey = serviceFingerprint;
  observation.CheckpointSeq = cp->Seq;
  remember();
  return ks;
}

util::Status cmdVerify(const Args& args) {
  FlagSet flags("verify");
  const std::string* pinned =
      flags.String("pinned", "", "pinned identity keys file (\"<handle> <key line>\" per line)");
  const bool* acceptNewIdentity = flags.Bool(
      "accept-new-identity", false, "trust a changed identity key from now on (after checking it out of band)");
  flags.Hide("accept-new-identity");
  auto positional = parseFlags(flags, args, {"accept-new-identity"});
  if (!positional) return util::fail(positional.error());
  if (positional->size() != 1) return util::fail("usage: vellum verify HANDLE [--pinned FILE]");
  const std::string& handle = (*positional)[0];

  auto client = anonClient();
  if (!client) return util::fail(client.error());

  bool failed = false;
  const MarkFn mark = [&failed](bool ok, const std::string& message) {
    if (!ok) failed = true;
    writeOut((ok ? "✓ " : "✗ ") + util::sanitizeForTerminal(message) + "\n");
  };
  // The table's OpenPGP keys are read while the log is checked.
  std::future<PGPKeysRead> pgpKeys;
  VerifyOptions options;
  options.acceptNewIdentity = *acceptNewIdentity;
  options.beforeLog = [&pgpKeys](const keyset::Keyset& ks) { pgpKeys = readPGPKeysLater(ks); };
  auto ks = verifyKeyset(*client, handle, *pinned, mark, options);
  if (!ks) return util::fail(ks.error());

  if (auto profile = client->GetProfile(handle)) {
    for (const auto& id : profile->Identities) {
      writeOut(fmt::format("✓ {} identity verified: {}\n", util::sanitizeForTerminal(id.Provider),
                           util::sanitizeForTerminal(id.Ref)));
    }
    for (const auto& domain : profile->Domains) {
      if (domain.Verified) writeOut(fmt::format("✓ {} verified via DNS\n", util::sanitizeForTerminal(domain.Domain)));
    }
    if (profile->AnyPoP) writeOut("✓ private-key possession verified\n");
    if (profile->AnyAttest) writeOut("✓ hardware-backed key attested\n");
  }
  writeOut("\n");
  printKeysetTable(*ks, pgpKeys.get());

  if (failed) return util::fail("verification finished with failures");
  return {};
}

namespace {

// Beside the configuration file, so that both live in the same directory.
util::Result<std::string> watchStatePath(const std::string& handle) {
  auto config = configPath();
  if (!config) return util::fail(config.error());
  return platform::joinPath(platform::dirName(*config), "watch-" + handle + ".json");
}

// One poll: true when a change was reported.
util::Result<bool> watchCheck(apiclient::Client& client, const std::string& handle, const std::string& statePath,
                              watchState& state) {
  auto served = client.GetKeyset(handle);
  if (!served) return util::fail(served.error());
  const std::string hash = translog::HashPayload(served->Signed.Payload);

  bool changed = false;
  if (state.Hash.empty()) {
    writeOut(fmt::format("watching @{} from sequence {} ({}…)\n", handle, served->Sequence, hashPrefix(hash)));
  } else if (state.Hash != hash) {
    writeOut(fmt::format("⚠ keyset for @{} CHANGED: sequence {} → {} ({}… → {}…)\n", handle, state.Sequence,
                         served->Sequence, hashPrefix(state.Hash), hashPrefix(hash)));
    changed = true;
  }
  // A pipe or a log file must see each line as it happens.
  std::fflush(stdout);

  state.Sequence = served->Sequence;
  state.Hash = hash;
  // The state held in memory stays authoritative, so write failures are not fatal.
  if (platform::mkdirAll(platform::dirName(statePath), 0700)) {
    (void)platform::writeFileAtomic(statePath, encodeWatchState(state), 0600);
  }
  return changed;
}

}  // namespace

util::Status cmdWatch(const Args& args) {
  FlagSet flags("watch");
  const util::Duration* interval = flags.Duration("interval", std::chrono::seconds(60), "poll interval");
  const bool* once = flags.Bool("once", false, "check once and exit (exit code 3 when changed) — for cron");
  auto positional = parseFlags(flags, args, {"once"});
  if (!positional) return util::fail(positional.error());
  if (positional->size() != 1) return util::fail("usage: vellum watch HANDLE [--interval DUR] [--once]");
  const std::string& handle = (*positional)[0];
  // The handle becomes part of a file name.
  if (!keyset::ValidHandle(handle)) return util::fail("invalid handle " + util::quote(handle));

  auto client = anonClient();
  if (!client) return util::fail(client.error());
  auto statePath = watchStatePath(handle);
  if (!statePath) return util::fail(statePath.error());

  watchState state;
  if (auto text = platform::readFile(*statePath, platform::kMaxStateFileBytes)) state = decodeWatchState(*text);

  if (*once) {
    auto changed = watchCheck(*client, handle, *statePath, state);
    if (!changed) return util::fail(changed.error());
    if (*changed) {
      std::fflush(stdout);
      std::exit(3);
    }
    return {};
  }
  for (;;) {
    auto changed = watchCheck(*client, handle, *statePath, state);
    if (!changed) {
      writeErr("watch: " + util::sanitizeForTerminal(changed.error().text()) + "\n");
      std::fflush(stderr);
    }
    platform::sleepFor(*interval);
  }
}

}  // namespace cli
