// verify, ls and watch: the built program against the local directory
// service, with keysets published by the real commands or crafted and stored
// through the service's test hooks.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apiclient/apiclient.h"
#include "e2e/crafted_keyset.h"
#include "e2e/harness.h"
#include "translog/translog.h"
#include "util/json_writer.h"
#include "util/time.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::crafted;

// One line of the key table (ASCII values only).
std::string row(const std::string& label, const std::string& type, const std::string& status,
                const std::string& fingerprint) {
  // The widths pad but never cut. "active (until 2099-05-06)" has 25 characters in a column of 10,
  // so the fingerprint on that line simply moves right.
  return fmt::format("{:<16} {:<12} {:<10} {}\n", label, type, status, fingerprint);
}

// The first panel line of a verify without --pinned, where the identity key is taken as served.
std::string tofuLine(const KeyPair& identity) {
  return "✓ keyset signature valid: identity " + identity.fingerprint + " (TOFU — pin with --pinned for real trust)\n";
}

// The same line when --pinned names a key for the handle and that key signed the keyset.
std::string pinnedLine(const KeyPair& identity) {
  return "✓ keyset signature valid: identity " + identity.fingerprint + " (matches pinned key)\n";
}

// Built from the keyset under test, so it has to be called after the test's last change to
// Sequence or ValidUntil.
std::string validityLine(const keyset::Keyset& ks) {
  return fmt::format("✓ keyset sequence {}, valid until {}\n", ks.Sequence, minuteUTC(ks.ValidUntil));
}

// Stands between the program and the service: forwards every GET, records
// what was asked (with the Authorization header, if any), and lets a test
// rewrite the answer for one path.
class Interposer {
 public:
  using Rewrite = std::function<HttpReply(const HttpReply& upstream)>;
  // One request as it arrived. An empty optional means no Authorization header at all, which
  // differs from a header with an empty value.
  struct Asked {
    std::string path;
    std::optional<std::string> authorization;
  };

  explicit Interposer(const DevServer& upstream) : upstream_(upstream) {
    // One handler takes the GET requests whatever their path. Other methods have no handler, so
    // only commands that read can go through here.
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { forward(req, res); });
    // Binding comes before the thread starts, so the port is known, and url() is valid, as soon as
    // the constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the interposer cannot listen");
    // listen_after_bind blocks until stop, hence the thread. The wait below it makes sure the
    // server is running before a test sends a request or the destructor calls stop.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // The handler and the thread hold `this`, so a copy would leave them pointing at the first
  // object.
  Interposer(const Interposer&) = delete;
  Interposer& operator=(const Interposer&) = delete;
  ~Interposer() {
    // stop has to come first: the thread returns from listening only then, and join would wait
    // forever.
    srv_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Later requests for `path` get rewrite(the service's answer); none clears.
  void rewrite(const std::string& path, Rewrite r) {
    // Requests are handled on the server's own threads, so the rules and the record are touched
    // only under mu_.
    std::lock_guard<std::mutex> lock(mu_);
    // An empty function is stored like any other; forward tests for it and then passes the
    // service's answer on unchanged.
    rewrites_[path] = std::move(r);
  }
  void clearRewrites() {
    std::lock_guard<std::mutex> lock(mu_);
    rewrites_.clear();
  }
  // What was asked since the last call.
  std::vector<Asked> take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Takes the list and leaves an empty one under a single lock, so no request falls between
    // reading and clearing. Tests also call it just to drop what came before.
    return std::exchange(asked_, {});
  }

  // A rewrite that ignores the service's answer. The status and the body are captured by value
  // because the function outlives this call.
  static Rewrite answer(int status, std::string body) {
    return [status, body = std::move(body)](const HttpReply&) { return HttpReply{status, body}; };
  }

 private:
  void forward(const httplib::Request& req, httplib::Response& res) {
    // The rule is copied out under the lock and used after it is released, so a slow upstream
    // request holds up neither other requests nor the test's own calls.
    Rewrite r;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Asked a{req.path, std::nullopt};
      if (req.has_header("Authorization")) a.authorization = req.get_header_value("Authorization");
      // Recorded before the answer is sent, so once the command has ended, each answered request
      // is in the list.
      asked_.push_back(a);
      // The whole path has to match: a rule for "/v1/users/alice" leaves "/v1/users/alice/keyset"
      // alone.
      if (auto it = rewrites_.find(req.path); it != rewrites_.end()) r = it->second;
    }
    // The request goes on without its Authorization header; the service sees an anonymous reader
    // whatever the program sent.
    HttpReply reply = upstream_.get(req.path);
    // The service is asked even when the rule throws its answer away.
    if (r) reply = r(reply);
    // Status 0 marks a request that got no answer and is no HTTP status, so it is passed on as
    // 502.
    res.status = reply.status == 0 ? 502 : reply.status;
    // Labelled as JSON whatever the body holds, so a case that answers with HTML tests the parsing
    // and not the content type.
    res.set_content(reply.body, "application/json");
  }

  // Only a reference, so the DevServer has to outlive this object.
  const DevServer& upstream_;
  int port_ = 0;
  httplib::Server srv_;
  std::thread thread_;
  // Guards rewrites_ and asked_.
  std::mutex mu_;
  std::map<std::string, Rewrite> rewrites_;
  std::vector<Asked> asked_;
};

// GoogleTest builds the fixture anew for each test, so each one starts with an empty log, an
// unconfigured home and its own directory for keys.
class ReadPath : public testing::Test {
 protected:
  // The test hooks are needed for setFault, and for storing keysets and profiles that no real
  // command would make.
  DevServer srv{std::vector<std::string>{"--test-hooks"}};
  Sandbox sb;
  TempDir keys{"vellum-read-keys"};
};

