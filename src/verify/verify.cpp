/*
 * Decides whether the keyset a directory serves for a handle can be used, and builds the panel
 * lines that explain the decision. Run drives the sequence: fetch the keyset, load the pins and
 * the memory, check signature, history, log and checkpoint, then record. The Check functions work
 * on values and return findings, which Run appends in panel order. A refusal ends Run without a
 * keyset, while a failed log or checkpoint line still returns the keyset but keeps it out of the
 * memory. For a large payload the hash and the log fetch may run on other threads, so Run's locals
 * must outlive their futures.
 */
#include "verify/verify.h"

#include <algorithm>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "keyset/keyset.h"
#include "translog/translog.h"
#include "util/parallel.h"
#include "util/text.h"

namespace verify {
namespace {

Finding pass(std::string text) { return {true, std::move(text)}; }
Finding failed(std::string text) { return {false, std::move(text)}; }

}  // namespace

util::Result<apiclient::KeysetResp> ServiceDirectory::GetKeyset(const std::string& handle) {
  return client_.GetKeyset(handle);
}
util::Result<apiclient::Profile> ServiceDirectory::GetProfile(const std::string& handle) {
  return client_.GetProfile(handle);
}
// CheckLog takes the front entry as the head, so the flat log has to arrive newest first.
util::Result<translog::Log> ServiceDirectory::GetUserLog(const std::string& handle) {
  return client_.GetUserLogFlat(handle);
}
util::Result<apiclient::CheckpointResp> ServiceDirectory::GetCheckpoint() { return client_.GetCheckpoint(); }

// False for an empty list. One failed finding is enough to turn Run's verdict into failedLines.
bool Outcome::anyFailed() const {
  return std::any_of(findings.begin(), findings.end(), [](const Finding& f) { return !f.ok; });
}

// Cuts by code point before escaping, so a multi-byte character is not split and an escape does
// not use up the 16. Sixteen control bytes therefore print as more than 16 characters. A shorter
// hash is taken whole, and an invalid byte advances by one.
std::string HashPrefix(std::string_view hash) {
  std::size_t i = 0;
  for (int n = 0; n < 16 && i < hash.size(); ++n) i += util::decodeRune(hash, i).size;
  return util::sanitizeForTerminal(hash.substr(0, i));
}

// Converts to UTC before taking the calendar fields: 10:05:59 at +01:00 prints as 09:05 UTC. The
// seconds are dropped, not rounded.
std::string FormatMinuteUTC(const util::Time& t) {
  const util::Civil c = t.utc().civil();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d} UTC", c.year, c.month, c.day, c.hour, c.minute);
}

util::Result<keyset::Keyset> CheckSignature(const keyset::Signed& envelope, const std::string& handle,
                                            const std::optional<std::vector<sshkey::PublicKey>>& pins,
                                            const util::Time& now,
                                            const std::function<void(const keyset::Keyset&)>& onSigned) {
  // Verify is not told the handle, so the caller's callback is wrapped: a keyset signed for
  // another user does not trigger it, and Run starts no log fetch for a keyset that the handle
  // check below refuses.
  const auto signedForHandle = [&](const keyset::Keyset& ks) {
    if (onSigned && ks.Handle == handle) onSigned(ks);
  };
  VELLUM_TRY_ASSIGN(auto ks, envelope.Verify({.at = now, .pinned = pins, .onSigned = signedForHandle}));
  // A validly signed keyset of another user proves nothing about this one: a
  // service could otherwise answer for alice with bob's keyset.
  if (ks.Handle != handle) {
    return util::fail(
        fmt::format("keyset is signed for handle {}, not for {}", util::quote(ks.Handle), util::quote(handle)));
  }
  return ks;
}

