// The read path in-process: a fake directory that serves what each case
// says, a fake memory, and a fixed time. Keys come from ssh-keygen; keysets
// are signed with keyset::Sign and checkpoints with sshsig::Sign, and every
// case asserts the whole panel, the verdict, the requests made and what was
// remembered.

#include "verify/verify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "akc/akc.h"
#include "platform/files.h"
#include "platform/process.h"
#include "sshsig/sshsig.h"
#include "support/temp_dir.h"
#include "translog/translog.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;

const std::string kServer = "https://keys.example.org";
// Cases hand over pins already parsed, so this path and the one below matter only as words in the
// expected messages.
const std::string kServiceKeys = "/etc/vellum/service-keys";
const std::string kPinnedPath = "pins.txt";

// Throws instead of using a gtest assertion, because those that stop a test need a function
// returning void. kNow calls this during start-up, where a bad constant would end the program
// before the first test.
util::Time at(const std::string& text) {
  auto t = util::parseRFC3339(text);
  if (!t) throw std::runtime_error("bad time " + text);
  return *t;
}

// Lies inside the validity window that World sets and shortly after its checkpoint's time, so a
// case that leaves the clock alone meets no expiry.
const util::Time kNow = at("2026-03-07T09:05:30Z");

// One key pair in the three forms the tests need: the public line as it is put into keysets and
// answers, the fingerprint as messages print it, and the signer. The unique_ptr makes it
// move-only, so others refer to it by pointer or reference.
struct Key {
  std::string line;
  std::string fingerprint;
  std::unique_ptr<sshkey::Signer> signer;
  sshkey::PublicKey pub() const { return signer->publicKey(); }
};

// Ed25519 keys made by ssh-keygen, once for the whole suite.
class Keys {
 public:
  Keys() : dir_(testutil::makeTempDir("vellum-verify-")) {
    // The order of the names is a contract with the accessors below, which go by index: service()
    // is keys_[2], the third name. References are handed out only after this loop, so the vector
    // no longer grows and moves its elements.
    for (const char* name : {"identity", "rotated", "service", "other-service"}) keys_.push_back(make(name));
  }
  ~Keys() { std::filesystem::remove_all(dir_); }
  Key& identity() { return keys_[0]; }
  Key& rotated() { return keys_[1]; }
  Key& service() { return keys_[2]; }
  Key& otherService() { return keys_[3]; }

 private:
  // Runs ssh-keygen, then reads back the two files it writes: the private key at path and the
  // public line at path.pub. A failure throws, since no case can go on without its keys.
  Key make(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    platform::ProcessSpec keygen;
    keygen.program = "ssh-keygen";
    keygen.args = {"-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path};
    if (auto ran = platform::runProcess(keygen); !ran) throw std::runtime_error("ssh-keygen: " + ran.error().text());
    Key k;
    // ssh-keygen ends the line with a newline, which must go before the line is placed in a keyset
    // or a checkpoint answer.
    k.line = std::string(util::trimSpace(*platform::readFile(path + ".pub")));
    auto signer = sshkey::parsePrivateKey(*platform::readFile(path));
    if (!signer) throw std::runtime_error(signer.error().text());
    k.signer = std::move(*signer);
    // Taken from the signer just moved into k, so the fingerprint and the signing key cannot
    // belong to different pairs.
    k.fingerprint = k.signer->publicKey().fingerprint();
    return k;
  }
  std::string dir_;
  std::vector<Key> keys_;
};

// Created on the first call, so ssh-keygen runs once for each key. The object is never deleted,
// which keeps the Key pointers in a World valid for as long as the process runs.
Keys& keys() {
  static Keys* k = new Keys();
  return *k;
}

// Serves what the case set, and counts what was asked.
class FakeDirectory final : public verify::Directory {
 public:
  const std::string& Server() const override { return server; }
  util::Result<apiclient::KeysetResp> GetKeyset(const std::string& handle) override {
    // Noted before answering, so a request that fails still counts: the case whose log cannot be
    // fetched expects "log alice" among the requests.
    asked.push_back("keyset " + handle);
    return keyset;
  }
  util::Result<apiclient::Profile> GetProfile(const std::string& handle) override {
    // No case expects a profile request, so one made by the read path would show up as a
    // difference in the list.
    asked.push_back("profile " + handle);
    return util::fail("no profile here");
  }
  util::Result<translog::Log> GetUserLog(const std::string& handle) override {
    asked.push_back("log " + handle);
    return log;
  }
  util::Result<apiclient::CheckpointResp> GetCheckpoint() override {
    asked.push_back("checkpoint");
    return checkpoint;
  }