TEST_F(ReadPath, VerifyPrintsPanelProfileAndTable) {
  KeyPair id = makeKey(keys, "id");
  KeyPair other = makeKey(keys, "other");
  KeyPair laptop = makeKey(keys, "laptop");
  KeyPair phone = makeKey(keys, "phone");
  keyset::Keyset ks = draft("alice", 1, id);
  // Written at +05:30, shown in UTC.
  ks.ValidUntil = ks.ValidUntil.withOffset(5 * 3600 + 30 * 60);
  // laptop has no expiry. phone's lies far ahead, so it still counts as active and the table adds
  // the date.
  ks.Keys = {sshEntry(laptop, "laptop"), sshEntry(phone, "phone", at("2099-05-06T10:00:00+02:00"))};
  // This is the only entry in the log, so one number serves both the entry line and the checkpoint
  // line.
  const std::uint64_t seq = publish(srv, ks, id);
  // Covers what the panel has to sort out: an unverified domain, which gets no line, a name with
  // non-ASCII letters, and an identity holding an escape character.
  setProfile(srv, R"({"handle":"alice",
    "identities":[{"provider":"github","ref":"alice-gh","last_checked_at":"2026-01-01T00:00:00Z"},
                  {"provider":"mastodon","ref":"@alice\u001b[31m@example.social"}],
    "domains":[{"domain":"alice.example","verified":true},{"domain":"unverified.example","verified":false},
               {"domain":"bücher.example","verified":true}],
    "possession_verified":true,"hardware_attested":true})");
  configure(sb, srv);

  const std::string log = fmt::format(
      "✓ recorded in transparency log (entry {}, 1 total changes)\n"
      "✓ log checkpoint signed by service (seq {})\n",
      seq, seq);
  // The escape character from the profile has to come out as the visible text \x1b. Printed raw,
  // it would change the reader's terminal.
  const std::string rest =
      "✓ github identity verified: alice-gh\n"
      "✓ mastodon identity verified: @alice\\x1b[31m@example.social\n"
      "✓ alice.example verified via DNS\n"
      "✓ bücher.example verified via DNS\n"
      "✓ private-key possession verified\n"
      "✓ hardware-backed key attested\n"
      "\n" +
      row("laptop", "ED25519", "active", laptop.fingerprint) +
      row("phone", "ED25519", "active (until 2099-05-06)", phone.fingerprint);

  auto r = sb.vellum({"verify", "alice"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, tofuLine(id) + validityLine(ks) + log + rest);

  // Two pins for alice (either may sign), another handle, a comment, a blank
  // line, Windows line ends and no final line feed.
  const std::string pins = keys.file("pins");
  // The first line for alice holds a key that did not sign. A reader that stopped at the first
  // match, or that kept the carriage return as part of the line, would fail here.
  writeFile(pins, "# pinned identities\n\nbob " + other.publicLine + "\nalice " + other.publicLine + "\r\nalice " +
                      id.publicLine);
  // The flag stands before the handle here, while other cases put it after; both orders have to
  // work.
  r = sb.vellum({"verify", "--pinned", pins, "alice"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, pinnedLine(id) + validityLine(ks) + log + rest);
}

// Keysets for every way verify can fail: alice with three entries in the log
// (newest first when listed), bob, carol's expired keyset and dave's keyset
// whose payload changed after signing; pinned-key files good and bad.
class VerifyFailures : public ReadPath {
 protected:
  // One run of the program under one fault of the service. `out` and `err` are compared whole, so
  // a missing line and an extra one both fail the case.
  struct Case {
    std::string name;
    std::string fault;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };

  // The order of the publishing fixes the numbers the tests expect: alice's three entries come
  // first and dave's is last, which makes `last` the newest entry of the whole log.
  void SetUp() override {
    id = makeKey(keys, "id");
    bobId = makeKey(keys, "bob-id");
    carolId = makeKey(keys, "carol-id");
    daveId = makeKey(keys, "dave-id");
    laptop = makeKey(keys, "laptop");

    // One keyset is published three times with only the sequence raised. Three entries let the
    // faults tamper with, repeat and reorder the history while a correct entry remains.
    alice = draft("alice", 1, id);
    alice.Keys = {sshEntry(laptop, "laptop")};
    first = publish(srv, alice, id);
    alice.Sequence = 2;
    second = publish(srv, alice, id);
    alice.Sequence = 3;
    head = publish(srv, alice, id);
    publish(srv, draft("bob", 1, bobId), bobId);

    carol = draft("carol", 1, carolId);
    // Issued 10 days ago and expired 3 days ago, so the dates are in order and only the expiry is
    // wrong. The offset of -3 hours shows whether the error keeps the time as it was written.
    carol.IssuedAt = nowSeconds().add(-std::chrono::hours(240));
    carol.ValidUntil = nowSeconds().add(-std::chrono::hours(72)).withOffset(-3 * 3600);
    publish(srv, carol, carolId);

    // The signature is made first and the payload changed afterwards, so it covers other bytes
    // than those served.
    keyset::Signed dave = sign(draft("dave", 1, daveId), daveId);
    // Both strings are six characters with their quotes, so the payload keeps its length and stays
    // valid JSON.
    dave.Payload.replace(dave.Payload.find("\"dave\""), 6, "\"eve_\"");
    // Stored as it is: publish takes an unsigned keyset and an identity to sign with, which would
    // put a matching signature on it again.
    last = store(srv, "dave", dave);

    setProfile(srv, R"({"handle":"alice","identities":[{"provider":"github","ref":"alice-gh"}]})");
    configure(sb, srv);

    writeFile(malformedPins, "# pins\nalice\n");
    writeFile(bobPins, "bob " + bobId.publicLine + "\n");
    // The handle is there but with bob's key, which leads to a signature failure and not to a
    // missing pin.
    writeFile(wrongPins, "alice " + bobId.publicLine + "\n");
    // alice.Sequence is 3 by now, the keyset the service hands out.
    panel = tofuLine(id) + validityLine(alice);
    headOK = fmt::format("✓ recorded in transparency log (entry {}, 3 total changes)\n", head);
    // The checkpoint covers the whole log, so it names dave's entry, although alice's newest is
    // `head`.
    checkpointOK = fmt::format("✓ log checkpoint signed by service (seq {})\n", last);
    // The second line feed is the blank line between the panel and the key table.
    rest = "✓ github identity verified: alice-gh\n\n" + row("laptop", "ED25519", "active", laptop.fingerprint);
  }

  // Each case under its fault of the service; none again afterwards.
  void expectCases(const std::vector<Case>& cases) const {
    // The cases share one service and run in order; each sets its own fault, "none" included,
    // before the program starts.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // serve-handle is the one fault here that needs a name: whose keyset to hand out in place of
      // the one asked for.
      srv.setFault(c.fault, c.fault == "serve-handle" ? "bob" : "");
      const auto r = sb.vellum(c.args);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.status, c.status);
    }
    // Leaves the service answering normally for whatever the test does next.
    srv.setFault("none");
  }

  KeyPair id, bobId, carolId, daveId, laptop;
  keyset::Keyset alice, carol;
  std::uint64_t first = 0, second = 0, head = 0;  // alice's log entries
  std::uint64_t last = 0;                         // the newest entry, dave's
  // The initializers use `keys` from the base class, which is built before them. This file is
  // never written, so opening it fails.
  const std::string missingPins = keys.file("no-such-pins");
  const std::string malformedPins = keys.file("malformed-pins");
  const std::string bobPins = keys.file("bob-pins");
  const std::string wrongPins = keys.file("wrong-pins");
  // What verify alice prints when all is well, part by part.
  std::string panel, headOK, checkpointOK, rest;
  // Printed when the keyset itself held but a later line of the panel failed. A keyset that is
  // refused gives its own reason as the error instead.
  const std::string finishedWithFailures = "error: verification finished with failures\n";
};