// Rollback and equivocation are tested first, so neither a pin nor acceptNewIdentity gets past
// them. With sequence 7 remembered, a served 6 is a rollback, 7 with another payload hash is an
// equivocation, and 7 with the same hash or 8 goes on to the identity check. An empty result means
// that there is nothing to report.
HistoryCheck CheckHistory(const keyset::Keyset& ks, const std::string& identityFingerprint,
                          const std::string& payloadHash, const trust::UserRecord* before, bool pinned,
                          bool acceptNewIdentity) {
  if (before == nullptr) return {};
  // The panel line and the error carry the same text. The copy is made first because the original
  // is moved into the finding.
  const auto refuse = [](std::string why) {
    std::string again = why;
    return HistoryCheck{failed(std::move(why)), true, std::move(again)};
  };
  if (ks.Sequence < before->Sequence) {
    return refuse(fmt::format("keyset ROLLBACK: sequence {} is older than sequence {}, verified {}", ks.Sequence,
                              before->Sequence, FormatMinuteUTC(before->Seen)));
  }
  if (ks.Sequence == before->Sequence && payloadHash != before->PayloadHash) {
    return refuse(fmt::format(
        "keyset EQUIVOCATION: sequence {} was verified {} with payload hash {}…, now served with {}…", ks.Sequence,
        FormatMinuteUTC(before->Seen), HashPrefix(before->PayloadHash), HashPrefix(payloadHash)));
  }
  // With a pinned file the pin decides: a rotation is pinned by hand.
  if (pinned || identityFingerprint == before->Identity) return {};
  if (!acceptNewIdentity) {
    HistoryCheck changed = refuse(fmt::format(
        "identity key CHANGED: {}, not {} (first seen {}) — check the new key with @{} out of band, then pin "
        "it with --pinned, or accept it once: vellum verify {} --accept-new-identity",
        identityFingerprint, before->Identity, FormatMinuteUTC(before->IdentitySince), ks.Handle, ks.Handle));
    // The panel line says it all, with the ways out: the error names it once.
    changed.refusal = fmt::format("identity key CHANGED: refusing the keyset of @{}", ks.Handle);
    return changed;
  }
  // An accepted change is a passing line, so it does not stop the verification from being
  // recorded. Run's observation then carries the new fingerprint.
  return {pass(fmt::format("identity key changed from {} (first seen {}) — accepted with --accept-new-identity",
                           before->Identity, FormatMinuteUTC(before->IdentitySince))),
          false,
          {}};
}

// The early returns leave checkpointFollows false, so Run does not ask for a checkpoint when there
// is no log or its hashes fail. Later failures add a line but still let the checkpoint be
// examined.
LogCheck CheckLog(const util::Result<translog::Log>& entries, const std::string& handle,
                  const std::string& payloadHash) {
  LogCheck out;
  // The error is tested before the log is dereferenced. A failed fetch and an empty log give the
  // same line, and past this point there is a front entry.
  if (!entries || entries->empty()) {
    out.findings.push_back(failed("no transparency log entries found"));
    return out;
  }
  // The result is an index into the log, so the entry's own sequence is looked up for the message.
  if (const auto bad = translog::FirstFailingHash(*entries)) {
    out.findings.push_back(failed(fmt::format("log entry {} fails hash check", (*entries)[*bad].Seq)));
    return out;
  }
  // The service lists a user's entries newest first, each once, and only
  // this user's: anything else is a log that cannot be the user's history.
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const translog::EntryView& e = (*entries)[i];
    if (e.Handle != handle) {
      out.findings.push_back(failed(
          fmt::format("log entry {} is for handle {}, not {}", e.Seq, util::quote(e.Handle), util::quote(handle))));
      break;
    }
    // Sequences must strictly fall, though gaps are allowed: 9, 7, 4 passes, while 9, 9 or 7, 9
    // fails at the second entry. The loop stops at the first fault, so it adds at most one line.
    if (i > 0 && e.Seq >= (*entries)[i - 1].Seq) {
      out.findings.push_back(
          failed(fmt::format("log entries out of order: entry {} follows entry {} (newest first, each once)", e.Seq,
                             (*entries)[i - 1].Seq)));
      break;
    }
  }
  const translog::EntryView& head = entries->front();
  if (head.KeysetHash == payloadHash) {
    out.findings.push_back(
        pass(fmt::format("recorded in transparency log (entry {}, {} total changes)", head.Seq, entries->size())));
  } else {
    out.findings.push_back(failed("log head does not match the served keyset (split view?)"));
  }
  out.checkpointFollows = true;
  out.headSeq = head.Seq;
  return out;
}