  std::string server = kServer;
  // The keyset and the checkpoint start as failures, so a world that was never served cannot pass
  // by accident. The log starts as an empty success.
  util::Result<apiclient::KeysetResp> keyset = util::fail("unset");
  util::Result<std::vector<translog::Entry>> log = std::vector<translog::Entry>{};
  util::Result<apiclient::CheckpointResp> checkpoint = util::fail("unset");
  std::vector<std::string> asked;
};

class FakeMemory final : public verify::Memory {
 public:
  util::Result<trust::ServiceRecord> Load() override {
    // Counted even when the load fails; the table allows at most one load per run, so that a run
    // judges by one picture of the past.
    ++loads;
    if (loadError) return util::fail(*loadError);
    return record;
  }
  util::Status Record(const trust::Observation& seen) override {
    // Kept before the failure is returned, so recorded counts attempts. Whether the attempt
    // succeeded is seen in the outcome's remembered flag.
    recorded.push_back(seen);
    if (recordError) return util::fail(*recordError);
    return {};
  }
  trust::ServiceRecord record;
  std::optional<std::string> loadError, recordError;
  int loads = 0;
  std::vector<trust::Observation> recorded;
};

// One case's world: alice's keyset at sequence 3 and its log of three
// entries, a checkpoint at sequence 3, signed by the service key.
struct World {
  keyset::Keyset ks;
  // The signers are pointers so that a case can swap a key before serve. The delivered
  // serviceKeyLine is separate from checkpointSigner, which lets a case deliver one key and sign
  // with another.
  Key* signer = &keys().identity();
  std::vector<translog::Entry> entries;
  translog::Checkpoint checkpoint;
  Key* checkpointSigner = &keys().service();
  std::string serviceKeyLine = keys().service().line;
  verify::Request request;
  FakeDirectory directory;
  FakeMemory memory;

  // Sets up a world that verifies without changes, so each case alters only what it is about. The
  // memory knows the server but no user, which makes a plain run a first use.
  World() {
    ks.Format = std::string(keyset::kFormat);
    ks.Handle = "alice";
    ks.Sequence = 3;
    ks.IssuedAt = at("2026-03-07T08:00:00Z");
    ks.ValidUntil = at("2026-03-14T08:00:00Z");
    ks.IdentityKey = keys().identity().line;
    request.handle = "alice";
    request.now = kNow;
    request.serviceKeysPath = kServiceKeys;
    memory.record.Server = kServer;
    checkpoint.Origin = "keys.example.org";
    checkpoint.Seq = 3;
    checkpoint.Hash = std::string(64, 'c');
    checkpoint.Time = at("2026-03-07T09:00:00Z");
  }

  // The served answers, from the world as the case left it: log entries
  // are made for the served payload unless the case set its own.
  void serve(bool makeLog) {
    // Signing comes first because the log's newest entry must name the hash of the signed payload.
    // Changes made to ks before this call are covered by the signature; changes made to the
    // answers afterwards are not.
    auto s = keyset::Sign(ks, *signer->signer);
    if (!s) throw std::runtime_error("keyset::Sign: " + s.error().text());
    directory.keyset = apiclient::KeysetResp{*s, ks.Sequence};
    if (makeLog) entries = logFor(translog::HashPayload(s->Payload));
    // This is a copy, so a case that edits entries later must assign them to directory.log again.
    directory.log = entries;
    // The signature covers these exact bytes, so the same string is both signed and served.
    const std::string body = checkpoint.Marshal();
    auto sig = sshsig::Sign(*checkpointSigner->signer, body, translog::kCheckpointNamespace);
    if (!sig) throw std::runtime_error("sshsig::Sign: " + sig.error().text());
    directory.checkpoint = apiclient::CheckpointResp{body, *sig, serviceKeyLine};
  }

  // Newest first, every hash right.
  std::vector<translog::Entry> logFor(const std::string& headHash) const {
    std::vector<translog::Entry> out;
    // The counter is unsigned, so the bound must be 1: after entry 1 it drops to 0 and the loop
    // ends, while a test against 0 would never fail.
    for (std::uint64_t seq = 3; seq >= 1; --seq) {
      translog::Entry e;
      e.Seq = seq;
      e.Handle = "alice";
      // Only the newest entry refers to the served keyset. The older ones get a digit repeated 64
      // times, so entry 2 has 64 twos.
      e.KeysetHash = seq == 3 ? headHash : std::string(64, static_cast<char>('0' + seq));
      e.PrevHash = std::string(64, 'f');
      e.Time = at("2026-03-07T08:00:00Z");
      // Must come after the other fields are set, since it is computed from the entry. Changing
      // Handle later makes it stale, which one case relies on.
      e.EntryHash = e.ComputeHash();
      out.push_back(e);
    }
    return out;
  }

