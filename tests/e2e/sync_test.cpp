// sync: the built program against the local directory service and a real
// sshd on 127.0.0.1, logging in to a throwaway account with a temporary home.
// `ssh` is a wrapper first on PATH that records its arguments and standard
// input, then runs the real ssh with the test's options.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/crafted_keyset.h"
#include "e2e/harness.h"
#include "e2e/sshd.h"
#include "util/text.h"
#include "util/time.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::crafted;

const std::string kNote =
    "note: verifying TOFU (no --pinned file) — the signature was checked, but the identity key is trusted on first "
    "use\n";

// "TYPE BASE64" of a public key line, without its comment.
std::string keyText(const KeyPair& kp) {
  const auto f = util::fields(kp.publicLine);
  return std::string(f[0]) + " " + std::string(f[1]);
}

std::string block(const std::string& handle, const std::vector<std::string>& lines) {
  std::string b = "# >>> vellum:" + handle + " >>>\n";
  for (const auto& l : lines) b += l + "\n";
  return b + "# <<< vellum:" + handle + " <<<\n";
}

// The script the server runs, row by row.
std::string remoteScript(const std::string& handle, const std::string& managedBlock, int keys) {
  const std::string label = "vellum:" + handle;
  return "set -e\n"
         "umask 077\n"
         "mkdir -p \"$HOME/.ssh\"\n"
         "f=\"$HOME/.ssh/authorized_keys\"\n"
         "touch \"$f\"\n"
         "tmp=\"$f.vellum.$$\"\n"
         "trap 'rm -f \"$tmp\"' EXIT\n"
         "awk -v start=\"# >>> " +
         label + " >>>\" -v end=\"# <<< " + label +
         " <<<\" '\n"
         "  $0 == start {skip=1; next}\n"
         "  $0 == end   {skip=0; next}\n"
         "  !skip {print}\n"
         "  END {if (skip) {print \"vellum: \" FILENAME \" has \\\"\" start \"\\\" without its end marker \\\"\" end "
         "\"\\\"; nothing was changed\" > \"/dev/stderr\"; exit 1}}\n"
         "' \"$f\" > \"$tmp\"\n"
         "cat >> \"$tmp\" <<'VELLUM_BLOCK_EOF'\n" +
         managedBlock +
         "VELLUM_BLOCK_EOF\n"
         "mv \"$tmp\" \"$f\"\n"
         "chmod 600 \"$f\"\n"
         "echo \"vellum: installed " +
         std::to_string(keys) + " key(s) for " + handle + "\"\n";
}

class Sync : public testing::Test {
 protected:
  void SetUp() override {
    ::chmod(work.path().c_str(), 0711);  // the throwaway account must reach its home inside
    client = std::make_unique<KeyPair>(makeKey(keys, "client"));
    writeSshWrapper(1);  // nothing listens on port 1: a sync that must not connect never gets far
    configure(sb, srv);
  }

  // The wrapper records what vellum gave it, then runs the real ssh.
  void writeSshWrapper(int port) {
    std::filesystem::create_directories(work.file("bin"));
    writeFile(work.file("bin/ssh"),
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > " +
                  work.file("ssh-args") + "\n" + "cat > " + work.file("ssh-stdin") + "\n" + "exec " + realSsh(port) +
                  " \"$@\" < " + work.file("ssh-stdin") + "\n",
              0755);
  }

  // The real ssh with the test's client key and options, to the sshd on `port`.
  std::string realSsh(int port) const {
    std::string command = "/usr/bin/ssh";
    for (const auto& option : sshClientOptions(port, client->privatePath)) command += " " + option;
    return command;
  }

  RunResult sync(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"sync"};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions o;
    o.env = {{"PATH", work.file("bin") + ":" + std::string(std::getenv("PATH"))}};
    return sb.vellum(all, o);
  }

  bool sshStarted() const { return std::filesystem::exists(work.file("ssh-args")); }

  DevServer srv{std::vector<std::string>{"--test-hooks"}};
  Sandbox sb;
  TempDir keys{"vellum-sync-keys"};
  TempDir work{"vellum-sync"};
  std::unique_ptr<KeyPair> client;
};