// A null `pinned` means no pin for this server. The early returns leave the key unset and the
// sequence 0, so Run's observation then holds no checkpoint key.
CheckpointCheck CheckCheckpoint(const util::Result<apiclient::CheckpointResp>& checkpoint, std::uint64_t headSeq,
                                const trust::ServiceRecord& seen, const std::vector<sshkey::PublicKey>* pinned,
                                const std::string& server, const std::string& serviceKeysPath) {
  CheckpointCheck out;
  // Without a pin, a checkpoint that cannot be had is skipped; with one, the
  // pin would be worth nothing if a service could simply leave it out.
  if (!checkpoint) {
    if (pinned != nullptr) {
      out.findings.push_back(
          failed(fmt::format("log checkpoint could not be fetched: {} — a checkpoint key is "
                             "pinned for {} in {}",
                             checkpoint.error().text(), server, serviceKeysPath)));
    }
    return out;
  }
  auto serviceKey = keyset::ParseAuthorizedKey(checkpoint->ServiceKey);
  if (!serviceKey) {
    if (pinned != nullptr) {
      out.findings.push_back(
          failed(fmt::format("log checkpoint's service key does not parse: {} — a checkpoint key "
                             "is pinned for {} in {}",
                             serviceKey.error().text(), server, serviceKeysPath)));
    }
    return out;
  }
  // The key comes from the same response as the signature, so this shows that the two belong
  // together. Whether it is the expected key is settled by the fingerprint comparison below.
  auto cp = translog::VerifyCheckpoint(checkpoint->Body, checkpoint->Signature, serviceKey->key);
  if (!cp) {
    out.findings.push_back(failed("checkpoint signature invalid: " + cp.error().text()));
    return out;
  }
  out.findings.push_back(pass(fmt::format("log checkpoint signed by service (seq {})", cp->Seq)));
  // A checkpoint older than the user's newest entry does not cover it.
  if (cp->Seq < headSeq) {
    out.findings.push_back(
        failed(fmt::format("log checkpoint (seq {}) is older than the user's newest entry ({})", cp->Seq, headSeq)));
  }
  const std::string fingerprint = serviceKey->key.fingerprint();
  // A pin replaces the remembered key: one match among the pinned keys suffices, and a change from
  // the key seen before is then not reported. Without a pin, a first checkpoint has nothing to be
  // compared with and adds no line.
  if (pinned != nullptr) {
    const bool match = std::any_of(pinned->begin(), pinned->end(),
                                   [&](const sshkey::PublicKey& k) { return k.fingerprint() == fingerprint; });
    if (!match) {
      out.findings.push_back(failed(
          fmt::format("checkpoint key {} is not the one pinned for {} in {}", fingerprint, server, serviceKeysPath)));
    }
  } else if (!seen.CheckpointKey.empty() && seen.CheckpointKey != fingerprint) {
    out.findings.push_back(failed(fmt::format(
        "checkpoint key CHANGED: {}, not {} (first seen {}) — if the service announced a new key, "
        "pin it for {} in {}",
        fingerprint, seen.CheckpointKey, FormatMinuteUTC(seen.CheckpointKeySince), server, serviceKeysPath)));
  }
  // Applies with or without a pin. An empty remembered key means that no earlier checkpoint is
  // known. With 50 remembered, 50 passes and 49 fails.
  if (!seen.CheckpointKey.empty() && cp->Seq < seen.CheckpointSeq) {
    out.findings.push_back(failed(
        fmt::format("log ROLLBACK: checkpoint seq {} is older than seq {}, seen before", cp->Seq, seen.CheckpointSeq)));
  }
  // Filled in even when a line above failed. Run's verdict, not this function, decides whether
  // they are remembered.
  out.key = fingerprint;
  out.seq = cp->Seq;
  return out;
}