  // Usable only after serve, and only while the directory's keyset is a success, because it
  // dereferences that result.
  std::string payloadHash() const { return translog::HashPayload(directory.keyset->Signed.Payload); }
};

trust::UserRecord seenAlice(std::uint64_t seq, const std::string& hash, const std::string& identity) {
  // The two times are when alice was first seen and when she was last verified. Identity messages
  // quote the first; rollback and equivocation messages quote the second.
  return {seq, hash, identity, at("2026-02-01T10:00:00Z"), at("2026-03-01T10:00:00Z")};
}

// The map's key is a user's handle for identity pins, but the server's URL when the result is used
// for service keys.
akc::PinMap pinsFor(const std::string& handle, const Key& key) { return akc::PinMap{{handle, {key.pub()}}}; }

// Expected panel lines: a text ending in "*" matches by prefix.
struct Line {
  bool ok;
  std::string text;
};
Line P(std::string t) { return {true, std::move(t)}; }
Line F(std::string t) { return {false, std::move(t)}; }

std::string sigLine(const Key& k, bool pinned) {
  // A pin changes only the words in parentheses; the line passes either way.
  return fmt::format("keyset signature valid: identity {} ({})", k.fingerprint,
                     pinned ? "matches pinned key" : "TOFU — pin with --pinned for real trust");
}
// These three texts follow from World's defaults: sequence 3 and its end of validity, the three
// entries of logFor, and the checkpoint's sequence 3. Changing a default there means changing them
// here.
const std::string kValidity = "keyset sequence 3, valid until 2026-03-14 08:00 UTC";
const std::string kRecorded = "recorded in transparency log (entry 3, 3 total changes)";
const std::string kCheckpointOK = "log checkpoint signed by service (seq 3)";

struct Case {
  std::string name;
  // Runs before serve, so its changes to the keyset or the checkpoint are signed and the answers
  // stay consistent.
  std::function<void(World&)> arrange;  // before the answers are made
  // Runs after serve, so it can break or replace an answer without a new signature, or use the
  // payload hash, which does not exist earlier.
  std::function<void(World&)> tamper;   // after
  // A function of the world, because some lines hold a payload hash that is known only once the
  // keyset is signed.
  std::function<std::vector<Line>(World&)> panel;
  verify::Verdict verdict;
  // Compared only when the verdict is refused; the other cases leave it empty.
  std::string error;               // the refusal's text ("*" suffix: prefix)
  std::vector<std::string> asked;  // requests, in order
  bool remembered;
};

// The star counts only at the end of the expected text. "log entry*" would accept "log entry 2",
// and "*" alone accepts anything, because its prefix is empty.
bool matches(const std::string& want, const std::string& got) {
  if (!want.empty() && want.back() == '*') return got.starts_with(want.substr(0, want.size() - 1));
  return want == got;
}

// The three lists show how far a run got: to the end, stopped after the keyset, or stopped after
// the log. The order is compared too.
const std::vector<std::string> kAll = {"keyset alice", "log alice", "checkpoint"};
const std::vector<std::string> kNoLog = {"keyset alice"};
const std::vector<std::string> kNoCheckpoint = {"keyset alice", "log alice"};

// The cases fall into three groups. A refusal ends the run and gives out no keyset; a failed line
// still gives out the keyset but is not remembered; a verified run is remembered.
std::vector<Case> cases() {
  using V = verify::Verdict;
  const auto none = [](World&) {};
  const auto normal = [](World&) {
    return std::vector<Line>{P(sigLine(keys().identity(), false)), P(kValidity), P(kRecorded), P(kCheckpointOK)};
  };
  // The panel when the checkpoint is skipped: its line is left out altogether, and the run still
  // verifies.
  const auto headOnly = [](World&) {
    return std::vector<Line>{P(sigLine(keys().identity(), false)), P(kValidity), P(kRecorded)};
  };
  return {
      {"first use, every line passes", none, none, normal, V::verified, "", kAll, true},
      {"the same keyset again",
       [](World& w) { w.memory.record.Users["alice"] = seenAlice(3, "", keys().identity().fingerprint); },
       [](World& w) { w.memory.record.Users["alice"].PayloadHash = w.payloadHash(); }, normal, V::verified, "", kAll,
       true},
      {"pinned identity key",
       [](World& w) {
         w.request.pinnedPath = kPinnedPath;
         w.request.pinned = pinsFor("alice", keys().identity());
       },
       none,
       [](World&) {
         return std::vector<Line>{P(sigLine(keys().identity(), true)), P(kValidity), P(kRecorded), P(kCheckpointOK)};
       },
       V::verified, "", kAll, true},
      {"signed by a key that is not pinned",
       [](World& w) {
         w.request.pinnedPath = kPinnedPath;
         // The pin is for the right handle but names another key than the one that signs, so the
         // run ends at the signature line.
         w.request.pinned = pinsFor("alice", keys().rotated());
       },
       none, [](World&) { return std::vector<Line>{F("keyset signature INVALID: *")}; }, V::refused, "*", kNoLog,
       false},
      {"handle missing from the pinned file",
       [](World& w) {
         w.request.pinnedPath = kPinnedPath;
         // The pins load but have no entry for alice. Having pins at all rules out trust on first
         // use, so the run is refused before a panel line is written.
         w.request.pinned = pinsFor("bob", keys().identity());
       },
       none, [](World&) { return std::vector<Line>{}; }, V::refused, "no pinned identity key for \"alice\" in pins.txt",
       kNoLog, false},
      {"pinned file that does not load",
       [](World& w) {
         w.request.pinnedPath = kPinnedPath;
         // The load failure travels inside the request, and the run returns its text unchanged.
         // The keyset has been asked for by then.
         w.request.pinned = util::fail("akc: pinned keys line 2: expected '<handle> <key>'");
       },
       none, [](World&) { return std::vector<Line>{}; }, V::refused,
       "akc: pinned keys line 2: expected '<handle> <key>'", kNoLog, false},
      {"keyset of another handle", [](World& w) { w.ks.Handle = "bob"; }, none,
       [](World&) {
         // The keyset is correctly signed, but for bob. The signed handle must equal the requested
         // one, or one user's valid keyset could be served for another.
         return std::vector<Line>{
             F("keyset signature INVALID: keyset is signed for handle \"bob\", not for \"alice\"")};
       },
       V::refused, "keyset is signed for handle \"bob\", not for \"alice\"", kNoLog, false},
      {"expired keyset", [](World& w) { w.request.now = at("2026-03-15T00:00:00Z"); }, none,
       [](World&) { return std::vector<Line>{F("keyset signature INVALID: *")}; }, V::refused, "*", kNoLog, false},
      {"rollback below the remembered sequence",
       [](World& w) {
         // Sequence 3 is served where 5 was verified before. The remembered identity is the served
         // one, so the identity check has nothing to report.
         w.memory.record.Users["alice"] = seenAlice(5, std::string(64, 'a'), keys().identity().fingerprint);
       },
       none,
       [](World&) {
         // The signature and validity lines come first and pass; the comparison with memory comes
         // after them and ends the run before the log is requested.
         return std::vector<Line>{
             P(sigLine(keys().identity(), false)), P(kValidity),
             F("keyset ROLLBACK: sequence 3 is older than sequence 5, verified 2026-03-01 10:00 UTC")};
       },
       V::refused, "keyset ROLLBACK: sequence 3 is older than sequence 5, verified 2026-03-01 10:00 UTC", kNoLog,
       false},
      {"equivocation: one sequence, another payload",
       [](World& w) {
         // The sequence equals the served one and only the hash differs. With the right hash, as
         // in the case of the same keyset again, the run verifies.
         w.memory.record.Users["alice"] = seenAlice(3, std::string(64, 'a'), keys().identity().fingerprint);
       },
       none,
       [](World& w) {
         // The message shows the first 16 characters of each hash, so the expected text has to cut
         // the served hash the same way.
         return std::vector<Line>{
             P(sigLine(keys().identity(), false)), P(kValidity),
             F(fmt::format("keyset EQUIVOCATION: sequence 3 was verified 2026-03-01 10:00 UTC with payload hash "
                           "aaaaaaaaaaaaaaaa…, now served with {}…",
                           w.payloadHash().substr(0, 16)))};
       },
       V::refused, "keyset EQUIVOCATION: *", kNoLog, false},
      {"identity changed under trust on first use",
       [](World& w) {
         // The remembered sequence 2 is below the served 3, so this is an ordinary update and
         // neither rollback nor equivocation applies. Only the fingerprint differs.
         w.memory.record.Users["alice"] = seenAlice(2, std::string(64, 'a'), keys().rotated().fingerprint);
       },
       none,
       [](World&) {
         // The panel line carries the advice, while the refusal's own error is the shorter
         // sentence expected below.
         return std::vector<Line>{
             P(sigLine(keys().identity(), false)), P(kValidity),
             F(fmt::format("identity key CHANGED: {}, not {} (first seen 2026-02-01 10:00 UTC) — check the new key "
                           "with @alice out of band, then pin it with --pinned, or accept it once: vellum verify "
                           "alice --accept-new-identity",
                           keys().identity().fingerprint, keys().rotated().fingerprint))};
       },
       V::refused, "identity key CHANGED: refusing the keyset of @alice", kNoLog, false},
      {"identity changed and accepted once",
       [](World& w) {
         w.memory.record.Users["alice"] = seenAlice(2, std::string(64, 'a'), keys().rotated().fingerprint);
         // The memory is the same as in the case before. The flag turns the failed line into a
         // passing one that names the old key, and the run goes on to the log and the checkpoint.
         w.request.acceptNewIdentity = true;
       },
       none,
       [](World&) {
         return std::vector<Line>{
             P(sigLine(keys().identity(), false)), P(kValidity),
             P(fmt::format("identity key changed from {} (first seen 2026-02-01 10:00 UTC) — accepted with "
                           "--accept-new-identity",
                           keys().rotated().fingerprint)),
             P(kRecorded), P(kCheckpointOK)};
       },
       V::verified, "", kAll, true},
      {"identity changed under a pin: the pin decides",
       [](World& w) {
         // The remembered identity differs again and the flag is not set, but the pin matches the
         // signing key. The memory of the identity is then not consulted for the panel: no line
         // mentions a change.
         w.memory.record.Users["alice"] = seenAlice(2, std::string(64, 'a'), keys().rotated().fingerprint);
         w.request.pinnedPath = kPinnedPath;
         w.request.pinned = pinsFor("alice", keys().identity());
       },
       none,
       [](World&) {
         return std::vector<Line>{P(sigLine(keys().identity(), true)), P(kValidity), P(kRecorded), P(kCheckpointOK)};
       },
       V::verified, "", kAll, true},
      {"no log entries", none, [](World& w) { w.directory.log = std::vector<translog::Entry>{}; },
       [](World&) {
         return std::vector<Line>{P(sigLine(keys().identity(), false)), P(kValidity),
                                  F("no transparency log entries found")};
       },
       V::failedLines, "", kNoCheckpoint, false},
      {"log that cannot be fetched", none, [](World& w) { w.directory.log = util::fail("server: down (HTTP 503)"); },
       [](World&) {
         // A log that cannot be fetched reads the same as an empty one, and the server's error
         // text does not appear in the panel.
         return std::vector<Line>{P(sigLine(keys().identity(), false)), P(kValidity),
                                  F("no transparency log entries found")};
       },
       V::failedLines, "", kNoCheckpoint, false},
      {"an entry fails its hash", none,
       [](World& w) {
         // Entries are newest first, so index 1 is entry 2. Its stored hash is left as it was and
         // no longer fits the changed handle.
         w.entries[1].Handle = "mallory";
         w.directory.log = w.entries;
       },
       [](World&) {
         // A wrong hash ends the log check at once: there is no line for the newest entry, and the
         // checkpoint is not requested.
         return std::vector<Line>{P(sigLine(keys().identity(), false)), P(kValidity),
                                  F("log entry 2 fails hash check")};
       },
       V::failedLines, "", kNoCheckpoint, false},
      {"an entry of another handle", none,
       [](World& w) {
         w.entries[1].Handle = "bob";
         // With the hash computed anew the entry is consistent, which leaves the handle as its one
         // fault. Unlike a wrong hash, this lets the later checks go on.
         w.entries[1].EntryHash = w.entries[1].ComputeHash();
         w.directory.log = w.entries;
       },
       [](World&) {
         return std::vector<Line>{P(sigLine(keys().identity(), false)), P(kValidity),
                                  F("log entry 2 is for handle \"bob\", not \"alice\""), P(kRecorded),
                                  P(kCheckpointOK)};
       },
       V::failedLines, "", kAll, false},
      {"entries out of order", none,
       [](World& w) {
         // Turns 3, 2, 1 into 3, 1, 2, so entry 2 follows entry 1. The newest entry stays in front
         // and each hash still fits, so the lines about the log head and the checkpoint pass.
         std::swap(w.entries[1], w.entries[2]);
         w.directory.log = w.entries;
       },
       [](World&) {
         return std::vector<Line>{P(sigLine(keys().identity(), false)), P(kValidity),
                                  F("log entries out of order: entry 2 follows entry 1 (newest first, each once)"),
                                  P(kRecorded), P(kCheckpointOK)};
       },
       V::failedLines, "", kAll, false},
      {"head does not match: the checkpoint is still checked", none,
       [](World& w) {
         // Builds the log anew instead of editing the head, so that its hashes are right and only
         // the payload it names differs from the served one.
         w.entries = w.logFor(std::string(64, 'e'));
         w.directory.log = w.entries;
       },
       [](World&) {
         return std::vector<Line>{P(sigLine(keys().identity(), false)), P(kValidity),
                                  F("log head does not match the served keyset (split view?)"), P(kCheckpointOK)};
       },
       V::failedLines, "", kAll, false},
      {"checkpoint unreachable, no pin: skipped", none,
       [](World& w) { w.directory.checkpoint = util::fail("server: down (HTTP 503)"); }, headOnly, V::verified, "",
       kAll, true},
      {"checkpoint key that does not parse, no pin: skipped", none,
       [](World& w) { w.directory.checkpoint->ServiceKey = "not a key"; }, headOnly, V::verified, "", kAll, true},
      {"checkpoint unreachable while a key is pinned",
       [](World& w) { w.request.serviceKeys = pinsFor(kServer, keys().service()); },
       [](World& w) { w.directory.checkpoint = util::fail("server: down (HTTP 503)"); },
       [](World&) {
         // The same failure was skipped without a word when no key was pinned. With a pin, a
         // missing checkpoint becomes a failed line, since the user has asked for that key to be
         // checked.
         return std::vector<Line>{
             P(sigLine(keys().identity(), false)), P(kValidity), P(kRecorded),
             F("log checkpoint could not be fetched: server: down (HTTP 503) — a checkpoint key is pinned for "
               "https://keys.example.org in /etc/vellum/service-keys")};
       },
       V::failedLines, "", kAll, false},
      {"checkpoint key that does not parse while a key is pinned",
       [](World& w) { w.request.serviceKeys = pinsFor(kServer, keys().service()); },
       [](World& w) { w.directory.checkpoint->ServiceKey = "not a key"; },
       [](World&) {
         // Here too the pin makes the difference: without one, an unreadable service key leaves
         // the checkpoint out of the panel.
         return std::vector<Line>{P(sigLine(keys().identity(), false)), P(kValidity), P(kRecorded),
                                  F("log checkpoint's service key does not parse: *")};
       },
       V::failedLines, "", kAll, false},
      {"checkpoint signed by another key than the one delivered", none,
       [](World& w) { w.directory.checkpoint->ServiceKey = keys().otherService().line; },
       [](World&) {
         // The signature is checked against the delivered key. When that fails, the line saying
         // that the service signed it is absent.
         return std::vector<Line>{P(sigLine(keys().identity(), false)), P(kValidity), P(kRecorded),
                                  F("checkpoint signature invalid: *")};
       },
       V::failedLines, "", kAll, false},
      {"checkpoint older than the user's head", [](World& w) { w.checkpoint.Seq = 2; }, none,
       [](World&) {
         // The signature over sequence 2 is good, so that line passes. The comparison with the
         // newest entry, 3, is a separate line and fails.
         return std::vector<Line>{P(sigLine(keys().identity(), false)), P(kValidity), P(kRecorded),
                                  P("log checkpoint signed by service (seq 2)"),
                                  F("log checkpoint (seq 2) is older than the user's newest entry (3)")};
       },
       V::failedLines, "", kAll, false},
      {"checkpoint key pinned and served", [](World& w) { w.request.serviceKeys = pinsFor(kServer, keys().service()); },
       none, normal, V::verified, "", kAll, true},
      {"checkpoint key other than the pinned one",
       [](World& w) {
         w.request.serviceKeys = pinsFor(kServer, keys().service());
         // The signer and the delivered key change together, so the signature holds and only the
         // comparison with the pin can fail.
         w.checkpointSigner = &keys().otherService();
         w.serviceKeyLine = keys().otherService().line;
       },
       none,
       [](World&) {
         return std::vector<Line>{
             P(sigLine(keys().identity(), false)), P(kValidity), P(kRecorded), P(kCheckpointOK),
             F(fmt::format("checkpoint key {} is not the one pinned for https://keys.example.org in "
                           "/etc/vellum/service-keys",
                           keys().otherService().fingerprint))};
       },
       V::failedLines, "", kAll, false},
      {"checkpoint key changed since first seen",
       [](World& w) {
         // No key is pinned in this case, so the key seen earlier is what the served one is
         // compared with.
         w.memory.record.CheckpointKey = keys().otherService().fingerprint;
         w.memory.record.CheckpointKeySince = at("2026-01-02T03:04:00Z");
       },
       none,
       [](World&) {
         return std::vector<Line>{
             P(sigLine(keys().identity(), false)), P(kValidity), P(kRecorded), P(kCheckpointOK),
             F(fmt::format("checkpoint key CHANGED: {}, not {} (first seen 2026-01-02 03:04 UTC) — if the service "
                           "announced a new key, pin it for https://keys.example.org in /etc/vellum/service-keys",
                           keys().service().fingerprint, keys().otherService().fingerprint))};
       },
       V::failedLines, "", kAll, false},
      {"a pinned key wins over the key seen before",
       [](World& w) {
         // The memory holds the other key, as in the case before, but the served key matches the
         // pin, and the pin settles it without a line about a change.
         w.memory.record.CheckpointKey = keys().otherService().fingerprint;
         w.request.serviceKeys = pinsFor(kServer, keys().service());
       },
       none, normal, V::verified, "", kAll, true},
      {"checkpoint rolled back",
       [](World& w) {
         // The remembered key is the served one, which keeps the key comparison quiet and leaves
         // the sequence, 3 against 10, as the one difference.
         w.memory.record.CheckpointKey = keys().service().fingerprint;
         w.memory.record.CheckpointSeq = 10;
       },
       none,
       [](World&) {
         return std::vector<Line>{P(sigLine(keys().identity(), false)), P(kValidity), P(kRecorded), P(kCheckpointOK),
                                  F("log ROLLBACK: checkpoint seq 3 is older than seq 10, seen before")};
       },
       V::failedLines, "", kAll, false},
      {"memory that cannot be read", [](World& w) { w.memory.loadError = "trust store /x/t.json is damaged: …"; }, none,
       [](World&) { return std::vector<Line>{}; }, V::refused, "trust store /x/t.json is damaged: …", kNoLog, false},
      {"checkpoint keys file that does not load",
       [](World& w) { w.request.serviceKeys = util::fail("service keys /x line 1: expected '<server URL> <key>'"); },
       none, [](World&) { return std::vector<Line>{}; }, V::refused,
       "service keys /x line 1: expected '<server URL> <key>'", kNoLog, false},
  };
}

TEST(VerifyRun, EveryFindingAndVerdict) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    World w;
    c.arrange(w);
    // The order matters: arrange must come before the signing, and tamper after it, when the
    // answers exist.
    w.serve(true);
    c.tamper(w);
    const verify::Outcome out = verify::Run(w.directory, w.memory, w.request);