// Each of these ends before the panel begins, so standard output stays empty and the reason is on
// standard error alone.
TEST_F(VerifyFailures, NoKeysetOrNoUsablePin) {
  expectCases({
      {"keyset fetch fails", "none", {"verify", "nobody"}, "", "error: server: no keyset for nobody (HTTP 404)\n", 1},
      {"pinned file unreadable",
       "none",
       {"verify", "alice", "--pinned", missingPins},
       "",
       "error: akc: reading pinned keys: open " + missingPins + ": no such file or directory\n",
       1},
      {"pinned file malformed",
       "none",
       {"verify", "alice", "--pinned", malformedPins},
       "",
       "error: akc: pinned keys line 2: expected '<handle> <key>'\n",
       1},
      {"handle missing from the pinned file",
       "none",
       {"verify", "alice", "--pinned", bobPins},
       "",
       "error: no pinned identity key for \"alice\" in " + bobPins + "\n",
       1},
  });
}

TEST_F(VerifyFailures, InvalidSignatures) {
  // Names the key that made the signature, not the one that was pinned.
  const std::string unpinned = "keyset: signed by unpinned identity key " + id.fingerprint;
  // Formatted from carol's own value, so the message is expected with the offset of -03:00 and not
  // in UTC.
  const std::string expired = "keyset: expired at " + util::formatRFC3339Seconds(carol.ValidUntil);
  // bob's keyset is properly signed, so the signature alone would pass; only comparing the handle
  // inside it with the one asked for shows the swap.
  const std::string otherHandle = R"(keyset is signed for handle "bob", not for "alice")";
  // A refused keyset gives its reason twice, as the failed line on standard output and as the
  // error, and nothing from the log, the profile or the key table follows.
  expectCases({
      {"signed by an unpinned key",
       "none",
       {"verify", "alice", "--pinned", wrongPins},
       "✗ keyset signature INVALID: " + unpinned + "\n",
       "error: " + unpinned + "\n",
       1},
      {"expired keyset",
       "none",
       {"verify", "carol"},
       "✗ keyset signature INVALID: " + expired + "\n",
       "error: " + expired + "\n",
       1},
      {"signature over other bytes",
       "none",
       {"verify", "dave"},
       "✗ keyset signature INVALID: sshsig: signature does not verify\n",
       "error: sshsig: signature does not verify\n",
       1},
      {"another handle's keyset",
       "serve-handle",
       {"verify", "alice"},
       "✗ keyset signature INVALID: " + otherHandle + "\n",
       "error: " + otherHandle + "\n",
       1},
  });
}

// The keyset holds in these cases, so the profile lines and the table still appear after the
// failed log line, and the exit status is 1. With an empty log or a failed hash, no checkpoint
// line is printed; the other faults still show it.
TEST_F(VerifyFailures, LogsThatDoNotShowTheKeyset) {
  // A foreign or repeated entry raises the count from 3 to 4, and the head is still found, so a
  // failed line and the "recorded" line stand together. With the oldest first, the list starts at
  // `first`, so `second` is reported as following it, and the head no longer fits the served
  // sequence 3.
  expectCases({
      {"empty log",
       "empty-log",
       {"verify", "alice"},
       panel + "✗ no transparency log entries found\n" + rest,
       finishedWithFailures,
       1},
      {"tampered entry",
       "tamper-entry",
       {"verify", "alice"},
       panel + fmt::format("✗ log entry {} fails hash check\n", second) + rest,
       finishedWithFailures,
       1},
      // A log that cannot be the user's history: another user's entry, an
      // entry twice, the oldest first.
      {"another user's entry",
       "foreign-entry",
       {"verify", "alice"},
       panel + fmt::format("✗ log entry {} is for handle \"mallory\", not \"alice\"\n", head - 1) +
           fmt::format("✓ recorded in transparency log (entry {}, 4 total changes)\n", head) + checkpointOK + rest,
       finishedWithFailures,
       1},
      {"an entry twice",
       "repeated-entry",
       {"verify", "alice"},
       panel +
           fmt::format("✗ log entries out of order: entry {} follows entry {} (newest first, each once)\n", head,
                       head) +
           fmt::format("✓ recorded in transparency log (entry {}, 4 total changes)\n", head) + checkpointOK + rest,
       finishedWithFailures,
       1},
      {"oldest first",
       "oldest-first",
       {"verify", "alice"},
       panel +
           fmt::format("✗ log entries out of order: entry {} follows entry {} (newest first, each once)\n", second,
                       first) +
           "✗ log head does not match the served keyset (split view?)\n" + checkpointOK + rest,
       finishedWithFailures,
       1},
      {"head mismatch",
       "head-mismatch",
       {"verify", "alice"},
       panel + "✗ log head does not match the served keyset (split view?)\n" + checkpointOK + rest,
       finishedWithFailures,
       1},
  });
}

// A checkpoint that fails its checks is a failed line; one that cannot be had
// is none.
TEST_F(VerifyFailures, CheckpointsThatFailOrAreMissing) {
  // An old checkpoint is still properly signed, so it gets a good line for its signature and then
  // a failed one, because `first` is lower than `head`. An unreachable one only leaves its line
  // out, and the status stays 0. The last case runs without a fault and gives the full panel to
  // compare with.
  expectCases({
      {"bad checkpoint signature",
       "bad-checkpoint-signature",
       {"verify", "alice"},
       panel + headOK + "✗ checkpoint signature invalid: sshsig: signature does not verify\n" + rest,
       finishedWithFailures,
       1},
      {"checkpoint older than the user's head",
       "stale-checkpoint",
       {"verify", "alice"},
       panel + headOK + fmt::format("✓ log checkpoint signed by service (seq {})\n", first) +
           fmt::format("✗ log checkpoint (seq {}) is older than the user's newest entry ({})\n", first, head) + rest,
       finishedWithFailures,
       1},
      {"checkpoint unreachable", "no-checkpoint", {"verify", "alice"}, panel + headOK + rest, "", 0},
      {"all well", "none", {"verify", "alice"}, panel + headOK + checkpointOK + rest, "", 0},
  });
}

// What verify asks the service and in which order, and where the panel stops
// asking; ls, watch and sync ask only what they need. alice has two keysets
// in the log; the reader, with a stored token, reads through an interposer.
class PanelRequests : public ReadPath {
 protected:
  // Like the Case of VerifyFailures, with one answer that may be replaced on its way and the list
  // of requests the command should make.
  struct Case {
    std::string name;
    std::string fault;
    std::string path;  // answered by `rewrite` instead of the service
    // Empty when the case changes no answer; `path` is then not used.
    Interposer::Rewrite rewrite;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    // Paths in the order they were asked for. The lists are compared as they are, so a repeated
    // request fails the case too.
    std::vector<std::string> asked;
  };

