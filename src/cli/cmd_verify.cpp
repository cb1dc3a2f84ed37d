// verify and watch, and the verification routine that verify, gpg and sync share.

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
#include "cli/json_output.h"
#include "cli/output.h"
#include "cli/scripting.h"
#include "cli/watch_state.h"
#include "keyset/keyset.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/files.h"
#include "translog/translog.h"
#include "trust/trust.h"
#include "util/text.h"
#include "util/time.h"

namespace cli {

// Collects what the check needs, runs it and hands back its result unchanged. Both the pinned file
// and the service keys go into the request as they were loaded: a problem with either does not
// return from here. Nothing is printed either, so each caller decides what findings, warnings and
// a refusal look like.
util::Result<verify::Outcome> verifyHandle(apiclient::Client& client, const std::string& handle,
                                           const std::string& pinnedPath, const ReadOptions& options) {
  // Only the path is worked out; the configuration file itself is not read. Verification therefore
  // also works with --server on a machine that has no configuration file yet, and the service keys
  // and the trust store are still looked up in that directory.
  auto config = configPath();
  if (!config) return util::fail(config.error());
  const std::string dir = platform::dirName(*config);
  verify::Request request;
  request.handle = handle;
  request.pinnedPath = pinnedPath;
  if (!pinnedPath.empty()) request.pinned = akc::LoadPinned(pinnedPath);
  request.serviceKeysPath = platform::joinPath(dir, "service-keys");
  request.serviceKeys = trust::LoadServiceKeys(request.serviceKeysPath);
  request.now = util::now();
  request.acceptNewIdentity = options.acceptNewIdentity;
  request.beforeLog = options.beforeLog;
  verify::ServiceDirectory directory(client);
  verify::StoreMemory memory(trust::Store(platform::joinPath(dir, "trust"), client.Base()));
  return verify::Run(directory, memory, request);
}

// Only one sign goes: "@alice" becomes "alice", while "@@alice" becomes "@alice". Nothing is
// validated here, so a caller that puts the handle into a file name or a script must check it with
// ValidHandle first.
std::string handleArg(std::string_view typed) {
  if (typed.starts_with('@')) typed.remove_prefix(1);
  return std::string(typed);
}

util::Error explainMissing(util::Error error, const std::string& handle) {
  // Both conditions must hold for the hint. A 404 for a well-formed handle may just mean that
  // nobody has it, and any other error has nothing to do with the spelling, so these pass through
  // untouched.
  if (!apiclient::IsNotFound(error) || keyset::ValidHandle(handle)) return error;
  return util::withHint(std::move(error), "a handle is 2 to 32 of a-z, 0-9 and \"-\", neither first nor last a \"-\"");
}

void printWarnings(const verify::Outcome& outcome) {
  // Standard error keeps these lines out of the --json document. The text is sanitized so that
  // control sequences in it cannot act on the terminal.
  for (const std::string& w : outcome.warnings) writeErr("warning: " + util::sanitizeForTerminal(w) + "\n");
}

// Ends in one of three ways: a refusal returns its error before any key table, failed lines still
// show everything and then fail, and otherwise the status is success. With --json the same three
// endings follow the document.
util::Status cmdVerify(const Args& args) {
  FlagSet flags("verify");
  const std::string* pinned =
      flags.String("pinned", "", "pinned identity keys file (\"<handle> <key line>\" per line)");
  const bool* acceptNewIdentity = flags.Bool(
      "accept-new-identity", false, "trust a changed identity key from now on (after checking it out of band)");
  const std::string* server = flags.String("server", "", kServerFlagHelp);
  const bool* json = flags.Bool("json", false, "print one JSON document instead of the panel (see the manual)");
  const Switch verbose = verboseSwitch(flags);
  // The list names the flags that take no value; --pinned and --server take one and are absent. A
  // new Bool flag belongs in it too.
  auto positional = parseFlags(flags, args, {"accept-new-identity", "json", "verbose", "v"});
  if (!positional) return util::fail(positional.error());
  if (positional->size() != 1) return util::fail("usage: vellum verify HANDLE [--pinned FILE]");
  const std::string handle = handleArg((*positional)[0]);
  logRequestsIf(verbose.on());

  auto client = readingClient(*server);
  if (!client) return util::fail(client.error());

  // The table's OpenPGP keys are read while the log is checked.
  std::future<PGPKeysRead> pgpKeys;
  ReadOptions options;
  options.acceptNewIdentity = *acceptNewIdentity;
  // The callback fills the local future by reference while verifyHandle runs, so that variable
  // must outlive the call. If verification ends before the callback is reached, the future stays
  // without a state.
  options.beforeLog = [&pgpKeys](const keyset::Keyset& ks) { pgpKeys = readPGPKeysLater(ks); };
  auto outcome = verifyHandle(*client, handle, *pinned, options);
  // This covers only a check that could not be run. A refusal arrives as an outcome with its own
  // verdict and is handled further down, after its findings have been reported.
  if (!outcome) return util::fail(outcome.error());
  const bool refused = outcome->verdict == verify::Verdict::refused;
  if (*json) {
    // A refusal is a verdict too: the document says so, with the error,
    // and the status and standard error stay as without --json.
    std::optional<apiclient::Profile> profile;
    // The profile is an extra: if fetching it fails, the document gets a null pointer in its
    // place, and the verdict and exit status stay the same.
    if (!refused) {
      if (auto fetched = client->GetProfile(handle)) profile = std::move(*fetched);
    }
    printWarnings(*outcome);
    // Calling get() on a future without a state is undefined, hence the valid() test; an empty
    // list then stands for the keys. Otherwise get() waits for the reading thread, and it may be
    // called just once.
    const PGPKeysRead keys = pgpKeys.valid() ? pgpKeys.get() : PGPKeysRead{};
    writeOut(verifyDocument(client->Base(), handle, *outcome, profile ? &*profile : nullptr, keys));
    if (refused) return util::fail(explainMissing(*outcome->error, handle));
    if (outcome->verdict == verify::Verdict::failedLines) return util::fail("verification finished with failures");
    return {};
  }
  // Findings come before the refusal test, so that a refused handle still shows which checks
  // passed and which did not.
  for (const verify::Finding& f : outcome->findings) {
    writeOut((f.ok ? "✓ " : "✗ ") + util::sanitizeForTerminal(f.text) + "\n");
  }
  printWarnings(*outcome);
  if (refused) return util::fail(explainMissing(*outcome->error, handle));
  const bool failed = outcome->verdict == verify::Verdict::failedLines;
  // Must stay below the refusal return: the optional is dereferenced without a test, on the rule
  // that an outcome which is not refused holds a keyset.
  const keyset::Keyset* ks = &*outcome->keyset;

  // These lines repeat what the service's profile says. They are not findings, so they cannot
  // change `failed`, and a profile that cannot be fetched merely leaves them out.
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
  printKeysetTable(*ks, std::move(pgpKeys));

  // Reported last, so that the panel and the key table are complete before the command ends with
  // an error.
  if (failed) return util::fail("verification finished with failures");
  return {};
}

namespace {

// Beside the configuration file, so that both live in the same directory.
util::Result<std::string> watchStatePath(const std::string& handle) {
  auto config = configPath();
  if (!config) return util::fail(config.error());
  // The handle goes into the name as it is, "alice" giving watch-alice.json, so the caller must
  // have validated it.
  return platform::joinPath(platform::dirName(*config), "watch-" + handle + ".json");
}

// How one poll reports: the text lines, or nothing (the JSON document is
// written by the caller); `quiet` leaves out the first poll's line.
struct WatchOutput {
  bool text = true;
  bool quiet = false;
};

// One poll: what it saw, and whether that was a change.
util::Result<WatchResult> watchCheck(apiclient::Client& client, const std::string& handle, const std::string& statePath,
                                     watchState& state, const WatchOutput& output) {
  auto served = client.GetKeyset(handle);
  if (!served) return util::fail(served.error());
  // Changes are judged by this hash alone. A different sequence number over an identical payload
  // is not reported as a change.
  const std::string hash = translog::HashPayload(served->Signed.Payload);

  WatchResult result;
  result.sequence = served->Sequence;
  result.hash = hash;
  // An empty hash means that no earlier poll is known. There is nothing to compare with, so this
  // poll only sets the baseline and does not count as a change.
  if (state.Hash.empty()) {
    result.change = WatchChange::first;
    if (output.text && !output.quiet) {
      writeOut(fmt::format("watching @{} from sequence {} ({}…)\n", handle, served->Sequence, hashPrefix(hash)));
    }
  } else {
    // Copied before the state is overwritten below, and filled in for an unchanged keyset too.
    result.previousSequence = state.Sequence;
    result.previousHash = state.Hash;
    if (state.Hash != hash) {
      result.change = WatchChange::changed;
      if (output.text) {
        writeOut(fmt::format("⚠ keyset for @{} CHANGED: sequence {} → {} ({}… → {}…)\n", handle, state.Sequence,
                             served->Sequence, hashPrefix(state.Hash), hashPrefix(hash)));
      }
    }
  }
  // A pipe or a log file must see each line as it happens; a failed write
  // is the caller's to end on.
  (void)flushOut();

  // Updated only after the message above has used the old values. A change from hash A to B is
  // thus reported once, as the next poll compares B with B. A failed fetch returns earlier and
  // keeps A, so a change during an outage is reported by the first poll that succeeds.
  state.Sequence = served->Sequence;
  state.Hash = hash;
  // The state held in memory stays authoritative, so write failures are not fatal.
  if (platform::mkdirAll(platform::dirName(statePath), 0700)) {
    (void)platform::writeFileAtomic(statePath, encodeWatchState(state), 0600);
  }
  return result;
}

}  // namespace

util::Result<Exit> cmdWatch(const Args& args) {
  FlagSet flags("watch");
  const util::Duration* interval = flags.Duration("interval", std::chrono::seconds(60), "poll interval");
  const bool* once = flags.Bool("once", false, "check once and exit (exit code 3 when changed) — for cron");
  const std::string* server = flags.String("server", "", kServerFlagHelp);
  const bool* json =
      flags.Bool("json", false, "with --once: print one JSON document instead of the line (see the manual)");
  const Switch quiet = Switch(flags, "quiet", "q", "print nothing unless the keyset changed");
  const Switch verbose = verboseSwitch(flags);
  auto positional = parseFlags(flags, args, {"once", "json", "quiet", "q", "verbose", "v"});
  if (!positional) return util::fail(positional.error());
  if (positional->size() != 1) return util::fail("usage: vellum watch HANDLE [--interval DUR] [--once]");
  const std::string handle = handleArg((*positional)[0]);
  // The handle becomes part of a file name.
  if (!keyset::ValidHandle(handle)) return util::fail("invalid handle " + util::quote(handle));
  // A poller would write one document after another; one check writes one.
  if (*json && !*once) return util::fail("--json needs --once");
  logRequestsIf(verbose.on());

  auto client = readingClient(*server);
  if (!client) return util::fail(client.error());
  auto statePath = watchStatePath(handle);
  if (!statePath) return util::fail(statePath.error());

  watchState state;
  // A missing or unreadable file is no error: the state stays as constructed. When it can be read,
  // a change that happened between two runs is noticed, which is what makes --once useful from
  // cron.
  if (auto text = platform::readFile(*statePath, platform::kMaxStateFileBytes)) state = decodeWatchState(*text);

  const WatchOutput output{!*json, quiet.on()};
  if (*once) {
    auto result = watchCheck(*client, handle, *statePath, state, output);
    if (!result) return util::fail(result.error());
    const bool changed = result->change == WatchChange::changed;
    // With --quiet the document is held back unless the keyset changed, just as the text line is.
    if (*json && (changed || !quiet.on())) writeOut(watchDocument(client->Base(), handle, *result));
    // A first check returns ok, so status 3 needs a hash stored by an earlier run.
    return changed ? Exit::changed : Exit::ok;
  }
  for (;;) {
    auto result = watchCheck(*client, handle, *statePath, state, output);
    // Unlike --once, the loop outlives a failed poll: it reports the error and tries again after
    // the interval.
    if (!result) writeErr("watch: " + util::sanitizeForTerminal(result.error().text()) + "\n");
    // Nobody hears a watcher whose output goes nowhere.
    VELLUM_TRY(flushOut());
    // The pause starts when a poll has ended. With 60 seconds and a poll that takes 2, polls begin
    // 62 seconds apart.
    platform::sleepFor(*interval);
  }
}

}  // namespace cli