    // Built after serve and tamper, because some panels quote the hash of the signed payload.
    const std::vector<Line> want = c.panel(w);
    std::string got;
    for (const auto& f : out.findings) got += (f.ok ? "✓ " : "✗ ") + f.text + "\n";
    // Stops the test when the counts differ, since the loop below indexes the findings by the
    // expected lines. The whole panel is printed with the failure.
    ASSERT_EQ(out.findings.size(), want.size()) << got;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(out.findings[i].ok, want[i].ok) << got;
      EXPECT_TRUE(matches(want[i].text, out.findings[i].text)) << "want " << want[i].text << "\ngot\n" << got;
    }
    EXPECT_EQ(out.verdict, c.verdict) << got;
    // A refusal can come with an empty panel, as when the pinned file does not load, so anyFailed
    // is not tied to that verdict here.
    if (c.verdict != verify::Verdict::refused) {
      EXPECT_EQ(out.anyFailed(), c.verdict == verify::Verdict::failedLines);
    }
    if (c.verdict == verify::Verdict::refused) {
      ASSERT_TRUE(out.error.has_value());
      EXPECT_TRUE(matches(c.error, out.error->text())) << out.error->text();
      EXPECT_FALSE(out.keyset.has_value());
    } else {
      // A run with failed lines also returns its keyset, so a caller must look at the verdict and
      // not only at whether a keyset is there.
      ASSERT_TRUE(out.keyset.has_value());
      EXPECT_EQ(out.keyset->Sequence, w.ks.Sequence);
      // The envelope must hold the payload as it was served, so that a caller gets the bytes that
      // were signed.
      EXPECT_EQ(out.envelope.Payload, w.directory.keyset->Signed.Payload);
      EXPECT_EQ(out.payloadHash, w.payloadHash());
    }
    EXPECT_EQ(w.directory.asked, c.asked);
    EXPECT_EQ(out.remembered, c.remembered);
    // Remembered once, at the end, and only without a failed line.
    EXPECT_EQ(w.memory.recorded.size(), c.remembered ? 1u : 0u);
    // An upper bound, not an exact count: the table does not say whether a run that is refused
    // early has loaded the memory.
    EXPECT_LE(w.memory.loads, 1);
  }
}