  void SetUp() override {
    id = makeKey(keys, "id");
    laptop = makeKey(keys, "laptop");
    keyset::Keyset alice = draft("alice", 1, id);
    alice.Keys = {sshEntry(laptop, "laptop")};
    // The older of alice's two entries, which the tampered-log case names.
    first = publish(srv, alice, id);
    alice.Sequence = 2;
    // alice's is the only history here, so her newest entry is also the one the checkpoint names.
    const std::uint64_t head = publish(srv, alice, id);
    setProfile(srv, R"({"handle":"alice","identities":[{"provider":"github","ref":"alice-gh"}]})");

    // Built once the publishing is done, which went to the service directly; the record therefore
    // starts with the commands under test.
    via.emplace(srv);
    // A stored token goes with the reading requests too.
    configureServer(sb, via->url(), "tok-reader");
    // A proper key under another handle, so the file parses but has no pin for alice.
    writeFile(pins, "bob " + id.publicLine + "\n");

    panel = tofuLine(id) + validityLine(alice);
    headOK = fmt::format("✓ recorded in transparency log (entry {}, 2 total changes)\n", head);
    checkpointOK = fmt::format("✓ log checkpoint signed by service (seq {})\n", head);
    // Starts with the blank line that separates it from the panel. ls prints no panel, so its case
    // cuts that character off.
    table = "\n" + row("laptop", "ED25519", "active", laptop.fingerprint);
    rest = "✓ github identity verified: alice-gh\n" + table;
  }

  // Each case under its fault, with its one rewritten answer: what it printed
  // (for verify and ls) and the paths it asked for, each with the token.
  void expectCases(const std::vector<Case>& cases) {
    // Everything left from the previous case is cleared before the program runs: its fault, its
    // rewritten answer and its recorded requests.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Goes straight to the service and so never appears among the recorded requests.
      srv.setFault(c.fault);
      via->clearRewrites();
      if (c.rewrite) via->rewrite(c.path, c.rewrite);
      (void)via->take();
      const auto r = sb.vellum(c.args);
      // Taken after the program has ended, so the record is complete.
      const auto asked = via->take();
      EXPECT_EQ(r.status, c.status) << r.err;
      // The block and the watch line are checked elsewhere.
      if (c.args[0] == "verify" || c.args[0] == "ls") {
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
      }
      std::vector<std::string> paths;
      for (const auto& a : asked) {
        paths.push_back(a.path);
        // A request without the header shows up as "none", which keeps the failure message
        // readable.
        EXPECT_EQ(a.authorization.value_or("none"), "Bearer tok-reader") << a.path;
      }
      // Compares the order and the number of requests as well as the paths.
      EXPECT_EQ(paths, c.asked);
    }
    srv.setFault("none");
  }

  KeyPair id, laptop;
  std::uint64_t first = 0;  // alice's older log entry
  // Optional because it is built in SetUp. As a member of the derived class it is destroyed before
  // `srv`, which it refers to.
  std::optional<Interposer> via;
  const std::string pins = keys.file("bob-pins");
  const std::string keysetPath = "/v1/users/alice/keyset";
  const std::string logPath = "/v1/users/alice/log";
  const std::string checkpointPath = "/v1/log/checkpoint";
  const std::string profilePath = "/v1/users/alice";
  // The order in which verify asks. Members are set up in the order they are declared, so this has
  // to stay below the four paths it copies.
  const std::vector<std::string> all = {keysetPath, logPath, checkpointPath, profilePath};
  // What verify alice prints when all is well, part by part.
  std::string panel, headOK, checkpointOK, table, rest;
  const std::string finishedWithFailures = "error: verification finished with failures\n";
  // Expected for an empty log, and also for one that cannot be fetched or read.
  const std::string noLog = "✗ no transparency log entries found\n";
};

// Every part of the panel is asked for in turn, also when the checkpoint or
// the profile cannot be used.
TEST_F(PanelRequests, VerifyAsksForKeysetLogCheckpointAndProfile) {
  // The service's checkpoint, delivered with another key as the service key.
  auto cp = apiclient::New(srv.url(), "").GetCheckpoint();
  // Fetched from the service itself and not through the interposer, so it is not recorded.
  ASSERT_TRUE(cp) << cp.error().text();
  auto idKey = keyset::ParseAuthorizedKey(id.publicLine);
  ASSERT_TRUE(idKey);
  // Makes the expected message by checking the real checkpoint against the wrong key here; the
  // test then looks for that same text in the program's output.
  const auto otherSigner = translog::VerifyCheckpoint(cp->Body, cp->Signature, idKey->key);
  ASSERT_FALSE(otherSigner);
  // Well-formed, with the real body and signature; only the key that comes with them is alice's
  // instead of the service's.
  const std::string otherKeyCheckpoint = "{\"body\":" + util::jsonString(cp->Body) +
                                         ",\"signature\":" + util::jsonString(cp->Signature) +
                                         ",\"service_key\":" + util::jsonString(id.publicLine) + "}";
  // An answer that holds no usable checkpoint counts as none, with status 0, while one that can be
  // read but does not verify is a failure with status 1. A missing profile leaves out its lines
  // and nothing more. All four requests are expected each time.
  expectCases({
      {"all well", "none", "", {}, {"verify", "alice"}, panel + headOK + checkpointOK + rest, "", 0, all},
      {"service key unreadable",
       "none",
       checkpointPath,
       Interposer::answer(200, R"({"body":"x","signature":"y","service_key":"not a key"})"),
       {"verify", "alice"},
       panel + headOK + rest,
       "",
       0,
       all},
      {"checkpoint answer not JSON",
       "none",
       checkpointPath,
       Interposer::answer(200, "<html>maintenance</html>"),
       {"verify", "alice"},
       panel + headOK + rest,
       "",
       0,
       all},
      {"checkpoint delivered with another key",
       "none",
       checkpointPath,
       Interposer::answer(200, otherKeyCheckpoint),
       {"verify", "alice"},
       panel + headOK + "✗ checkpoint signature invalid: " + otherSigner.error().text() + "\n" + rest,
       finishedWithFailures,
       1,
       all},
      {"profile unavailable",
       "none",
       profilePath,
       Interposer::answer(500, R"({"error":"no profile"})"),
       {"verify", "alice"},
       panel + headOK + checkpointOK + table,
       "",
       0,
       all},
  });
}

// Without a keyset to check against there is nothing more to ask.
TEST_F(PanelRequests, VerifyStopsAfterAKeysetItCannotUse) {
  // In the second case the keyset has been fetched by the time the missing pin is reported, so
  // that one request is expected there as well.
  expectCases({
      {"keyset unavailable",
       "none",
       keysetPath,
       Interposer::answer(500, R"({"error":"storage offline"})"),
       {"verify", "alice"},
       "",
       "error: server: storage offline (HTTP 500)\n",
       1,
       {keysetPath}},
      {"handle missing from the pinned file",
       "none",
       "",
       {},
       {"verify", "alice", "--pinned", pins},
       "",
       "error: no pinned identity key for \"alice\" in " + pins + "\n",
       1,
       {keysetPath}},
  });
}

