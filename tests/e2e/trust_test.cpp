// What a reader remembers between runs: keysets, identity keys and
// checkpoints verified before, and the checks that compare a new answer with
// them. The publisher works in one sandbox, the reader in another, so the
// reader's trust store is its own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/crafted_keyset.h"
#include "e2e/harness.h"
#include "translog/translog.h"
#include "trust/trust.h"

namespace {

using namespace e2e;
using namespace e2e::crafted;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Trust : public testing::Test {
 protected:
  DevServer srv{std::vector<std::string>{"--test-hooks", "--auto-approve"}};
  Sandbox reader;
  TempDir keys{"vellum-trust-keys"};

  void SetUp() override { configure(reader, srv); }

  trust::Store trustStore() const { return trust::Store(reader.configHome() + "/vellum/trust", srv.url()); }

  // A verify that passes every check and prints no failed line.
  void expectClean(const std::vector<std::string>& args) const {
    const RunResult r = reader.vellum(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "✗")) << r.out;
    EXPECT_EQ(r.err, "");
  }
};

// publish, verify, publish, verify with the real commands, then a rotation
// of the identity key that the reader follows with an updated pin: nothing
// fires, and the store holds what was verified last.
TEST_F(Trust, NormalLifeNeverFires) {
  Sandbox alice;
  const std::string oldKey = alice.signInWithKeyFile(srv);
  ASSERT_EQ(run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", alice.home() + "/laptop"}).status, 0);
  ASSERT_EQ(run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", alice.home() + "/desk"}).status, 0);

  RunResult r = alice.vellum({"publish", alice.home() + "/laptop.pub", "--label", "laptop"});
  ASSERT_EQ(r.status, 0) << r.err;
  expectClean({"verify", "alice"});
  expectClean({"verify", "alice"});  // the same keyset again
  r = alice.vellum({"publish", alice.home() + "/desk.pub", "--label", "desk"});
  ASSERT_EQ(r.status, 0) << r.err;
  expectClean({"verify", "alice"});

  auto record = trustStore().Load();
  ASSERT_TRUE(record) << record.error().text();
  ASSERT_EQ(record->Users.count("alice"), 1u);
  const trust::UserRecord before = record->Users["alice"];
  EXPECT_EQ(before.Sequence, 3u);
  EXPECT_FALSE(record->CheckpointKey.empty());

  struct stat st {};
  ASSERT_EQ(::stat(trustStore().Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((reader.configHome() + "/vellum/trust").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Rotation: the next keyset is signed by the new key, and the reader pins it.
  const std::string newKey = alice.home() + "/id2";
  ASSERT_EQ(run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", newKey}).status, 0);
  r = alice.vellum({"init", "--identity-key", newKey, "--rotate-from", oldKey});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = alice.vellum({"revoke", "desk"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string pins = keys.file("pins");
  writeFile(pins, "alice " + readFile(newKey + ".pub"));
  expectClean({"verify", "alice", "--pinned", pins});
  // The pinned run recorded the new key, so trust on first use follows it.
  expectClean({"verify", "alice"});
  record = trustStore().Load();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Users["alice"].Sequence, 4u);
  EXPECT_NE(record->Users["alice"].Identity, before.Identity);
}

// An older keyset, still inside its window, served again with a log that
// agrees with it: refused by verify, gpg and sync, and the store keeps the
// newer sequence.
TEST_F(Trust, RollbackAndEquivocationAreRefused) {
  KeyPair id = makeKey(keys, "id");
  KeyPair laptop = makeKey(keys, "laptop");
  KeyPair other = makeKey(keys, "other");
  keyset::Keyset v1 = draft("alice", 1, id);
  const keyset::Signed first = sign(v1, id);
  store(srv, "alice", first);
  keyset::Keyset v2 = draft("alice", 2, id);
  v2.Keys = {sshEntry(laptop, "laptop")};
  publish(srv, v2, id);
  expectClean({"verify", "alice"});

  store(srv, "alice", first);
  RunResult r = reader.vellum({"verify", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "✗ keyset ROLLBACK: sequence 1 is older than sequence 2, verified ")) << r.out;
  EXPECT_FALSE(contains(r.out, "recorded in transparency log")) << "fatal: nothing follows\n" << r.out;
  EXPECT_TRUE(contains(r.err, "error: keyset ROLLBACK: sequence 1 is older than sequence 2")) << r.err;
  r = reader.vellum({"gpg", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "✗ keyset ROLLBACK")) << r.err;
  r = reader.vellum({"sync", "alice", "host.example", "--dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "✗ keyset ROLLBACK")) << r.err;

  // Sequence 2 again, but another document: a second version of history.
  keyset::Keyset twin = draft("alice", 2, id);
  twin.Keys = {sshEntry(other, "other")};
  const keyset::Signed twinSigned = sign(twin, id);
  store(srv, "alice", twinSigned);
  r = reader.vellum({"verify", "alice"});
  EXPECT_EQ(r.status, 1);
  const std::string want = fmt::format("✗ keyset EQUIVOCATION: sequence 2 was verified ");
  EXPECT_TRUE(contains(r.out, want)) << r.out;
  EXPECT_TRUE(contains(r.out, fmt::format("with payload hash {}…, now served with {}…",
                                          translog::HashPayload(*keyset::Marshal(v2)).substr(0, 16),
                                          translog::HashPayload(twinSigned.Payload).substr(0, 16))))
      << r.out;
  r = reader.vellum({"sync", "alice", "host.example", "--dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");

  auto record = trustStore().Load();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Users["alice"].Sequence, 2u);
  EXPECT_EQ(record->Users["alice"].PayloadHash, translog::HashPayload(*keyset::Marshal(v2)));

  // The next honest keyset passes.
  keyset::Keyset v3 = draft("alice", 3, id);
  publish(srv, v3, id);
  expectClean({"verify", "alice"});
}

// Trust on first use: a new identity key is refused like a changed host key,
// with the ways out in the message; a pin or --accept-new-identity lets it
// through, and from then on it is the one remembered.
TEST_F(Trust, ChangedIdentityUnderTrustOnFirstUse) {
  KeyPair id = makeKey(keys, "id");
  KeyPair rotated = makeKey(keys, "rotated");
  publish(srv, draft("alice", 1, id), id);
  expectClean({"verify", "alice"});
  publish(srv, draft("alice", 2, rotated), rotated);

  for (const char* command : {"verify", "gpg"}) {
    const RunResult r = reader.vellum({command, "alice"});
    EXPECT_EQ(r.status, 1) << command;
    const std::string shown = command == std::string("verify") ? r.out : r.err;
    EXPECT_TRUE(
        contains(shown, "✗ identity key CHANGED: " + rotated.fingerprint + ", not " + id.fingerprint + " (first seen "))
        << shown;
    EXPECT_TRUE(contains(shown,
                         "then pin it with --pinned, or accept it once: vellum verify alice "
                         "--accept-new-identity\n"))
        << shown;
  }
  const RunResult r = reader.vellum({"sync", "alice", "host.example", "--dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");

  // Accepted once, and only by verify.
  RunResult accepted = reader.vellum({"verify", "alice", "--accept-new-identity"});
  EXPECT_EQ(accepted.status, 0) << accepted.out << accepted.err;
  EXPECT_TRUE(contains(accepted.out, "✓ identity key changed from " + id.fingerprint + " (first seen "))
      << accepted.out;
  EXPECT_TRUE(contains(accepted.out, ") — accepted with --accept-new-identity\n")) << accepted.out;
  EXPECT_FALSE(contains(accepted.out, "✗")) << accepted.out;
  expectClean({"verify", "alice"});
  expectClean({"verify", "alice", "--accept-new-identity"});  // nothing to accept: no extra line

  // With a pinned file the pin decides, whatever was seen before.
  publish(srv, draft("alice", 3, id), id);
  const std::string pins = keys.file("pins");
  writeFile(pins, "alice " + id.publicLine + "\n");
  expectClean({"verify", "alice", "--pinned", pins});
  expectClean({"verify", "alice"});
}

// The checkpoint key: another one than seen before is a failed line (not
// fatal), and is not remembered; one pinned by hand decides from the first
// run on.
TEST_F(Trust, CheckpointKeyChangeAndPinning) {
  KeyPair id = makeKey(keys, "id");
  KeyPair laptop = makeKey(keys, "laptop");
  keyset::Keyset ks = draft("alice", 1, id);
  ks.Keys = {sshEntry(laptop, "laptop")};
  publish(srv, ks, id);
  expectClean({"verify", "alice"});
  const std::string serviceKeyLine = readFile(srv.dataDir() + "/service_key.pub");
  auto serviceKey = keyset::ParseAuthorizedKey(serviceKeyLine);
  ASSERT_TRUE(serviceKey);

  srv.setFault("other-checkpoint-key");
  const std::string otherKeyLine = readFile(srv.dataDir() + "/other_service_key.pub");
  auto otherKey = keyset::ParseAuthorizedKey(otherKeyLine);
  ASSERT_TRUE(otherKey);
  for (int run = 0; run < 2; ++run) {  // the failed run changed nothing
    const RunResult r = reader.vellum({"verify", "alice"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "✓ log checkpoint signed by service (seq ")) << r.out;
    EXPECT_TRUE(contains(r.out, "✗ checkpoint key CHANGED: " + otherKey->key.fingerprint() + ", not " +
                                    serviceKey->key.fingerprint() + " (first seen "))
        << r.out;
    EXPECT_TRUE(contains(r.out, "if the service announced a new key, pin it for " + srv.url() + " in " +
                                    reader.configHome() + "/vellum/service-keys\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\nlaptop ")) << "not fatal: the table follows\n" << r.out;
  }
  srv.setFault("none");
  expectClean({"verify", "alice"});

  // The new key pinned by hand: accepted, and the old one is now the stranger.
  const std::string pinFile = reader.configHome() + "/vellum/service-keys";
  writeFile(pinFile, "# pinned by hand\n" + srv.url() + " " + otherKeyLine, 0600);
  srv.setFault("other-checkpoint-key");
  expectClean({"verify", "alice"});
  srv.setFault("none");
  RunResult r = reader.vellum({"verify", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "✗ checkpoint key " + serviceKey->key.fingerprint() + " is not the one pinned for " +
                                  srv.url() + " in " + pinFile + "\n"))
      << r.out;

  // A fresh reader with a pin: from the first run on.
  Sandbox fresh;
  configure(fresh, srv);
  run("mkdir", {"-p", fresh.configHome() + "/vellum"});
  writeFile(fresh.configHome() + "/vellum/service-keys", srv.url() + " " + otherKeyLine, 0600);
  r = fresh.vellum({"verify", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "✗ checkpoint key " + serviceKey->key.fingerprint() + " is not the one pinned")) << r.out;
  // A pin file that does not parse stops before any panel line.
  writeFile(fresh.configHome() + "/vellum/service-keys", srv.url() + "\n", 0600);
  r = fresh.vellum({"verify", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: service keys " + fresh.configHome() +
                       "/vellum/service-keys line 1: expected '<server URL> <key>'\n");
}

// A checkpoint key pinned by hand is enforced: a checkpoint that cannot be
// had is then a failure, not a skipped line. The pin and the configuration
// spell the service differently (a trailing "/"): one service all the same.
TEST_F(Trust, APinnedCheckpointKeyCannotBeLeftOut) {
  KeyPair id = makeKey(keys, "id");
  publish(srv, draft("alice", 1, id), id);
  const std::string serviceKeyLine = readFile(srv.dataDir() + "/service_key.pub");
  const std::string pinFile = reader.configHome() + "/vellum/service-keys";

  // Without a pin the unreachable checkpoint is skipped.
  srv.setFault("no-checkpoint");
  expectClean({"verify", "alice"});

  for (const std::string& spelling : {srv.url() + "/", srv.url()}) {
    SCOPED_TRACE(spelling);
    writeFile(pinFile, spelling + " " + serviceKeyLine, 0600);
    srv.setFault("no-checkpoint");
    RunResult r = reader.vellum({"verify", "alice"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "✗ log checkpoint could not be fetched: server: checkpoint unavailable (HTTP 503) — "
                                "a checkpoint key is pinned for " +
                                    srv.url() + " in " + pinFile + "\n"))
        << r.out;
    EXPECT_EQ(r.err, "error: verification finished with failures\n");
    srv.setFault("other-checkpoint-key");
    r = reader.vellum({"verify", "alice"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, " is not the one pinned for " + srv.url() + " in " + pinFile + "\n")) << r.out;
    srv.setFault("none");
    expectClean({"verify", "alice"});
  }

  // The configuration with the trailing "/" reads the same trust store and
  // the same pin.
  configureServer(reader, srv.url() + "/", "");
  srv.setFault("no-checkpoint");
  const RunResult r = reader.vellum({"verify", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "✗ log checkpoint could not be fetched: ")) << r.out;
  const std::string store = reader.configHome() + "/vellum/trust";
  EXPECT_EQ(std::count_if(std::filesystem::directory_iterator(store), std::filesystem::directory_iterator(),
                          [](const auto& e) { return e.path().extension() == ".json"; }),
            1);
}

// A checkpoint older than one seen before: the log was rolled back.
TEST_F(Trust, OlderCheckpointThanSeenBefore) {
  KeyPair alice = makeKey(keys, "alice");
  KeyPair bob = makeKey(keys, "bob");
  publish(srv, draft("alice", 1, alice), alice);
  const std::uint64_t bobSeq = publish(srv, draft("bob", 1, bob), bob);
  expectClean({"verify", "bob"});  // sees the checkpoint of bob's entry

  srv.setFault("older-checkpoint");
  RunResult r = reader.vellum({"verify", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, fmt::format("✓ log checkpoint signed by service (seq {})\n", bobSeq - 1))) << r.out;
  EXPECT_TRUE(contains(
      r.out, fmt::format("✗ log ROLLBACK: checkpoint seq {} is older than seq {}, seen before\n", bobSeq - 1, bobSeq)))
      << r.out;
  // The same fault for a reader that never saw the newer checkpoint: nothing
  // to compare with, and alice's entry is covered.
  Sandbox fresh;
  configure(fresh, srv);
  r = fresh.vellum({"verify", "alice"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(contains(r.out, "✗")) << r.out;
}

// A damaged store is reported, left as it is, and stops every reader.
TEST_F(Trust, DamagedStoreIsReportedAndKept) {
  KeyPair id = makeKey(keys, "id");
  publish(srv, draft("alice", 1, id), id);
  expectClean({"verify", "alice"});
  const std::string path = trustStore().Path();
  const std::string good = readFile(path);
  const std::string damaged = good.substr(0, good.size() / 2);
  writeFile(path, damaged, 0600);
  for (const char* command : {"verify", "gpg"}) {
    const RunResult r = reader.vellum({command, "alice"});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_TRUE(r.err.starts_with("error: trust store " + path + " is damaged: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "move it away to start afresh")) << r.err;
  }
  EXPECT_EQ(readFile(path), damaged);
}

// Two verify processes at once on one store, a few hundred times: both pass,
// and the store, started afresh for each pair, holds both handles (no lost
// update) and always decodes (never torn).
TEST_F(Trust, RacingVerifiesLeaveTheStoreIntact) {
  KeyPair alice = makeKey(keys, "alice");
  KeyPair bob = makeKey(keys, "bob");
  publish(srv, draft("alice", 1, alice), alice);
  publish(srv, draft("bob", 1, bob), bob);
  const std::string path = trustStore().Path();
  int failures = 0;
  for (int pair = 0; pair < 200 && failures < 3; ++pair) {
    std::remove(path.c_str());
    // Every fourth pair races on one handle, the others on two.
    const std::string second = pair % 4 == 0 ? "alice" : "bob";
    Process a(vellumPath(), {"verify", "alice"}, reader.options());
    Process b(vellumPath(), {"verify", second}, reader.options());
    const RunResult ra = a.wait(std::chrono::seconds(60));
    const RunResult rb = b.wait(std::chrono::seconds(60));
    auto record = trustStore().Load();
    const bool intact = record && record->Users.size() == (second == "alice" ? 1u : 2u);
    if (ra.status != 0 || rb.status != 0 || !intact) {
      ++failures;
      ADD_FAILURE() << "pair " << pair << ": "
                    << (record ? fmt::format("{} users", record->Users.size()) : record.error().text()) << "\n"
                    << ra.out << ra.err << rb.out << rb.err;
    }
  }
  auto record = trustStore().Load();
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->Users["alice"].Identity, alice.fingerprint);
  EXPECT_EQ(record->Users["bob"].Identity, bob.fingerprint);
  // No temporary file was left behind.
  const std::string name = path.substr(path.rfind('/') + 1);
  EXPECT_EQ(run("ls", {"-A", path.substr(0, path.rfind('/'))}).out, name + "\n" + name + ".lock\n");
}

}  // namespace