TEST(VerifyRun, RemembersWhatItVerifiedAndWarnsWhenItCannot) {
  World w;
  w.serve(true);
  verify::Outcome out = verify::Run(w.directory, w.memory, w.request);
  // Has to stop the test on failure, because the next line takes a reference to the first element.
  ASSERT_EQ(w.memory.recorded.size(), 1u);
  const trust::Observation& seen = w.memory.recorded[0];
  EXPECT_EQ(seen.Handle, "alice");
  EXPECT_EQ(seen.Sequence, 3u);
  EXPECT_EQ(seen.PayloadHash, w.payloadHash());
  EXPECT_EQ(seen.Identity, keys().identity().fingerprint);
  EXPECT_EQ(seen.CheckpointKey, keys().service().fingerprint);
  EXPECT_EQ(seen.CheckpointSeq, 3u);
  EXPECT_TRUE(seen.At.sameInstant(at("2026-03-07T09:05:30Z")));
  EXPECT_TRUE(out.warnings.empty());

  // Without a checkpoint, nothing is said of the checkpoint key.
  World skipped;
  skipped.serve(true);
  // Replaced after serve, so the keyset and the log stay valid and the run still verifies and is
  // recorded.
  skipped.directory.checkpoint = util::fail("down");
  (void)verify::Run(skipped.directory, skipped.memory, skipped.request);
  ASSERT_EQ(skipped.memory.recorded.size(), 1u);
  EXPECT_FALSE(skipped.memory.recorded[0].CheckpointKey.has_value());

  // The verification stands when the memory cannot take it.
  World full;
  full.serve(true);
  // Only the writing fails; the load before it succeeds. The text must come back as the end of the
  // one expected warning.
  full.memory.recordError = "lock trust/x.json.lock: held by another process";
  out = verify::Run(full.directory, full.memory, full.request);
  EXPECT_EQ(out.verdict, verify::Verdict::verified);
  EXPECT_FALSE(out.remembered);
  EXPECT_EQ(out.warnings, std::vector<std::string>{
                              "the trust store was not updated: lock trust/x.json.lock: held by another process"});
}