// A large keyset asks for what any keyset asks for, in the same order (its
// log on another thread while its keys are checked), and one whose signature
// does not hold for nothing more.
TEST_F(PanelRequests, ALargeKeysetAsksWhatAnyKeysetAsks) {
  keyset::Keyset big = draft("big", 1, id);
  big.Keys = {sshEntry(laptop, "laptop")};
  // The reason alone is as long as the limit, so the payload with everything else in it is longer.
  const std::string reason(keyset::kLargePayloadBytes, 'r');
  big.Revoked = {revocation("SHA256:old", "old", "2026-01-02T00:00:00Z", reason)};
  // Published after alice's two entries, so this is the newest entry of the log and the one the
  // checkpoint names.
  const std::uint64_t head = publish(srv, big, id);
  const std::string bigPins = keys.file("big-pins");
  // Pins the laptop key although `id` signed, so the handle is found and the signature is refused.
  writeFile(bigPins, "big " + laptop.publicLine + "\n");
  const std::string unpinned = "keyset: signed by unpinned identity key " + id.fingerprint;
  const std::string base = "/v1/users/big";
  // No profile was set for this handle, so the blank line and the table follow the checkpoint line
  // directly. The revoked entry shows no type: an empty string padded to 12 spaces.
  const std::string verified = tofuLine(id) + validityLine(big) +
                               fmt::format("✓ recorded in transparency log (entry {}, 1 total changes)\n", head) +
                               fmt::format("✓ log checkpoint signed by service (seq {})\n", head) + "\n" +
                               row("laptop", "ED25519", "active", laptop.fingerprint) +
                               fmt::format("{:<16} {:12} revoked 2026-01-02 ({})\n", "old", "", reason);
  // The refused case lists the keyset alone, so a log request sent ahead, before the signature was
  // checked, would fail it.
  expectCases({
      {"verified",
       "none",
       "",
       {},
       {"verify", "big"},
       verified,
       "",
       0,
       {base + "/keyset", base + "/log", checkpointPath, base}},
      {"refused: another key is pinned",
       "none",
       "",
       {},
       {"verify", "big", "--pinned", bigPins},
       "✗ keyset signature INVALID: " + unpinned + "\n",
       "error: " + unpinned + "\n",
       1,
       {base + "/keyset"}},
  });
}

// A log that shows nothing to check a checkpoint against: no checkpoint is
// asked for, the profile still is.
TEST_F(PanelRequests, VerifySkipsTheCheckpointWhenTheLogFails) {
  // A server error, a JSON value that is no list and an empty list all give the same line. The
  // tampered case names `first` here and `second` in the fixture with three entries: both times
  // the entry just below the newest.
  expectCases({
      {"log unavailable",
       "none",
       logPath,
       Interposer::answer(500, R"({"error":"log offline"})"),
       {"verify", "alice"},
       panel + noLog + rest,
       finishedWithFailures,
       1,
       {keysetPath, logPath, profilePath}},
      {"log answer not a list",
       "none",
       logPath,
       Interposer::answer(200, R"({"seq":1})"),
       {"verify", "alice"},
       panel + noLog + rest,
       finishedWithFailures,
       1,
       {keysetPath, logPath, profilePath}},
      {"empty log",
       "empty-log",
       "",
       {},
       {"verify", "alice"},
       panel + noLog + rest,
       finishedWithFailures,
       1,
       {keysetPath, logPath, profilePath}},
      {"tampered entry",
       "tamper-entry",
       "",
       {},
       {"verify", "alice"},
       panel + fmt::format("✗ log entry {} fails hash check\n", first) + rest,
       finishedWithFailures,
       1,
       {keysetPath, logPath, profilePath}},
  });
}

TEST_F(PanelRequests, LsWatchAndSyncAskOnlyWhatTheyNeed) {
  // sync checks the log and its checkpoint but has no use for the profile; ls and watch need the
  // keyset alone. The empty output given for sync and watch is not compared, because expectCases
  // looks at the text of verify and ls only.
  expectCases({
      {"ls", "none", "", {}, {"ls", "alice"}, table.substr(1), "", 0, {keysetPath}},
      {"sync dry run",
       "none",
       "",
       {},
       {"sync", "alice", "h", "--dry-run"},
       "",
       "",
       0,
       {keysetPath, logPath, checkpointPath}},
      {"watch once", "none", "", {}, {"watch", "alice", "--once"}, "", "", 0, {keysetPath}},
  });
}