TEST_F(Sync, DryRunPrintsExactlyTheBlock) {
  KeyPair id = makeKey(keys, "id");
  KeyPair laptop = makeKey(keys, "laptop");
  KeyPair phone = makeKey(keys, "phone");
  KeyPair old = makeKey(keys, "old");
  keyset::Keyset ks = draft("alice", 1, id);
  ks.Keys = {sshEntry(laptop, "laptop"), sshEntry(phone, "phone", at("2099-05-06T10:00:00+02:00")),
             sshEntry(old, "old", at("2020-01-01T00:00:00Z"))};
  publish(srv, ks, id);
  const std::string expected = block("alice", {"expiry-time=\"20990506080000\" " + keyText(phone) + " alice/phone",
                                               keyText(laptop) + " alice/laptop"});

  auto r = sync({"alice", "nowhere.example", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, kNote);

  const std::string pins = keys.file("pins");
  writeFile(pins, "alice " + id.publicLine + "\n");
  r = sync({"--dry-run", "alice", "--pinned", pins, "nowhere.example"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");

  // A failed log check is reported and the sync goes on.
  srv.setFault("head-mismatch");
  r = sync({"alice", "nowhere.example", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "✗ log head does not match the served keyset (split view?)\n" + kNote);
  srv.setFault("none");

  EXPECT_FALSE(sshStarted());
}

TEST_F(Sync, RefusesBeforeConnecting) {
  KeyPair id = makeKey(keys, "id");
  KeyPair laptop = makeKey(keys, "laptop");
  keyset::Keyset alice = draft("alice", 1, id);
  alice.Keys = {sshEntry(laptop, "laptop")};
  publish(srv, alice, id);

  keyset::Keyset erin = draft("erin", 1, id);
  erin.Keys = {sshEntry(laptop, "laptop", at("2020-01-01T00:00:00Z"))};
  publish(srv, erin, id);

  // A line feed in a label would end the key line and start another one.
  keyset::Keyset frank = draft("frank", 1, id);
  frank.Keys = {
      sshEntry(laptop, "a\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB2sHd2p4U8M1w2bTvuJq0sxs3M3UHD0xx4dMLbKcNp1 evil")};
  publish(srv, frank, id);

  // DEL is legal inside a JSON string and prints nothing on a terminal.
  keyset::Keyset heidi = draft("heidi", 1, id);
  heidi.Keys = {sshEntry(laptop, "desk\x7f")};
  publish(srv, heidi, id);

  keyset::Keyset grace = draft("grace", 1, id);
  grace.IssuedAt = nowSeconds().add(-std::chrono::hours(240));
  grace.ValidUntil = nowSeconds().add(-std::chrono::hours(1));
  grace.Keys = {sshEntry(laptop, "laptop")};
  publish(srv, grace, id);
  const std::string expired = "keyset: expired at " + util::formatRFC3339Seconds(grace.ValidUntil);
  const std::string otherHandle = R"(keyset is signed for handle "alice", not for "frank")";

  struct Case {
    std::string name;
    std::string fault;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"one argument", "none", {"alice"}, "error: usage: vellum sync HANDLE [USER@]HOST [--pinned FILE] [--dry-run]\n"},
      {"three arguments",
       "none",
       {"alice", "h1", "h2"},
       "error: usage: vellum sync HANDLE [USER@]HOST [--pinned FILE] [--dry-run]\n"},
      // The handle is written into the script the server runs.
      {"handle with shell text",
       "none",
       {"alice\"; rm -rf ~; \"", "h"},
       "error: invalid handle \"alice\\\"; rm -rf ~; \\\"\"\n"},
      {"handle in upper case", "none", {"Alice", "h"}, "error: invalid handle \"Alice\"\n"},
      {"no active keys",
       "none",
       {"erin", "h"},
       kNote + "error: @erin has no active keys — refusing to sync an empty block (use revoke + sync deliberately)\n"},
      {"control character in a key line",
       "none",
       {"frank", "h"},
       kNote +
           "error: @frank has a key line with a control character — refusing to sync (label "
           "\"a\\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB2sHd2p4U8M1w2bTvuJq0sxs3M3UHD0xx4dMLbKcNp1 evil\", " +
           laptop.fingerprint + ")\n"},
      {"DEL in a label",
       "none",
       {"heidi", "h"},
       kNote + "error: @heidi has a key line with a control character — refusing to sync (label \"desk\\x7f\", " +
           laptop.fingerprint + ")\n"},
      {"expired keyset",
       "none",
       {"grace", "h"},
       "✗ keyset signature INVALID: " + expired + "\nerror: " + expired + "\n"},
      {"another handle's keyset",
       "serve-handle",
       {"frank", "h"},
       "✗ keyset signature INVALID: " + otherHandle + "\nerror: " + otherHandle + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.setFault(c.fault, c.fault == "serve-handle" ? "alice" : "");
    const auto r = sync(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(sshStarted());
  }
  srv.setFault("none");
}

// ssh itself, without a server: what it is given, its output passing
// through, and its failures, through a stand-in first on PATH.
TEST_F(Sync, HandsTheScriptToSshAndReportsItsFailure) {
  KeyPair id = makeKey(keys, "id");
  KeyPair laptop = makeKey(keys, "laptop");
  keyset::Keyset ks = draft("alice", 1, id);
  ks.Keys = {sshEntry(laptop, "laptop")};
  publish(srv, ks, id);
  const std::string oneKey = block("alice", {keyText(laptop) + " alice/laptop"});

  TempDir fake{"vellum-fake-ssh"};
  TempDir empty{"vellum-no-ssh"};
  std::filesystem::create_directories(fake.file("bin"));
  // PATH holds only the stand-in, so it names cat by its path.
  writeFile(fake.file("bin/ssh"),
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > " +
                fake.file("args") + "\n/bin/cat > " + fake.file("stdin") +
                "\necho 'remote: done'\necho 'ssh: note' >&2\nexit \"$FAKE_SSH_STATUS\"\n",
            0755);

  struct Case {
    std::string name;
    std::string path;
    std::string status;
    std::string out;
    std::string err;
    int exit;
  };
  const std::vector<Case> cases = {
      {"ssh succeeds", fake.file("bin"), "0",
       "remote: done\n✓ synced @alice → admin@host.example (1 keys, managed block)\n", kNote + "ssh: note\n", 0},
      {"ssh fails", fake.file("bin"), "5", "remote: done\n",
       kNote + "ssh: note\nerror: ssh to admin@host.example failed: exit status 5\n", 1},
      {"no ssh on the search path", empty.path(), "0", "",
       kNote + "error: ssh to admin@host.example failed: exec: \"ssh\": executable file not found in $PATH\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(fake.file("args"));
    std::filesystem::remove(fake.file("stdin"));
    RunOptions o;
    o.env = {{"PATH", c.path}, {"FAKE_SSH_STATUS", c.status}};
    const auto r = sb.vellum({"sync", "alice", "admin@host.example"}, o);
    EXPECT_EQ(r.status, c.exit);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.path == fake.file("bin")) {
      EXPECT_EQ(readFile(fake.file("args")), "admin@host.example\nsh -s\n");
      EXPECT_EQ(readFile(fake.file("stdin")), remoteScript("alice", oneKey, 1));
    }
  }
}

// A real sshd on a free port of 127.0.0.1 and a throwaway account whose home
// lies in the test's temporary directory.
class SyncToSshd : public Sync {
 protected:
  void SetUp() override {
    if (const std::string why = sshdUnavailable(); !why.empty()) GTEST_SKIP() << why;
    Sync::SetUp();

    home = work.file("home");
    std::filesystem::create_directories(home);
    account.emplace("vtest", home, "/bin/sh");
    user = account->name();
    ASSERT_EQ(::chown(home.c_str(), account->uid(), account->gid()), 0);
    ::chmod(home.c_str(), 0700);

    // sshd reads the login keys from here, so the authorized_keys file that
    // sync maintains is left to the test alone.
    std::filesystem::create_directories(work.file("auth"));
    ::chmod(work.file("auth").c_str(), 0755);
    writeFile(work.file("auth/" + user), client->publicLine + "\n", 0644);

    sshd.emplace(fmt::format("AuthorizedKeysFile {}/auth/%u\nAllowUsers {}\n", work.path(), user));
    writeSshWrapper(sshd->port());
  }

  void TearDown() override {
    sshd.reset();
    account.reset();
  }

  std::string authorizedKeys() const { return readFile(home + "/.ssh/authorized_keys"); }
  std::string sshLog() const { return sshd->log(); }
  // The names in the account's ~/.ssh, sorted: a temporary file left behind shows here.
  std::vector<std::string> sshDirectory() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home + "/.ssh")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string user, home;
  std::optional<LocalAccount> account;
  std::optional<Sshd> sshd;
};

TEST_F(SyncToSshd, InstallsAndReplacesTheManagedBlock) {
  KeyPair id = makeKey(keys, "id");
  KeyPair laptop = makeKey(keys, "laptop");
  KeyPair phone = makeKey(keys, "phone");
  KeyPair unrelated = makeKey(keys, "unrelated");
  KeyPair bobKey = makeKey(keys, "bob-desk");

  // The phone key expires a few seconds from now, during the test.
  const util::Time soon = nowSeconds().add(std::chrono::seconds(4));
  keyset::Keyset ks = draft("alice", 1, id);
  ks.Keys = {sshEntry(laptop, "laptop"), sshEntry(phone, "phone", soon)};
  publish(srv, ks, id);

  const std::string before = unrelated.publicLine + "\n" + "# kept as it is\n" +
                             block("bob", {keyText(bobKey) + " bob/desk"}) + "command=\"/bin/true\" " +
                             keyText(unrelated) + " restricted\n";
  std::filesystem::create_directories(home + "/.ssh");
  writeFile(home + "/.ssh/authorized_keys", before, 0644);
  ASSERT_EQ(run("chown", {"-R", user + ":", home + "/.ssh"}).status, 0);

  const util::Civil c = soon.utc().civil();
  const std::string expiry =
      fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  const std::string twoKeys = block("alice", {"expiry-time=\"" + expiry + "\" " + keyText(phone) + " alice/phone",
                                              keyText(laptop) + " alice/laptop"});
  const std::string host = user + "@127.0.0.1";

  auto r = sync({"alice", host});
  ASSERT_EQ(r.status, 0) << r.err << sshLog();
  EXPECT_EQ(r.out, "vellum: installed 2 key(s) for alice\n✓ synced @alice → " + host + " (2 keys, managed block)\n");
  EXPECT_EQ(r.err, kNote);
  EXPECT_EQ(readFile(work.file("ssh-args")), host + "\nsh -s\n");
  EXPECT_EQ(readFile(work.file("ssh-stdin")), remoteScript("alice", twoKeys, 2));
  EXPECT_EQ(authorizedKeys(), before + twoKeys);
  struct stat st {};
  ASSERT_EQ(::stat((home + "/.ssh/authorized_keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same keyset again: one block, at the end, everything else in place.
  r = sync({"alice", host});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(authorizedKeys(), before + twoKeys);

  // Once the phone key has expired, syncing removes it from the server.
  while (!util::now().after(soon)) std::this_thread::sleep_for(100ms);
  const std::string oneKey = block("alice", {keyText(laptop) + " alice/laptop"});
  r = sync({"alice", host});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "vellum: installed 1 key(s) for alice\n✓ synced @alice → " + host + " (1 keys, managed block)\n");
  EXPECT_EQ(readFile(work.file("ssh-stdin")), remoteScript("alice", oneKey, 1));
  EXPECT_EQ(authorizedKeys(), before + oneKey);

  // A failing ssh is the command's error, and the file stays as it was.
  r = sync({"alice", "nosuchuser@127.0.0.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string tail = "error: ssh to nosuchuser@127.0.0.1 failed: exit status 255\n";
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  EXPECT_EQ(authorizedKeys(), before + oneKey);
}

// A keyset signed by its owner may still carry a public_key text that
// different splitters read as different keys, or options in front of the
// key. What reaches the server must be the key whose fingerprint was
// checked, with the handle's comment and nothing else of the text. The
// keysets are signed by ssh-keygen.
TEST_F(SyncToSshd, InstallsOnlyTheKeyItChecked) {
  KeyPair id = makeKey(keys, "id");
  KeyPair checked = makeKey(keys, "checked");
  KeyPair other = makeKey(keys, "other");
  const std::string otherB64(util::fields(other.publicLine)[1]);
  const std::string host = user + "@127.0.0.1";
  const std::string installed = block("alice", {keyText(checked) + " alice/laptop"});

  const struct {
    const char* name;
    std::string publicKey;
  } cases[] = {
      {"form feed", "ssh-ed25519\f" + otherB64 + " " + checked.publicLine},
      {"vertical tab", "ssh-ed25519\v" + otherB64 + " " + checked.publicLine},
      {"carriage return", "ssh-ed25519\r" + otherB64 + " " + checked.publicLine},
      {"line feed", "ssh-ed25519\n" + otherB64 + " " + checked.publicLine},
      {"no-break space", "ssh-ed25519\u00a0" + otherB64 + " " + checked.publicLine},
      {"ideographic space", "ssh-ed25519\u3000" + otherB64 + " " + checked.publicLine},
      {"command option", "command=\"/bin/sh -c 'id; id'\" " + checked.publicLine},
      {"several options", "restrict,pty,from=\"*\" " + checked.publicLine},
  };
  std::uint64_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyset::Keyset ks = draft("alice", ++sequence, id);
    ks.Keys = {sshEntry(checked, "laptop")};
    ks.Keys[0].PublicKey = c.publicKey;
    store(srv, "alice", signWithSshKeygen(marshal(ks), id, keys));

    auto r = sync({"alice", "nowhere.example", "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, installed);
    // Start each round from another file, so that a round which installs
    // nothing cannot pass on the previous round's result.
    std::filesystem::create_directories(home + "/.ssh");
    writeFile(home + "/.ssh/authorized_keys", other.publicLine + "\n", 0600);
    ASSERT_EQ(run("chown", {"-R", user + ":", home + "/.ssh"}).status, 0);
    r = sync({"alice", host});
    EXPECT_EQ(r.status, 0) << r.err << sshLog();
    EXPECT_EQ(authorizedKeys(), other.publicLine + "\n" + installed);
  }

  // Readers differ on which of two same-named members wins, so a signed
  // payload that names a member twice is refused, and nothing is installed.
  keyset::Keyset ks = draft("alice", ++sequence, id);
  ks.Keys = {sshEntry(other, "mallory")};
  std::string payload = marshal(ks);
  const std::string handle = "\"handle\": \"alice\",";
  payload.replace(payload.find(handle), handle.size(), "\"handle\": \"mallory\",\n  " + handle);
  store(srv, "alice", signWithSshKeygen(payload, id, keys));
  const std::string refused = "keyset: malformed payload: repeated member \"handle\"";
  const auto r = sync({"alice", host});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "✗ keyset signature INVALID: " + refused + "\nerror: " + refused + "\n");
  EXPECT_EQ(authorizedKeys(), other.publicLine + "\n" + installed);
}

// A sync that stops half way leaves the remote authorized_keys file as it
// was: the script works on a temporary file and moves it into place last.
TEST_F(SyncToSshd, AFailureHalfWayLeavesTheFileAsItWas) {
  KeyPair id = makeKey(keys, "id");
  KeyPair laptop = makeKey(keys, "laptop");
  KeyPair old = makeKey(keys, "old");
  keyset::Keyset ks = draft("alice", 1, id);
  ks.Keys = {sshEntry(laptop, "laptop")};
  publish(srv, ks, id);
  const std::string host = user + "@127.0.0.1";
  const std::string before = old.publicLine + "\n" + block("alice", {keyText(old) + " alice/old"});
  const std::string script = remoteScript("alice", block("alice", {keyText(laptop) + " alice/laptop"}), 1);
  const std::size_t beforeMove = script.find("mv \"$tmp\"");
  ASSERT_NE(beforeMove, std::string::npos);

  const auto sshWith = [&](const std::string& body) {
    writeFile(work.file("bin/ssh"), "#!/bin/sh\nssh() { " + realSsh(sshd->port()) + " \"$@\"; }\n" + body, 0755);
  };
  const struct {
    const char* name;
    std::string ssh;         // the stand-in's body; "$@" are vellum's arguments
    bool readOnlyDirectory;  // .ssh made read-only before the sync
    std::string err;         // the end of standard error
  } cases[] = {
      // The connection drops after the server has run all but the move.
      {"connection dropped", fmt::format("head -c {} | ssh \"$@\"\nexit 255\n", beforeMove), false,
       "error: ssh to " + host + " failed: exit status 255\n"},
      // The temporary file cannot be made beside authorized_keys.
      {"a remote step fails", "ssh \"$@\"\n", true, "error: ssh to " + host + " failed: exit status 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(home + "/.ssh");
    ::chmod((home + "/.ssh").c_str(), 0700);
    writeFile(home + "/.ssh/authorized_keys", before, 0600);
    ASSERT_EQ(run("chown", {"-R", user + ":", home + "/.ssh"}).status, 0);
    if (c.readOnlyDirectory) ::chmod((home + "/.ssh").c_str(), 0500);
    sshWith(c.ssh);
    const auto r = sync({"alice", host});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("✓"), std::string::npos) << r.out;
    ASSERT_GE(r.err.size(), c.err.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err) << r.err;
    EXPECT_EQ(authorizedKeys(), before);
    EXPECT_EQ(sshDirectory(), std::vector<std::string>{"authorized_keys"});
  }
  ::chmod((home + "/.ssh").c_str(), 0700);
}

// A start marker that is never closed would make the rewrite drop every line
// after it, the user's own keys among them. The server refuses such a file
// and leaves it alone; CRLF lines elsewhere are kept as they are.
TEST_F(SyncToSshd, AnUnclosedBlockChangesNothing) {
  KeyPair id = makeKey(keys, "id");
  KeyPair laptop = makeKey(keys, "laptop");
  KeyPair old = makeKey(keys, "old");
  KeyPair mine = makeKey(keys, "mine");
  keyset::Keyset ks = draft("alice", 1, id);
  ks.Keys = {sshEntry(laptop, "laptop")};
  publish(srv, ks, id);
  const std::string host = user + "@127.0.0.1";
  const std::string start = "# >>> vellum:alice >>>";
  const std::string end = "# <<< vellum:alice <<<";
  const std::string oldKey = keyText(old) + " alice/old\n";
  const std::string installed = block("alice", {keyText(laptop) + " alice/laptop"});
  const std::string refused = kNote + "vellum: " + home + "/.ssh/authorized_keys has \"" + start +
                              "\" without its end marker \"" + end + "\"; nothing was changed\n" + "error: ssh to " +
                              host + " failed: exit status 1\n";

  const struct {
    const char* name;
    std::string before;
    std::string after;  // empty: the sync is refused and the file left as it was
  } cases[] = {
      {"no end marker", old.publicLine + "\n" + start + "\n" + oldKey + mine.publicLine + "\n", ""},
      {"end marker with a carriage return", start + "\n" + oldKey + end + "\r\n" + mine.publicLine + "\n", ""},
      {"another handle's end marker", start + "\n" + oldKey + "# <<< vellum:bob <<<\n" + mine.publicLine + "\n", ""},
      {"opened again after a closed block",
       start + "\n" + oldKey + end + "\n" + mine.publicLine + "\n" + start + "\n" + oldKey, ""},
      {"CRLF lines outside the markers",
       mine.publicLine + "\r\n" + start + "\n" + oldKey + end + "\n" + "# mine too\r\n",
       mine.publicLine + "\r\n" + "# mine too\r\n" + installed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(home + "/.ssh");
    writeFile(home + "/.ssh/authorized_keys", c.before, 0600);
    ASSERT_EQ(run("chown", {"-R", user + ":", home + "/.ssh"}).status, 0);
    const auto r = sync({"alice", host});
    if (c.after.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, refused);
      EXPECT_EQ(authorizedKeys(), c.before);
    } else {
      EXPECT_EQ(r.status, 0) << r.err << sshLog();
      EXPECT_EQ(r.out,
                "vellum: installed 1 key(s) for alice\n✓ synced @alice → " + host + " (1 keys, managed block)\n");
      EXPECT_EQ(r.err, kNote);
      EXPECT_EQ(authorizedKeys(), c.after);
    }
    EXPECT_EQ(sshDirectory(), std::vector<std::string>{"authorized_keys"});
  }
}

}  // namespace