TEST(VerifyRun, BeforeLogSeesEveryReturnedKeysetAndNoRefusedOne) {
  for (const bool refusedCase : {false, true}) {
    World w;
    // A remembered sequence of 9 makes the served 3 a rollback, which is refused after the
    // signature has passed. The callback must stay silent even then.
    if (refusedCase) w.memory.record.Users["alice"] = seenAlice(9, std::string(64, 'a'), keys().identity().fingerprint);
    w.serve(true);
    int calls = 0;
    // Captures the world and the counter by reference; both outlive the call to Run. The requests
    // seen inside show when the callback came, not only that it did.
    w.request.beforeLog = [&](const keyset::Keyset& ks) {
      ++calls;
      EXPECT_EQ(ks.Handle, "alice");
      // Called before the log is asked for.
      EXPECT_EQ(w.directory.asked, kNoLog);
    };
    const verify::Outcome out = verify::Run(w.directory, w.memory, w.request);
    EXPECT_EQ(calls, refusedCase ? 0 : 1);
    EXPECT_EQ(out.keyset.has_value(), !refusedCase);
  }
}

// A large keyset's log is fetched on another thread while its keys are
// checked, once its signature, pins, window and handle have passed: the panel
// is the one a small keyset gets; a keyset refused before that point asks for
// nothing more, and one refused after it leaves its log unread.
TEST(VerifyRun, ALargeKeysetsLogIsFetchedOnceItsSignatureHolds) {
  struct LargeCase {
    std::string name;
    std::function<void(World&)> arrange;
    // Compared exactly, with no star for a prefix, so the full texts of the signature failures are
    // fixed here.
    std::vector<std::string> panel;  // texts, every line passing unless refused
    verify::Verdict verdict;
    std::vector<std::string> asked;
  };
  const std::string invalid = "keyset signature INVALID: ";
  const std::vector<LargeCase> cases = {
      {"verified",
       [](World&) {},
       {sigLine(keys().identity(), false), kValidity, kRecorded, kCheckpointOK},
       verify::Verdict::verified,
       kAll},
      {"signed by a key that is not pinned",
       [](World& w) {
         w.request.pinnedPath = kPinnedPath;
         w.request.pinned = pinsFor("alice", keys().rotated());
       },
       {invalid + "keyset: signed by unpinned identity key " + keys().identity().fingerprint},
       verify::Verdict::refused,
       kNoLog},
      {"expired",
       [](World& w) { w.request.now = at("2026-03-15T00:00:00Z"); },
       {invalid + "keyset: expired at 2026-03-14T08:00:00Z"},
       verify::Verdict::refused,
       kNoLog},
      {"keyset of another handle",
       [](World& w) { w.ks.Handle = "bob"; },
       {invalid + "keyset is signed for handle \"bob\", not for \"alice\""},
       verify::Verdict::refused,
       kNoLog},
      {"refused for a rollback",
       [](World& w) {
         // The log is already on its way when the rollback is found, so it appears among the
         // requests. A small keyset refused for the same reason asks for the keyset alone.
         w.memory.record.Users["alice"] = seenAlice(9, std::string(64, 'a'), keys().identity().fingerprint);
       },
       {sigLine(keys().identity(), false), kValidity,
        "keyset ROLLBACK: sequence 3 is older than sequence 9, verified 2026-03-01 10:00 UTC"},
       verify::Verdict::refused,
       kNoCheckpoint},
  };
  for (const LargeCase& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    keyset::Revocation old;
    old.Fingerprint = "SHA256:old";
    old.RevokedAt = at("2026-03-01T00:00:00Z");
    // The reason by itself has the threshold's length, so the payload around it must reach the
    // threshold. It has to be added before serve signs the keyset.
    old.Reason = std::string(keyset::kLargePayloadBytes, 'r');
    w.ks.Revoked.push_back(old);
    c.arrange(w);
    w.serve(true);
    // Guards the premise: with a payload below the threshold, the cases would no longer exercise
    // the large-keyset path.
    ASSERT_GE(w.directory.keyset->Signed.Payload.size(), keyset::kLargePayloadBytes);

    const verify::Outcome out = verify::Run(w.directory, w.memory, w.request);
    std::vector<std::string> texts;
    for (const auto& f : out.findings) texts.push_back(f.text);
    EXPECT_EQ(texts, c.panel);
    EXPECT_EQ(out.verdict, c.verdict);
    // In this table each refusal comes with a failed line, so the two can be equated here, unlike
    // in the table above.
    EXPECT_EQ(out.anyFailed(), c.verdict == verify::Verdict::refused);
    // Read as soon as Run returns, so a fetch started on another thread must have finished by
    // then.
    EXPECT_EQ(w.directory.asked, c.asked);
  }
}