TEST_F(ReadPath, VerifyAfterPublishingWithTheRealCommands) {
  // Sign-in, identity and publishing each build on the step before, so a failure ends the test at
  // the step that caused it.
  ASSERT_EQ(sb.login(srv, "alice").status, 0);
  auto r = sb.vellum({"init"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The comment "me" differs from the label given to publish, so the table shows which of the two
  // is used.
  ASSERT_EQ(run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "me", "-f", sb.home() + "/laptop"}).status, 0);
  r = sb.vellum({"publish", sb.home() + "/laptop.pub", "--label", "laptop"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string identityPub = readFile(sb.home() + "/.ssh/vellum_identity.pub");
  const std::string pins = keys.file("pins");
  // The public key file already has the form of a key line, so a handle in front makes it a pin.
  writeFile(pins, "alice " + identityPub);

  // What the service serves, read independently of the command.
  auto client = apiclient::New(srv.url(), "");
  auto served = client.GetKeyset("alice");
  ASSERT_TRUE(served) << served.error().text();
  auto ks = keyset::Parse(served->Signed.Payload);
  ASSERT_TRUE(ks) << ks.error().text();
  auto log = client.GetUserLog("alice");
  // Two changes are expected after init and publish. The result is tested before its size, since a
  // failed fetch has none.
  ASSERT_TRUE(log && log->size() == 2);
  auto identity = keyset::ParseAuthorizedKey(identityPub);
  ASSERT_TRUE(identity);
  // Checked here because Keys[0] is read below.
  ASSERT_EQ(ks->Keys.size(), 1u);

  r = sb.vellum({"verify", "alice", "--pinned", pins});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The log lists the newest entry first, so front() is the head. No other handle published, so
  // the checkpoint names the same entry.
  EXPECT_EQ(r.out, "✓ keyset signature valid: identity " + identity->key.fingerprint() + " (matches pinned key)\n" +
                       validityLine(*ks) +
                       fmt::format("✓ recorded in transparency log (entry {}, 2 total changes)\n"
                                   "✓ log checkpoint signed by service (seq {})\n",
                                   log->front().Seq, log->front().Seq) +
                       "✓ private-key possession verified\n\n" +
                       row("laptop", "ED25519", "active", ks->Keys[0].Fingerprint));
}

TEST_F(ReadPath, LsTable) {
  KeyPair id = makeKey(keys, "id");
  KeyPair laptop = makeKey(keys, "laptop");
  KeyPair phone = makeKey(keys, "phone");
  KeyPair old = makeKey(keys, "old");
  keyset::Keyset ks = draft("alice", 1, id);
  // One key for each status: without expiry, still to expire, and already expired.
  ks.Keys = {sshEntry(laptop, "laptop"), sshEntry(phone, "phone", at("2099-05-06T10:00:00+02:00")),
             // The date is the one in the offset written: UTC would be 2020-01-02.
             sshEntry(old, "old", at("2020-01-01T23:04:05-08:00"))};
  // 23:30 at -01:00 is already 1 December in UTC, yet the table has to show 30 November, the date
  // as written. The second revocation has neither label nor reason, so its column stays blank and
  // no parentheses appear.
  ks.Revoked = {revocation("SHA256:stolenstolenstolenstolenstolenstolenstole", "stolen", "2025-11-30T23:30:00-01:00",
                           "stolen \x1b[2J from the car"),
                revocation("SHA256:bareabareabareabareabareabareabareabareabar", "", "2026-01-02T00:00:00Z", "")};
  publish(srv, ks, id);
  // Stores the handle too, which `ls` without an argument falls back on.
  configure(sb, srv, "alice");

  // The revoked lines are spelled out because they have no fingerprint column: the label padded to
  // 16 and a blank, then 12 spaces where the type would stand.
  const std::string table = row("laptop", "ED25519", "active", laptop.fingerprint) +
                            row("phone", "ED25519", "active (until 2099-05-06)", phone.fingerprint) +
                            row("old", "ED25519", "expired 2020-01-01", old.fingerprint) + "stolen           " +
                            std::string(12, ' ') + " revoked 2025-11-30 (stolen \\x1b[2J from the car)\n" +
                            std::string(16, ' ') + " " + std::string(12, ' ') + " revoked 2026-01-02\n";

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  // All of these end with status 0, also for a handle without a keyset: ls reports that as an
  // answer and not as an error.
  const std::vector<Case> cases = {
      {"named handle", {"ls", "alice"}, table, "", 0},
      {"configured handle", {"ls"}, table, "", 0},
      {"second handle ignored", {"ls", "alice", "bob"}, table, "", 0},
      {"no keyset", {"ls", "nobody"}, "@nobody has not published a keyset\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = sb.vellum(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }

  // ls defines no flags.
  auto r = sb.vellum({"ls", "--long", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");

  // Configured again without a handle, so ls has neither an argument nor a fallback.
  configure(sb, srv, "");
  r = sb.vellum({"ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: usage: vellum ls [HANDLE]\n");

  // A home that was never configured: a handle alone is not enough, since no server is known.
  Sandbox fresh;
  r = fresh.vellum({"ls", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no server configured — run: vellum login --server https://your-key-server.example\n");
}

TEST_F(ReadPath, WatchOnce) {
  KeyPair id = makeKey(keys, "id");
  KeyPair laptop = makeKey(keys, "laptop");
  keyset::Keyset ks = draft("alice", 1, id);
  // Signed and stored in two steps because the test needs the exact payload bytes to work out the
  // hash.
  const keyset::Signed first = sign(ks, id);
  store(srv, "alice", first);
  configure(sb, srv);
  const std::string state = sb.configHome() + "/vellum/watch-alice.json";
  const std::string h1 = translog::HashPayload(first.Payload);

  auto r = sb.vellum({"watch", "alice", "--once"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The first run has nothing to compare with, so it reports where it starts and exits with 0.
  // Only the first 16 characters of the hash are printed, while the state file holds all of it.
  EXPECT_EQ(r.out, "watching @alice from sequence 1 (" + h1.substr(0, 16) + "…)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(state), "{\"sequence\":1,\"hash\":\"" + h1 + "\"}");
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // Only the owner may read or write the state file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nothing has changed, so the run is silent. The flag comes before the handle this time.
  r = sb.vellum({"watch", "--once", "alice"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  ks.Sequence = 2;
  ks.Keys = {sshEntry(laptop, "laptop")};
  const keyset::Signed second = sign(ks, id);
  store(srv, "alice", second);
  const std::string h2 = translog::HashPayload(second.Payload);
  r = sb.vellum({"watch", "alice", "--once"});
  // A change has an exit status of its own, 3, so a script can tell it from success (0) and from
  // an error (1).
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out,
            "⚠ keyset for @alice CHANGED: sequence 1 → 2 (" + h1.substr(0, 16) + "… → " + h2.substr(0, 16) + "…)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(state), "{\"sequence\":2,\"hash\":\"" + h2 + "\"}");

  // The change was recorded by the run before, so it is reported once only.
  r = sb.vellum({"watch", "alice", "--once"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  // A state file that is not JSON counts as none, and is replaced.
  writeFile(state, "not json", 0600);
  r = sb.vellum({"watch", "alice", "--once"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "watching @alice from sequence 2 (" + h2.substr(0, 16) + "…)\n");
  EXPECT_EQ(readFile(state), "{\"sequence\":2,\"hash\":\"" + h2 + "\"}");

  // A handle that would leave the directory is refused before anything is
  // fetched or written.
  r = sb.vellum({"watch", "../../evil", "--once"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: invalid handle \"../../evil\"\n");
  // The places such a handle could lead to when pasted into the file name.
  EXPECT_FALSE(std::filesystem::exists(sb.configHome() + "/watch-../../evil.json"));
  EXPECT_FALSE(std::filesystem::exists(sb.home() + "/evil.json"));

  // watch refuses a second handle, while ls ignores one.
  r = sb.vellum({"watch", "alice", "bob", "--once"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: usage: vellum watch HANDLE [--interval DUR] [--once]\n");
}

TEST_F(ReadPath, WatchLoopReportsAsItGoes) {
  KeyPair id = makeKey(keys, "id");
  keyset::Keyset ks = draft("alice", 1, id);
  const keyset::Signed first = sign(ks, id);
  store(srv, "alice", first);
  configure(sb, srv);
  const std::string h1 = translog::HashPayload(first.Payload);

  // Through a pipe: each line must arrive while the loop is still running.
  Process watcher(vellumPath(), {"watch", "alice", "--interval", "100ms"}, sb.options());
  const std::string watching = "watching @alice from sequence 1 (" + h1.substr(0, 16) + "…)\n";
  // Sequence 2 is stored only after this line has been seen. Stored earlier, it could be what the
  // loop starts from, and no change would be reported.
  ASSERT_TRUE(watcher.waitForOutput(watching, 30s)) << watcher.out() << watcher.err();

  ks.Sequence = 2;
  const keyset::Signed second = sign(ks, id);
  store(srv, "alice", second);
  const std::string h2 = translog::HashPayload(second.Payload);
  const std::string changed =
      "⚠ keyset for @alice CHANGED: sequence 1 → 2 (" + h1.substr(0, 16) + "… → " + h2.substr(0, 16) + "…)\n";
  ASSERT_TRUE(watcher.waitForOutput(changed, 30s)) << watcher.out() << watcher.err();

  // With the service gone every poll fails, and the loop goes on.
  srv.stop();
  // The loop does not end by itself, so the 2 seconds are expected to pass and the child to be
  // killed. That is time for many polls at 100 ms, and two failures are enough below.
  const RunResult r = watcher.wait(2s);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.out, watching + changed);
  std::size_t failures = 0;
  std::size_t start = 0;
  // Goes through standard error line by line; each line has to begin with the 7 characters "watch:
  // ".
  while (start < r.err.size()) {
    const auto end = r.err.find('\n', start);
    // Has to stop the test: npos + 1 is 0, and the loop would start again from the top.
    ASSERT_NE(end, std::string::npos) << r.err;
    EXPECT_EQ(r.err.compare(start, 7, "watch: "), 0) << r.err;
    ++failures;
    start = end + 1;
  }
  EXPECT_GE(failures, 2u) << r.err;

  // --once makes the same failure the command's error.
  const RunResult once = sb.vellum({"watch", "alice", "--once"});
  EXPECT_EQ(once.status, 1);
  EXPECT_EQ(once.out, "");
  // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of the
  // text depends on the connection error.
  EXPECT_EQ(once.err.rfind("error: ", 0), 0u) << once.err;
}

// The state file is read leniently, and failing to write it changes nothing
// but what the next process starts from.
TEST_F(ReadPath, WatchStateIsReadLenientlyAndWrittenBestEffort) {
  KeyPair id = makeKey(keys, "id");
  // Starts at 4, so a stored sequence can lie below it or above it.
  const keyset::Signed served = sign(draft("alice", 4, id), id);
  store(srv, "alice", served);
  configure(sb, srv);
  const std::string state = sb.configHome() + "/vellum/watch-alice.json";
  const std::string hash = translog::HashPayload(served.Payload);
  // What the file has to hold after each case, also after the silent ones: a stored sequence of 1
  // or 99 is corrected without a word.
  const std::string canonical = "{\"sequence\":4,\"hash\":\"" + hash + "\"}";
  const std::string watching = "watching @alice from sequence 4 (" + hash.substr(0, 16) + "…)\n";

  // `before` is the content of the state file when the program starts.
  struct Case {
    std::string name;
    std::string before;
    std::string out;
    int status;
  };
  // Without a usable hash the run counts as the first. A stored hash that differs is a change even
  // when it is shorter than the 16 characters usually shown; "abc" is then printed whole.
  const std::vector<Case> cases = {
      // A member of the wrong type is skipped; the hash still counts.
      {"sequence not a number", "{\"sequence\":\"four\",\"hash\":\"" + hash + "\"}", "", 0},
      {"other members and blanks", "{ \"note\": [1, 2],\n \"hash\": \"" + hash + "\", \"sequence\": 1 }\n", "", 0},
      // Only the hash decides: another stored sequence is no change.
      {"another sequence", "{\"sequence\":99,\"hash\":\"" + hash + "\"}", "", 0},
      {"hash not a string", "{\"sequence\":4,\"hash\":7}", watching, 0},
      {"not an object", "[\"" + hash + "\"]", watching, 0},
      {"empty file", "", watching, 0},
      {"another hash, edited short", "{\"sequence\":3,\"hash\":\"abc\"}",
       "⚠ keyset for @alice CHANGED: sequence 3 → 4 (abc… → " + hash.substr(0, 16) + "…)\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so none depends on what the one before left behind.
    writeFile(state, c.before, 0600);
    const auto r = sb.vellum({"watch", "alice", "--once"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(state), canonical);
  }

  // A directory where the state file belongs can be neither read nor
  // replaced: every run is a first run, and none fails.
  std::filesystem::remove(state);
  std::filesystem::create_directory(state);
  // The second run shows that nothing was remembered: had the state been stored, it would print
  // nothing.
  for (int run = 0; run < 2; ++run) {
    const auto r = sb.vellum({"watch", "alice", "--once"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, watching);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::filesystem::is_directory(state));
  }

  // In the loop the state held in memory counts: one "watching" line, then
  // a change reported once, although nothing could be written.
  Process watcher(vellumPath(), {"watch", "alice", "--interval", "50ms"}, sb.options());
  ASSERT_TRUE(watcher.waitForOutput(watching, 30s)) << watcher.out() << watcher.err();
  // Stored only after the loop has reported sequence 4, so the step from 4 to 5 is sure to be
  // seen.
  const keyset::Signed next = sign(draft("alice", 5, id), id);
  store(srv, "alice", next);
  const std::string changed = "⚠ keyset for @alice CHANGED: sequence 4 → 5 (" + hash.substr(0, 16) + "… → " +
                              translog::HashPayload(next.Payload).substr(0, 16) + "…)\n";
  ASSERT_TRUE(watcher.waitForOutput(changed, 30s)) << watcher.out() << watcher.err();
  // Half a second more leaves room for several polls at 50 ms. A change reported again would then
  // show up in the output.
  const RunResult r = watcher.wait(500ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.out, watching + changed);
  // The failed writes are not reported either.
  EXPECT_EQ(r.err, "");
}

// Zero and negative intervals poll again at once instead of sleeping.
TEST_F(ReadPath, WatchLoopWithoutAPositiveIntervalDoesNotPause) {
  KeyPair id = makeKey(keys, "id");
  configure(sb, srv);
  // Each interval gets its own handle. The state file is kept per handle, so the second watcher
  // also begins without one and prints its starting line.
  const std::vector<std::pair<std::string, std::string>> cases = {{"alice", "0s"}, {"bob", "-1h"}};
  for (const auto& [handle, interval] : cases) {
    SCOPED_TRACE(interval);
    const keyset::Signed served = sign(draft(handle, 1, id), id);
    store(srv, handle, served);
    // Goes out of scope at the end of each round, and its destructor kills the loop, which would
    // otherwise run on.
    Process watcher(vellumPath(), {"watch", handle, "--interval", interval}, sb.options());
    const std::string h1 = translog::HashPayload(served.Payload);
    ASSERT_TRUE(watcher.waitForOutput("watching @" + handle + " from sequence 1 (" + h1.substr(0, 16) + "…)\n", 30s))
        << watcher.out() << watcher.err();
    const keyset::Signed next = sign(draft(handle, 2, id), id);
    store(srv, handle, next);
    // A loop that slept for the interval would never get here.
    ASSERT_TRUE(watcher.waitForOutput("⚠ keyset for @" + handle + " CHANGED: sequence 1 → 2 (" + h1.substr(0, 16) +
                                          "… → " + translog::HashPayload(next.Payload).substr(0, 16) + "…)\n",
                                      30s))
        << watcher.out() << watcher.err();
  }
}

}  // namespace

namespace {

// Reading without an account: --server names the service, no configuration
// file is read or made, and no token is sent even when one is configured.
// A handle typed with its "@" is the same handle.
TEST_F(ReadPath, ReadingWithServerAndAtHandles) {
  KeyPair id = makeKey(keys, "id");
  KeyPair laptop = makeKey(keys, "laptop");
  keyset::Keyset ks = draft("alice", 1, id);
  ks.Keys = {sshEntry(laptop, "laptop")};
  publish(srv, ks, id);
  Interposer via(srv);

  // The reference: a configured reader, plain handle.
  Sandbox configured;
  // Reads from the service directly, so its output is what the runs through the interposer are
  // held against.
  configure(configured, srv);
  const RunResult want = configured.vellum({"verify", "alice"});
  // Ends the test here, since a failed reference would make the comparisons below worthless.
  ASSERT_EQ(want.status, 0) << want.out << want.err;

  struct Case {
    std::vector<std::string> args;
    // Whether standard output has to equal the reference; the other commands print something else
    // and are checked one by one.
    bool sameAsVerify;
  };
  // Covers the flag as two words and with "=", and an address ending in "/". Names under .invalid
  // are reserved and never resolve, so the sync cannot reach a real host.
  const Case cases[] = {
      {{"verify", "@alice", "--server", via.url()}, true},
      {{"verify", "alice", "--server=" + via.url() + "/"}, true},
      {{"ls", "@alice", "--server", via.url()}, false},
      {{"gpg", "@alice", "--server", via.url()}, false},
      {{"sync", "@alice", "host.invalid", "--dry-run", "--server", via.url()}, false},
      {{"watch", "@alice", "--once", "--server", via.url()}, false},
  };
  // Each command gets an unused home, so a configuration file found afterwards can only come from
  // that command.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Sandbox fresh;  // no configuration at all
    const RunResult r = fresh.vellum(c.args);
    if (c.args[0] == "gpg") {
      EXPECT_EQ(r.status, 1);  // alice publishes no GPG key: the verified path ran to its end
      EXPECT_TRUE(r.err.ends_with("error: @alice publishes no GPG keys\n")) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    if (c.sameAsVerify) {
      EXPECT_EQ(r.out, want.out);
    }
    if (c.args[0] == "ls" || c.args[0] == "sync") {
      EXPECT_NE(r.out.find("laptop"), std::string::npos) << r.out;
    }
    if (c.args[0] == "watch") {
      EXPECT_EQ(r.out.rfind("watching @alice from sequence 1 (", 0), 0u) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(fresh.configFile())) << "no configuration is written";
  }

  // A configured token is not sent to a service named with --server.
  Sandbox signedIn;
  // The stored server is the service's own address, while the command below names the
  // interposer's. The token belongs to the first and must not go to the second.
  configureServer(signedIn, srv.url(), "secret-token", "bob");
  (void)via.take();
  const RunResult r = signedIn.vellum({"verify", "alice", "--server", via.url()});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto asked = via.take();
  // Without a recorded request the loop below would pass without having checked anything.
  ASSERT_FALSE(asked.empty());
  for (const auto& a : asked) EXPECT_FALSE(a.authorization.has_value()) << a.path;
}

// A failure the user can act on gets one "hint:" line after the error.
TEST_F(ReadPath, HintsAfterErrors) {
  KeyPair id = makeKey(keys, "id");
  publish(srv, draft("alice", 1, id), id);
  // A port nobody listens on, so connecting to it is refused.
  const int closed = freePort();

  // Answers below 300 that are not JSON: not a directory service.
  httplib::Server page;
  page.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>It works!</body></html>", "text/html");
  });
  // Bound before the thread starts, so the port can go into the URLs below.
  const int pagePort = page.bind_to_any_port("127.0.0.1");
  ASSERT_GT(pagePort, 0);
  std::thread serving([&] { page.listen_after_bind(); });
  while (!page.is_running()) std::this_thread::sleep_for(1ms);
  const std::string pageURL = "http://127.0.0.1:" + std::to_string(pagePort);
  // The service speaks plain HTTP on this port, so the TLS handshake fails although something is
  // listening.
  const std::string https = "https://127.0.0.1:" + std::to_string(srv.port());

  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Only the start is compared, because the rest of a connection error is worded by the
    // libraries and the system.
    std::string errorStart;  // the error line's start
    std::string hint;        // the whole hint line
  };
  const std::string closedURL = "http://127.0.0.1:" + std::to_string(closed);
  const std::string rule = "hint: a handle is 2 to 32 of a-z, 0-9 and \"-\", neither first nor last a \"-\"\n";
  // "Alice" breaks the rule for handles with its capital letter, so a hint follows the server's
  // answer. "nobody" is a proper handle that has no keyset, and the user has nothing to correct.
  const Case cases[] = {
      {"nothing listens",
       {"verify", "alice", "--server", closedURL},
       "error: GET \"" + closedURL + "/v1/users/alice/keyset\": ",
       "hint: the server is " + closedURL +
           " — check its address, and whether it speaks https:// or plain http:// on that port\n"},
      {"https against plain http",
       {"verify", "alice", "--server", https},
       "error: GET \"" + https + "/v1/users/alice/keyset\": ",
       "hint: the server is " + https +
           " — check its address, and whether it speaks https:// or plain http:// on that port\n"},
      {"not a directory service",
       {"verify", "alice", "--server", pageURL},
       "error: ",
       "hint: " + pageURL + " did not answer in JSON — it may not be a directory service\n"},
      {"a handle no account can have", {"verify", "Alice", "--server", srv.url()}, "error: server: ", rule},
      {"a valid handle nobody has: no hint", {"verify", "nobody", "--server", srv.url()}, "error: server: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // sb is never configured in this test; each command names its server itself.
    const RunResult r = sb.vellum(c.args);
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.err.rfind(c.errorStart, 0), 0u) << r.err;
    // Counting the line feeds shows that there is one hint at most and nothing else around the
    // error.
    const auto lines = std::count(r.err.begin(), r.err.end(), '\n');
    if (c.hint.empty()) {
      EXPECT_EQ(lines, 1) << r.err;
    } else {
      EXPECT_EQ(lines, 2) << r.err;
      EXPECT_TRUE(r.err.ends_with(c.hint)) << r.err;
    }
  }

  // ls says the handle has no keyset, and why none could have one.
  const RunResult ls = sb.vellum({"ls", "Alice", "--server", srv.url()});
  // For ls a missing keyset is still no error, so the status is 0 and only the hint goes to
  // standard error.
  EXPECT_EQ(ls.status, 0);
  EXPECT_EQ(ls.out, "@Alice has not published a keyset\n");
  EXPECT_EQ(ls.err, rule);

  // A sign-in the service no longer accepts.
  Interposer via(srv);
  // The service itself would answer with alice's keyset; the interposer replaces that with a 401.
  via.rewrite("/v1/users/alice/keyset", Interposer::answer(401, R"({"error":"token expired"})"));
  const RunResult expired = sb.vellum({"verify", "alice", "--server", via.url()});
  EXPECT_EQ(expired.status, 1);
  EXPECT_EQ(
      expired.err,
      "error: server: token expired (HTTP 401)\nhint: the service did not accept the sign-in — run: vellum login\n");

  // stop lets listen_after_bind return, so the join can finish. The thread has to be joined before
  // it goes out of scope, or its destructor ends the program.
  page.stop();
  serving.join();
}

}  // namespace