Outcome Run(Directory& directory, Memory& memory, const Request& request) {
  Outcome out;
  // Findings gathered so far stay in the outcome, so the panel can show the lines that led to the
  // refusal. `out` is moved from here, so callers must return the result at once.
  const auto refuse = [&out](util::Error why) -> Outcome {
    out.verdict = Verdict::refused;
    out.error = std::move(why);
    out.keyset.reset();
    return std::move(out);
  };
  const std::string& handle = request.handle;

  auto served = directory.GetKeyset(handle);
  if (!served) return refuse(served.error());
  const keyset::Signed& envelope = served->Signed;
  // A large payload's hash, for the log and the memory, is computed while
  // the payload is verified.
  const auto hashPayload = [&envelope] { return translog::HashPayload(envelope.Payload); };
  // A small payload is hashed when get() is called, so an early refusal skips the work. If a
  // thread was started, the future's destructor waits for it on such a return, and `served`,
  // declared earlier, still holds the payload being read.
  std::future<std::string> payloadHashLater = envelope.Payload.size() >= keyset::kLargePayloadBytes
                                                  ? util::inBackground(hashPayload)
                                                  : std::async(std::launch::deferred, hashPayload);

  // Left unset when no pinned file was given, which CheckSignature takes as trust on first use. A
  // file that lacks the handle refuses instead of falling back to that.
  std::optional<std::vector<sshkey::PublicKey>> pins;
  if (!request.pinnedPath.empty()) {
    if (!request.pinned) return refuse(request.pinned.error());
    const auto it = request.pinned->find(handle);
    if (it == request.pinned->end()) {
      return refuse(
          util::Error(fmt::format("no pinned identity key for {} in {}", util::quote(handle), request.pinnedPath)));
    }
    pins = it->second;
  }

  // An unreadable memory refuses; treating it as empty would make a known user look like a first
  // use and skip the history checks.
  auto seen = memory.Load();
  if (!seen) return refuse(seen.error());
  if (!request.serviceKeys) return refuse(request.serviceKeys.error());
  const std::string& server = directory.Server();

  // A large keyset takes milliseconds to check: once its signature, pins,
  // window and handle have passed, its log is fetched on another thread
  // while its keys are checked, and nothing else is asked of the directory
  // until the log is in. A keyset refused after that point (for its keys, or
  // for what this reader verified before) leaves its log unread. (Filled in
  // place rather than returned through the future, which GCC 12 wrongly
  // warns of for this type; declared first, so that the future, which waits
  // for the thread filling it, goes before it.)
  util::Result<translog::Log> fetched = util::fail("the log was not fetched");
  std::future<void> logLater;
  const auto fetchLog = [&directory, &handle, &fetched] { fetched = directory.GetUserLog(handle); };
  // Runs inside CheckSignature. For a small payload logLater stays invalid, which is how the code
  // below knows that it has to fetch the log itself.
  const auto onSigned = [&](const keyset::Keyset&) {
    if (envelope.Payload.size() >= keyset::kLargePayloadBytes) logLater = util::inBackground(fetchLog);
  };
  auto verified = CheckSignature(envelope, handle, pins, request.now.isZero() ? util::now() : request.now, onSigned);
  if (!verified) {
    out.findings.push_back(failed("keyset signature INVALID: " + verified.error().text()));
    return refuse(verified.error());
  }
  keyset::Keyset& ks = *verified;
  auto identity = keyset::ParseAuthorizedKey(ks.IdentityKey);
  if (!identity) {
    out.findings.push_back(failed("keyset signature INVALID: " + identity.error().text()));
    return refuse(identity.error());
  }
  const std::string fingerprint = identity->key.fingerprint();
  const char* note = request.pinnedPath.empty() ? "TOFU — pin with --pinned for real trust" : "matches pinned key";
  out.findings.push_back(pass(fmt::format("keyset signature valid: identity {} ({})", fingerprint, note)));
  out.findings.push_back(
      pass(fmt::format("keyset sequence {}, valid until {}", ks.Sequence, FormatMinuteUTC(ks.ValidUntil))));

  // Waits for the background hash or computes it now. The history check, the log check and the
  // observation all use this one value.
  out.payloadHash = payloadHashLater.get();
  const auto before = seen->Users.find(handle);
  const HistoryCheck history =
      CheckHistory(ks, fingerprint, out.payloadHash, before == seen->Users.end() ? nullptr : &before->second,
                   !request.pinnedPath.empty(), request.acceptNewIdentity);
  // The line is added before the refusal is acted on, so the panel shows why. Returning here with
  // a fetch under way still waits for it, through the destructor of logLater.
  if (history.line) out.findings.push_back(*history.line);
  if (history.refused) return refuse(util::Error(history.refusal));

  if (request.beforeLog) request.beforeLog(ks);
  // get() also runs the fetch if it was deferred, and rethrows what it threw. `fetched` must not
  // be read before this, since another thread may be writing it.
  if (logLater.valid()) {
    logLater.get();
  } else {
    fetchLog();
  }
  const LogCheck log = CheckLog(fetched, handle, out.payloadHash);
  out.findings.insert(out.findings.end(), log.findings.begin(), log.findings.end());

  // Filled in before the keyset is moved into the outcome below, but handed to the memory only if
  // no line failed.
  trust::Observation observation;
  observation.Handle = handle;
  observation.Sequence = ks.Sequence;
  observation.PayloadHash = out.payloadHash;
  observation.Identity = fingerprint;
  // When the request gives no time, the clock is read a second time here, so this can be later
  // than the instant the validity window was checked at.
  observation.At = (request.now.isZero() ? util::now() : request.now).truncateSeconds();
  // The checkpoint is requested after the log is in, which keeps requests to the directory from
  // overlapping.
  if (log.checkpointFollows) {
    const auto pinnedKeys = request.serviceKeys->find(server);
    const CheckpointCheck checkpoint = CheckCheckpoint(
        directory.GetCheckpoint(), log.headSeq, *seen,
        pinnedKeys == request.serviceKeys->end() ? nullptr : &pinnedKeys->second, server, request.serviceKeysPath);
    out.findings.insert(out.findings.end(), checkpoint.findings.begin(), checkpoint.findings.end());
    observation.CheckpointKey = checkpoint.key;
    observation.CheckpointSeq = checkpoint.seq;
  }

  out.envelope = envelope;
  // `ks` refers into `verified` and is moved from here, so it must not be read afterwards.
  out.keyset = std::move(ks);
  out.verdict = out.anyFailed() ? Verdict::failedLines : Verdict::verified;
  // The one place the memory is updated. A failure to remember is a
  // warning: the verification itself stands.
  if (out.verdict == Verdict::verified) {
    if (auto st = memory.Record(observation); st) {
      out.remembered = true;
    } else {
      out.warnings.push_back("the trust store was not updated: " + st.error().text());
    }
  }
  return out;
}

}  // namespace verify