// A real memory: the trust store's file remembers across runs, so that the
// second run refuses what the first made impossible.
TEST(VerifyRun, TheTrustStoreRemembersAcrossRuns) {
  const std::string dir = testutil::makeTempDir("vellum-verify-store-");
  {
    // The scope ends the first world and its memory, so the second run can learn of sequence 3
    // only from the directory on disk.
    World first;
    first.serve(true);
    verify::StoreMemory memory(trust::Store(dir, kServer + "/"));
    EXPECT_EQ(verify::Run(first.directory, memory, first.request).verdict, verify::Verdict::verified);
  }
  World older;
  // Signed by the same identity key as before, so the older sequence is the one thing that memory
  // can object to.
  older.ks.Sequence = 2;
  older.serve(true);
  // The same service, spelled without the trailing "/": one file.
  verify::StoreMemory memory(trust::Store(dir, kServer));
  const verify::Outcome out = verify::Run(older.directory, memory, older.request);
  EXPECT_EQ(out.verdict, verify::Verdict::refused);
  ASSERT_TRUE(out.error.has_value());
  // Only the start is compared; the message goes on with the time of the earlier verification.
  EXPECT_TRUE(out.error->text().starts_with("keyset ROLLBACK: sequence 2 is older than sequence 3"))
      << out.error->text();
  std::filesystem::remove_all(dir);
}

}  // namespace
