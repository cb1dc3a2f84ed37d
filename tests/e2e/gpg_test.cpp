// publish-gpg and gpg against the local directory service, with the real gpg
// in temporary GnuPG homes.

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/apiclient.h"
#include "e2e/harness.h"
#include "keyauth/keyauth.h"
#include "keyset/keyset.h"
#include "pgpkey/pgpkey.h"
#include "util/base64.h"
#include "util/json_writer.h"
#include "util/text.h"
#include "util/time.h"

namespace {

using e2e::DevServer;
using e2e::RunOptions;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::TempDir;

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A GnuPG home under /tmp with a short name: the agent's socket lives in it
// and socket paths are short.
class GnuPGHome {
 public:
  // The template sits in a std::string because mkdtemp writes the generated name into the buffer
  // it is given. When it fails, the constructor throws, so the destructor does not run and there
  // is no directory to remove.
  GnuPGHome() {
    std::string tmpl = "/tmp/vgXXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp /tmp/vgXXXXXX failed");
    path_ = tmpl;
  }
  // Each object owns its directory and removes it when destroyed. A copy would delete the home
  // while the other object still uses it.
  GnuPGHome(const GnuPGHome&) = delete;
  GnuPGHome& operator=(const GnuPGHome&) = delete;
  // The agent is stopped before the directory goes, because gpg starts one on demand and it
  // outlives the gpg call that started it. The run is limited to ten seconds, its result is
  // dropped, and remove_all takes an error code so that a failed cleanup does not throw from a
  // destructor.
  ~GnuPGHome() {
    RunOptions o = options();
    o.timeout = std::chrono::seconds(10);
    (void)e2e::run("gpgconf", {"--kill", "gpg-agent"}, o);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }

  // Returns a fresh value on each call, so callers can add an input or a timeout to their own copy
  // without touching later runs.
  RunOptions options() const {
    RunOptions o;
    o.env = {{"GNUPGHOME", path_}};
    return o;
  }

  // Takes the arguments by value because it puts --batch in front of them, which keeps gpg from
  // asking questions on a terminal. The input becomes gpg's standard input, as the --import call
  // needs.
  RunResult gpg(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
    args.insert(args.begin(), "--batch");
    RunOptions o = options();
    o.input = std::move(input);
    return e2e::run("gpg", args, o);
  }

  // A signing-only primary key without a passphrase; returns its fingerprint.
  std::string generate(const std::string& userID, const std::string& algo = "ed25519") const {
    // The new key is found by comparing the keyring before and after, not by searching for the
    // user ID. That still works when several keys share an email address, which some tests set up
    // on purpose. Loopback pinentry with an empty passphrase avoids a prompt.
    const auto before = fingerprints();
    const RunResult r =
        gpg({"--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key", userID, algo, "sign", "never"});
    if (r.status != 0) throw std::runtime_error("gpg --quick-gen-key " + userID + ": " + r.err);
    for (const auto& f : fingerprints()) {
      if (before.count(f) == 0) return f;
    }
    throw std::runtime_error("no new key after generating " + userID);
  }

  // The primary keys' fingerprints in the public keyring.
  std::set<std::string> fingerprints() const {
    // Reads gpg's colon-separated listing line by line. Subkeys have fpr records too, so a flag
    // set by a pub record and cleared by the next fpr record lets through just the primary key's
    // fingerprint.
    const RunResult r = gpg({"--with-colons", "--list-keys"});
    std::set<std::string> out;
    bool afterPrimary = false;
    std::size_t start = 0;
    while (start < r.out.size()) {
      const auto end = r.out.find('\n', start);
      const std::string line = r.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // A last line without a line feed moves start to the end of the text, which ends the loop.
      start = end == std::string::npos ? r.out.size() : end + 1;
      if (line.rfind("pub:", 0) == 0) {
        afterPrimary = true;
      } else if (line.rfind("fpr:", 0) == 0 && afterPrimary) {
        // The record ends in a colon, so that is cut off first and the text after the last
        // remaining colon is the fingerprint. For example "fpr:::::::::AB12:" becomes
        // "fpr:::::::::AB12" and then "AB12".
        const auto fields = line.substr(0, line.size() - 1);
        out.insert(fields.substr(fields.rfind(':') + 1));
        afterPrimary = false;
      }
    }
    return out;
  }

  // An empty export counts as a failure as well as a non-zero status, so no test goes on to
  // compare against an empty block. The block keeps the line feed gpg writes at its end; callers
  // trim it where the program does.
  std::string exportKey(const std::string& selector) const {
    const RunResult r = gpg({"--armor", "--export", "--export-options", "export-minimal", selector});
    if (r.status != 0 || r.out.empty()) throw std::runtime_error("gpg --export " + selector + ": " + r.err);
    return r.out;
  }

 private:
  std::string path_;
};

// A VELLUM_GPG stand-in: records every argument vector (one argument per
// line, "--" after each call), the mode and content of the file it is asked
// to sign (saying "wrapper: signing" on standard error then), then runs the
// real gpg, or exits with `exitStatus` when it is not zero.
std::string writeRecordingWrapper(const std::string& path, const std::string& log, int exitStatus = 0,
                                  const std::string& signAs = "") {
  // The log path is placed between single quotes in the script, so it must not contain one itself.
  // Spaces are fine.
  std::string script = "#!/bin/sh\n";
  script += "log='" + log + "'\n";
  script += "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; done\n";
  script += "printf -- '--\\n' >> \"$log\"\n";
  // The second argument identifies the signing call because --armor comes first in both kinds of
  // call. An export call skips this block and goes straight to the exit or the real gpg.
  script += "if [ \"$2\" = --detach-sign ]; then\n";
  // Picks the last argument in plain sh. The shell first turns $# into the count, so with seven
  // arguments eval sees file=${7}, which is the challenge file.
  script += "  eval file=\\${$#}\n";
  script += "  stat -c %a \"$file\" > \"$log.mode\"\n";
  script += "  cat \"$file\" > \"$log.content\"\n";
  script += "  echo 'wrapper: signing' >&2\n";
  // Swaps the fourth argument, the value of --local-user, for another key. It relies on the
  // signing call having exactly seven arguments. The log was written earlier, so it still shows
  // the key the program asked for.
  if (!signAs.empty()) script += "  set -- \"$1\" \"$2\" \"$3\" '" + signAs + "' \"$5\" \"$6\" \"$7\"\n";
  script += "fi\n";
  // A non-zero status applies to export calls as well, so with it publish-gpg fails at its first
  // gpg call and does not get as far as signing.
  if (exitStatus != 0) {
    script += "exit " + std::to_string(exitStatus) + "\n";
  } else {
    script += "exec gpg \"$@\"\n";
  }
  e2e::writeFile(path, script, 0755);
  return path;
}

// Undoes the wrapper's log format: "--armor", "--export" and "--" on three lines become one call
// with two arguments. A log that does not exist means that gpg was not called. The wrapper ends
// every line with a line feed, which the loop counts on to move forward.
std::vector<std::vector<std::string>> readCalls(const std::string& log) {
  std::vector<std::vector<std::string>> calls;
  if (!std::filesystem::exists(log)) return calls;
  const std::string text = e2e::readFile(log);
  std::vector<std::string> current;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line == "--") {
      calls.push_back(current);
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return calls;
}

// The selector is expected exactly as the user typed it, email or fingerprint, since it is gpg
// that resolves it. The other arguments match those of GnuPGHome::exportKey, so both exports can
// be compared byte for byte.
std::vector<std::string> exportVector(const std::string& selector) {
  return {"--armor", "--export", "--export-options", "export-minimal", selector};
}

// The order of a directory_iterator is unspecified, so compare the result as a whole only when at
// most one entry is expected.
std::vector<std::string> directoryEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Keysets hold the armored block without surrounding white space, while gpg ends its output with a
// line feed. Expected blocks go through here before they are compared.
std::string trimmed(const std::string& s) { return std::string(util::trimSpace(s)); }

// Builds the complete standard output of a successful publish-gpg, so that a test can compare it
// for equality and catch any extra line. Only the first 16 characters of the entry hash are shown.
std::string successLines(const std::string& label, const std::string& fpr, std::uint64_t sequence, std::uint64_t logSeq,
                         const std::string& entryHash, const std::string& handle) {
  return "✓ published GPG key " + util::quote(label) + " (Ed25519 " + pgpkey::FormatFingerprint(fpr) + ")\n" +
         "✓ keyset sequence " + std::to_string(sequence) + ", transparency log entry " + std::to_string(logSeq) + " (" +
         entryHash.substr(0, 16) + "…)\n" + "  others can import it with: vellum gpg " + handle + " | gpg --import\n";
}

// A signed-in user with an identity key and a GnuPG home of their own, and a
// temporary directory for the challenge file.
class GPGTest : public ::testing::Test {
 protected:
  // Login comes first because init needs a signed-in user. After both, alice has a keyset on the
  // service, which the tests read for their starting sequence. A fatal failure here makes
  // GoogleTest skip the test body.
  void SetUp() override {
    const RunResult login = sb_.login(srv_, "alice");
    ASSERT_EQ(login.status, 0) << login.out << login.err;
    const RunResult init = sb_.vellum({"init", "--identity-key", identityKey()});
    ASSERT_EQ(init.status, 0) << init.out << init.err;
  }

  std::string identityKey() const { return sb_.home() + "/vellum_identity"; }

  // TMPDIR points into tmp_ so that a test can list that directory and see whether a challenge
  // file was left behind. Entries passed by the test are appended after the two defaults.
  RunResult vellum(const std::vector<std::string>& args, const Env& env = {}) const {
    RunOptions o;
    o.env = {{"GNUPGHOME", gnupg_.path()}, {"TMPDIR", tmp_.path()}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    return sb_.vellum(args, o);
  }

  apiclient::Client client() const { return apiclient::New(srv_.url(), ""); }

  // Reads the stored keyset through the API and not through the vellum program, so that the
  // program's own report can be checked against it. This helper parses the payload without
  // checking the signature itself.
  keyset::Keyset served() const {
    auto got = client().GetKeyset("alice");
    if (!got) throw std::runtime_error("GetKeyset: " + got.error().text());
    auto ks = keyset::Parse(got->Signed.Payload);
    if (!ks) throw std::runtime_error("keyset::Parse: " + ks.error().text());
    return *ks;
  }

  // The front entry is taken as the newest: tests call this right after a publish and expect the
  // sequence and hash that the program just printed.
  translog::Entry logHead() const {
    auto log = client().GetUserLog("alice");
    if (!log || log->empty()) throw std::runtime_error("no log for alice");
    return log->front();
  }

  // Signs `ks` with the identity key and stores it as alice's keyset.
  void storeKeyset(const keyset::Keyset& ks) const {
    // Goes around the program's own publishing rules, which lets a test store a correctly signed
    // keyset with contents that publish-gpg would not produce. The ASSERT macros return from this
    // helper only, so after a failure the calling test carries on.
    auto signer = keyauth::LoadPrivate(identityKey());
    ASSERT_TRUE(signer) << signer.error().text();
    auto signedKs = keyset::Sign(ks, **signer);
    ASSERT_TRUE(signedKs) << signedKs.error().text();
    // The payload travels as base64 so that the service receives exactly the bytes that were
    // signed. Encoding the keyset again on the other side could change them and break the
    // signature.
    const std::string body =
        "{\"handle\":\"alice\",\"payload_b64\":" + util::jsonString(util::base64Encode(signedKs->Payload)) +
        ",\"signature\":" + util::jsonString(signedKs->Signature) + "}";
    const e2e::HttpReply r = srv_.post("/v1/test/keyset", body);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  void publishOK(const std::string& selector, const Env& env = {}) const {
    const RunResult r = vellum({"publish-gpg", selector}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // Members are destroyed in reverse order, so the temporary directory and the GnuPG home go
  // before the sandbox, and the server goes last. The flag is there for the /v1/test/ paths that
  // some tests post to.
  DevServer srv_{{"--test-hooks"}};
  Sandbox sb_;
  GnuPGHome gnupg_;
  TempDir tmp_{"vellum-gpg-tmp"};
};

TEST_F(GPGTest, PublishesByFingerprintEmailAndKeyFile) {
  const std::string alice = gnupg_.generate("Alice Example <alice@example.org>");
  const std::string bob = gnupg_.generate("Bob Builder <bob@example.org>");
  // This user ID has an address but no name, so there is nothing to take a label from. The
  // expected label is then "gpg-" and the last eight of the fingerprint's forty characters, which
  // is what substr(32) gives.
  const std::string anon = gnupg_.generate("<anon@example.org>");
  const std::string keyFile = tmp_.file("anon.asc");
  const std::string anonExport = gnupg_.exportKey(anon);
  // The blank lines must not reach the keyset: the stored block is compared below with the trimmed
  // export.
  e2e::writeFile(keyFile, "\n\n" + anonExport + "\n\n");

  struct Case {
    std::vector<std::string> args;
    std::string fpr;
    std::string label;
    std::optional<util::Duration> expires;
  };
  // The rows also vary the command line: options before and after the selector, a label with
  // quotes in it that the output must escape, and --key-file joined with an equals sign. 2160
  // hours are 90 days.
  const std::vector<Case> cases = {
      {{"publish-gpg", alice}, alice, "Alice Example", std::nullopt},
      {{"publish-gpg", "--label", "bob's \"work\" key", "bob@example.org", "--expires", "2160h"},
       bob,
       "bob's \"work\" key",
       std::chrono::hours(2160)},
      {{"publish-gpg", "anon@example.org", "--key-file=" + keyFile}, anon, "gpg-" + anon.substr(32), std::nullopt},
  };
  std::vector<std::string> published;
  // Starts from what init left on the service. Each successful change must then raise the number
  // by exactly one, and each refusal must leave it alone.
  std::uint64_t sequence = served().Sequence;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // AddedAt has whole seconds, so the lower bound is cut to whole seconds too. Otherwise a key
    // added at 12:00:05 would seem older than a start taken at 12:00:05.7.
    const auto before = util::now().utc().truncateSeconds();
    const RunResult r = vellum(c.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ++sequence;
    const keyset::Keyset ks = served();
    const translog::Entry head = logHead();
    EXPECT_EQ(ks.Sequence, sequence);
    EXPECT_EQ(r.out, successLines(c.label, c.fpr, sequence, head.Seq, head.EntryHash, "alice"));
    EXPECT_NE(r.err.find("Signing proof-of-possession with GPG key " + pgpkey::FormatFingerprint(c.fpr) + " …\n"),
              std::string::npos)
        << r.err;
    // The notice belongs on standard error; standard output carries the success lines and nothing
    // else.
    EXPECT_EQ(r.out.find("Signing"), std::string::npos);

    published.push_back(c.fpr);
    ASSERT_EQ(ks.PGPKeys.size(), published.size());
    const keyset::PGPKey& k = ks.PGPKeys.back();
    EXPECT_EQ(k.Fingerprint, c.fpr);
    EXPECT_EQ(k.Label, c.label);
    EXPECT_EQ(k.PublicKey, trimmed(gnupg_.exportKey(c.fpr)));
    EXPECT_FALSE(k.AddedAt.before(before));
    EXPECT_EQ(k.AddedAt.nanos(), 0);
    EXPECT_EQ(k.AddedAt.offset(), 0);
    ASSERT_TRUE(k.PossessionVerifiedAt);
    // Possession is proven in the same run that adds the key, so both times must be equal, not
    // merely close.
    EXPECT_EQ(*k.PossessionVerifiedAt, k.AddedAt);
    if (c.expires) {
      ASSERT_TRUE(k.ExpiresAt);
      EXPECT_EQ(*k.ExpiresAt, k.AddedAt.add(*c.expires));
    } else {
      EXPECT_FALSE(k.ExpiresAt);
    }
    // The challenge file is gone.
    EXPECT_EQ(directoryEntries(tmp_.path()), std::vector<std::string>{"anon.asc"});
  }
  // Publishing appends: earlier keys keep their places, and the loop above relies on that when it
  // takes back() as the new key.
  for (std::size_t i = 0; i < published.size(); ++i) EXPECT_EQ(served().PGPKeys[i].Fingerprint, published[i]);

  // A key that is already there is refused by fingerprint, whatever the
  // selector.
  const RunResult again = vellum({"publish-gpg", "bob@example.org"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "error: GPG key " + bob + " is already published\n");
  EXPECT_EQ(served().Sequence, sequence);

  // Once revoked, the key passes the duplicate check and is signed for, then
  // refused by the keyset rules; the challenge file goes all the same.
  const RunResult revoke = vellum({"revoke", bob});
  ASSERT_EQ(revoke.status, 0) << revoke.out << revoke.err;
  // A revocation also publishes a new keyset, so it uses up a sequence number. The refused attempt
  // below must not.
  ++sequence;
  const RunResult republish = vellum({"publish-gpg", bob});
  EXPECT_EQ(republish.status, 1);
  EXPECT_EQ(republish.out, "");
  EXPECT_NE(republish.err.find("Signing proof-of-possession with GPG key " + pgpkey::FormatFingerprint(bob) + " …\n"),
            std::string::npos)
      << republish.err;
  // Compares only the end of standard error, because the signing notice comes first and gpg may
  // add lines of its own.
  EXPECT_TRUE(republish.err.ends_with("error: keyset: fingerprint " + bob + " is both active and revoked\n"))
      << republish.err;
  EXPECT_EQ(served().Sequence, sequence);
  EXPECT_EQ(directoryEntries(tmp_.path()), std::vector<std::string>{"anon.asc"});
}

TEST_F(GPGTest, ExportedKeysImportIntoAFreshKeyring) {
  const std::string a = gnupg_.generate("Alice Example <alice@example.org>");
  const std::string b = gnupg_.generate("Alice Laptop <alice@laptop.example.org>");
  // Stays in the local keyring unpublished. If the command printed from the keyring and not from
  // the served keyset, this key would show up in the comparisons below.
  gnupg_.generate("Not Published <other@example.org>");
  publishOK(a);
  publishOK(b);

  const RunResult r = vellum({"gpg", "alice"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Blocks come in the order of publication, each followed by a single line feed, so the text can
  // be piped into gpg as it is.
  EXPECT_EQ(r.out, trimmed(gnupg_.exportKey(a)) + "\n" + trimmed(gnupg_.exportKey(b)) + "\n");
  const std::string keyLines = "✓ GPG key \"Alice Example\": Ed25519 " + pgpkey::FormatFingerprint(a) + "\n" +
                               "✓ GPG key \"Alice Laptop\": Ed25519 " + pgpkey::FormatFingerprint(b) + "\n";
  EXPECT_TRUE(r.err.ends_with(keyLines)) << r.err;
  EXPECT_EQ(r.err.rfind("✓ keyset signature valid: identity ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("✗"), std::string::npos) << r.err;

  // An empty keyring proves that standard output alone is enough to import both keys. The set
  // comparison also fails if a further key comes along.
  GnuPGHome fresh;
  const RunResult imported = fresh.gpg({"--import"}, r.out);
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(fresh.fingerprints(), (std::set<std::string>{a, b}));
}

TEST_F(GPGTest, RecordedArgumentVectorsAndTheProgramVariable) {
  // Both the directory and the program name contain spaces, so the cases fail if the variable's
  // value is split into words.
  const std::string spaced = tmp_.file("gpg wrapper dir");
  std::filesystem::create_directory(spaced);
  const std::string log = tmp_.file("calls.log");
  const std::string wrapper = writeRecordingWrapper(spaced + "/my gpg", log);

  // Exported, with the file given, and with the variable set but empty.
  const std::string exported = gnupg_.generate("Exported Key <exported@example.org>");
  const std::string fromFile = gnupg_.generate("File Key <file@example.org>");
  const std::string plain = gnupg_.generate("Plain Key <plain@example.org>");
  const std::string keyFile = tmp_.file("file.asc");
  e2e::writeFile(keyFile, gnupg_.exportKey(fromFile));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string program;
    std::string fpr;
    bool exports;
  };
  const std::vector<Case> cases = {
      {"wrapper exports and signs", {"publish-gpg", exported}, wrapper, exported, true},
      {"key file skips the export",
       {"publish-gpg", "file@example.org", "--key-file", keyFile},
       wrapper,
       fromFile,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wrapper appends to its log, so calls from the previous case would be counted again. The
    // .mode and .content files are overwritten on each signing call and need no such step.
    std::filesystem::remove(log);
    const RunResult r = vellum(c.args, {{"VELLUM_GPG", c.program}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto calls = readCalls(log);
    // One export and one signature, or just the signature when the key comes from a file. The
    // signing call is last either way, which is why calls.back() is used below.
    ASSERT_EQ(calls.size(), c.exports ? 2u : 1u);
    if (c.exports) {
      EXPECT_EQ(calls[0], exportVector(c.args[1]));
    }
    const auto& sign = calls.back();
    ASSERT_EQ(sign.size(), 7u);
    // Leaves out the last argument, the challenge file, whose name differs on each run. The signer
    // must be named by full fingerprint even where the selector was an email, so that gpg cannot
    // pick another matching key.
    EXPECT_EQ(std::vector<std::string>(sign.begin(), sign.end() - 1),
              (std::vector<std::string>{"--armor", "--detach-sign", "--local-user", c.fpr, "--output", "-"}));
    const std::string challengeFile = sign.back();
    EXPECT_EQ(challengeFile.rfind(tmp_.path() + "/vellum-pop-", 0), 0u) << challengeFile;
    EXPECT_FALSE(std::filesystem::exists(challengeFile));
    // The wrapper took the mode while the file still existed. 600 means that no other user could
    // read or change what was about to be signed.
    EXPECT_EQ(e2e::readFile(log + ".mode"), "600\n");
    const std::string signedBytes = e2e::readFile(log + ".content");
    // The prefix has eleven characters, so substr(11) leaves the challenge itself. The prefix ties
    // the signature to this purpose.
    ASSERT_EQ(signedBytes.rfind("vellum-pop:", 0), 0u);
    EXPECT_TRUE(keyset::ValidPopChallenge(signedBytes.substr(11))) << signedBytes;
    // The notice is out before gpg runs, which may ask for a passphrase.
    const auto notice = r.err.find("Signing proof-of-possession with GPG key " + pgpkey::FormatFingerprint(c.fpr));
    ASSERT_NE(notice, std::string::npos) << r.err;
    EXPECT_LT(notice, r.err.find("wrapper: signing")) << r.err;
  }

  // Set but empty is the same as unset: gpg from the search path.
  const RunResult r = vellum({"publish-gpg", plain}, {{"VELLUM_GPG", ""}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Two keys from the table and the one published with the empty variable.
  EXPECT_EQ(served().PGPKeys.size(), 3u);
}

TEST_F(GPGTest, GPGFailuresAndSignaturesThatDoNotVerify) {
  const std::string fpr = gnupg_.generate("Alice Example <alice@example.org>");
  const std::string other = gnupg_.generate("Somebody Else <else@example.org>");
  const std::string log = tmp_.file("calls.log");
  // Exits with 2 on every call, so the expected error names the export command and not the signing
  // one.
  const std::string failing = writeRecordingWrapper(tmp_.file("failing-gpg"), log, 2);
  // Exports the right key but signs with another one in the same keyring. gpg itself succeeds, so
  // the failure has to come from the program's own check of the signature.
  const std::string wrongSigner = writeRecordingWrapper(tmp_.file("wrong-signer-gpg"), log, 0, other);
  // An export far larger than any keys: the capture stops there.
  const std::string flooding = tmp_.file("flooding-gpg");
  // Writes 20000000 bytes, above the limit of 16777216 (16 MiB) named in the expected error.
  e2e::writeFile(flooding, "#!/bin/sh\nexec head -c 20000000 /dev/zero\n", 0755);
  const std::string exportArgs = "--armor --export --export-options export-minimal " + fpr;

  struct Case {
    const char* name;
    std::string program;
    std::string errPrefix;
  };
  const std::vector<Case> cases = {
      // The value is never split into a program and arguments.
      {"program with an argument", "gpg --batch",
       "error: gpg --batch " + exportArgs + ": exec: \"gpg --batch\": executable file not found in $PATH\n"},
      {"missing program", tmp_.file("no-such-gpg"),
       "error: " + tmp_.file("no-such-gpg") + " " + exportArgs + ": fork/exec " + tmp_.file("no-such-gpg") +
           ": no such file or directory\n"},
      {"gpg fails", failing, "error: " + failing + " " + exportArgs + ": exit status 2\n"},
      {"export too large", flooding, "error: " + flooding + " " + exportArgs + ": output larger than 16777216 bytes\n"},
      {"signature by another key", wrongSigner,
       "error: gpg's signature does not verify against key " + fpr + ": pgpkey: signature check failed: "},
  };
  const std::uint64_t sequence = served().Sequence;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = vellum({"publish-gpg", fpr}, {{"VELLUM_GPG", c.program}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const auto at = r.err.find("error: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string err = r.err.substr(at);
    // An expected text that ends in a line feed is the whole message. One without it is only the
    // beginning, because the reason for the failed signature check follows.
    if (c.errPrefix.ends_with("\n")) {
      EXPECT_EQ(err, c.errPrefix);
    } else {
      EXPECT_EQ(err.rfind(c.errPrefix, 0), 0u) << err;
    }
    EXPECT_EQ(served().Sequence, sequence);
    // The wrappers and the log live in the same directory, so only names with the challenge file's
    // prefix count as leftovers.
    for (const auto& e : directoryEntries(tmp_.path())) EXPECT_EQ(e.rfind("vellum-pop-", 0), std::string::npos) << e;
  }
}

// A directory service that answers the requests publish-gpg makes before it
// signs: no keyset yet, and a chosen challenge answer. It records every
// request.
class FakeService {
 public:
  explicit FakeService(std::string challengeAnswer) : answer_(std::move(challengeAnswer)) {
    // Without a keyset the program has no published keys to compare with and goes on to ask for a
    // challenge, which is the step these tests are after.
    srv_.Get(R"(/v1/users/([^/]+)/keyset)", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 404;
      res.set_content("{\"error\":\"no keyset\"}", "application/json");
    });
    srv_.Post("/v1/challenges", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      {
        // The lock is taken after record() has returned, because record() locks the same mutex and
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(mu_);
        challengeBodies_.push_back(req.body);
      }
      res.set_content(answer_, "application/json");
    });
    // Also called for the 404 above, which already has its answer.
    srv_.set_error_handler(
        httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
          if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
          // A request that no route matches is recorded too, so it turns up in requests() and
          // breaks the exact comparison there.
          record(req);
          res.status = 500;
          res.set_content("{\"error\":\"unexpected request\"}", "application/json");
          return httplib::Server::HandlerResponse::Handled;
        }));
    // The port is known before the thread starts, so url() is right as soon as the constructor
    // returns. All handlers are registered by then as well.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake service cannot listen");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  // The handlers and the thread hold this object's address, so it must stay where it was built.
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  ~FakeService() {
    // Stopping makes listen_after_bind return, which lets join finish. Destroying a std::thread
    // that is still joinable would end the whole test process.
    srv_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, since the server's threads may still be adding to the
  // list.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<std::string> challengeBodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return challengeBodies_;
  }

 private:
  // Call it without holding mu_. An entry looks like "GET /v1/users/alice/keyset".
  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req.method + " " + req.path);
  }

  std::string answer_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  // Guards the two lists below. answer_ is set before the server starts and not changed
  // afterwards, so it needs no lock.
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> challengeBodies_;
};

// Refusals before anything is signed: the recording wrapper shows that gpg
// was never asked to sign, and a temporary directory that does not exist
// shows that the challenge file was never created (creating it would fail
// with another error).
// Interrupted while gpg signs (where it may wait for a passphrase), the
// program removes the challenge file and ends by the signal, publishing
// nothing.
TEST_F(GPGTest, AnInterruptWhileGPGSignsRemovesTheChallengeFile) {
  using namespace std::chrono_literals;
  const std::string fpr = gnupg_.generate("Alice Example <alice@example.org>");
  const std::string record = tmp_.file("signing");
  // Exports with the real gpg; on the detach-sign call, records the file to
  // sign and its own process number, then waits.
  const std::string slow = tmp_.file("slow-gpg");
  // exec replaces the shell with sleep and keeps the process number, so the number written from $$
  // is that of the sleeping process, which the test later kills.
  e2e::writeFile(slow,
                 "#!/bin/sh\n"
                 "if [ \"$2\" = --detach-sign ]; then\n"
                 "  eval file=\\${$#}\n"
                 "  echo $$ > '" +
                     record + ".pid'\n" + "  printf '%s' \"$file\" > '" + record +
                     "'\n"
                     "  exec sleep 60\n"
                     "fi\n"
                     "exec gpg \"$@\"\n",
                 0755);
  const std::uint64_t sequence = served().Sequence;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // The wait below looks for this file, so the one from the previous signal must go. The old
    // .pid file may stay, because it is rewritten before the new path appears.
    std::filesystem::remove(record);
    // Uses e2e::Process and not the fixture's vellum(), because the program has to be signalled
    // while it is still running.
    RunOptions o = sb_.options();
    o.env.insert(o.env.end(), {{"GNUPGHOME", gnupg_.path()}, {"TMPDIR", tmp_.path()}, {"VELLUM_GPG", slow}});
    e2e::Process p(e2e::vellumPath(), {"publish-gpg", fpr}, o);
    // Waits up to 30 seconds: 3000 rounds of 10 ms.
    for (int i = 0; i < 3000 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(record)) << p.err();
    // The shell creates the file before printf fills it, so it can exist for a moment while still
    // empty. The pause gives the path time to arrive.
    std::this_thread::sleep_for(50ms);  // the pid file is written before the path
    const std::string challenge = e2e::readFile(record);
    ASSERT_TRUE(std::filesystem::exists(challenge)) << challenge;
    p.signal(sig);
    ::kill(std::stoi(e2e::readFile(record + ".pid")), SIGKILL);  // the waiting stand-in
    const RunResult r = p.wait(30s);
    // The usual shell numbering: 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_FALSE(std::filesystem::exists(challenge)) << challenge;
    EXPECT_EQ(served().Sequence, sequence);
  }
}

TEST(PublishGPGRefusals, BeforeAnythingIsSigned) {
  // Does without the fixture: nobody logs in and no real service runs. The configuration file is
  // written by hand in the loop and points at a FakeService.
  Sandbox sb;
  GnuPGHome gnupg;
  TempDir tmp("vellum-gpg-refuse");
  const std::string fpr = gnupg.generate("Alice Example <alice@example.org>");
  const std::string exported = gnupg.exportKey(fpr);
  // Makes sure that the export really ends in white space. Without that, the check of the
  // challenge body below could not tell an untouched key from a trimmed one.
  ASSERT_NE(exported, trimmed(exported));
  gnupg.generate("Alice Work <alice@example.org>");
  const std::string rsa = gnupg.generate("Small Rsa <rsa@example.org>", "rsa2048");
  // The expected message for this address says 21 although thirty keys match, so the count stops
  // there. Fewer than 21 keys here would change the message.
  for (int i = 0; i < 30; ++i) gnupg.generate("Many " + std::to_string(i) + " <many@example.org>");

  const std::string idKey = tmp.file("id");
  const RunResult keygen = e2e::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", idKey});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  const std::string idPub = trimmed(e2e::readFile(idKey + ".pub"));
  const std::string log = tmp.file("calls.log");
  const std::string wrapper = writeRecordingWrapper(tmp.file("gpg-wrapper"), log);

  // The fingerprint cases pair this well-formed challenge with a wrong fingerprint, so the
  // challenge cannot be the cause of the refusal. The later cases do the reverse: the right
  // fingerprint with a challenge that is wrong in one way.
  const std::string goodChallenge = "vellum-pop:v1:" + std::string(32, 'A');
  // Both values go through jsonString, so an escape character or a line feed reaches the program
  // intact and not as broken JSON.
  const auto answer = [](const std::string& f, const std::string& ch) {
    return "{\"fingerprint\":" + util::jsonString(f) + ",\"challenge\":" + util::jsonString(ch) +
           ",\"namespace\":\"vellum-pop\"}";
  };
  const auto unexpected = [](const std::string& ch) {
    return "error: server sent an unexpected challenge " + util::quote(ch) +
           " — refusing to sign it with your GPG key\n";
  };
  const std::vector<std::string> beforeChallenge = {"GET /v1/users/alice/keyset"};
  const std::vector<std::string> afterChallenge = {"GET /v1/users/alice/keyset", "POST /v1/challenges"};
  const std::string otherFpr(40, '0');

  struct Case {
    const char* name;
    std::string selector;
    std::string answer;
    std::string err;
    std::vector<std::string> requests;
  };
  // An empty request list means that the selector or the key was refused locally, before the
  // service was contacted. A fingerprint from the server is shown as received, except that control
  // characters are escaped: the escape byte appears as \x1b.
  const std::vector<Case> cases = {
      {"two keys",
       "alice@example.org",
       answer(fpr, goodChallenge),
       "error: \"alice@example.org\" matches 2 keys — use the full fingerprint\n",
       {}},
      {"thirty keys",
       "many@example.org",
       answer(fpr, goodChallenge),
       "error: \"many@example.org\" matches 21 keys — use the full fingerprint\n",
       {}},
      {"rsa 2048",
       rsa,
       answer(rsa, goodChallenge),
       "error: pgpkey: RSA keys below 3072 bits are not accepted (got 2048)\n",
       {}},
      {"nothing exported",
       "nobody@example.org",
       answer(fpr, goodChallenge),
       "error: gpg exported nothing for \"nobody@example.org\" — check `gpg --list-keys nobody@example.org`\n",
       {}},
      {"other fingerprint", fpr, answer(otherFpr, goodChallenge),
       "error: server computed fingerprint " + otherFpr + ", expected " + fpr + "\n", afterChallenge},
      {"fingerprint in lower case", fpr, answer(util::hexLower(std::string(20, '\xab')), goodChallenge),
       "error: server computed fingerprint " + util::hexLower(std::string(20, '\xab')) + ", expected " + fpr + "\n",
       afterChallenge},
      {"control characters in the fingerprint", fpr, answer("\x1b[2J" + fpr, goodChallenge),
       "error: server computed fingerprint \\x1b[2J" + fpr + ", expected " + fpr + "\n", afterChallenge},
      {"no prefix", fpr, answer(fpr, std::string(40, 'A')), unexpected(std::string(40, 'A')), afterChallenge},
      {"short random part", fpr, answer(fpr, "vellum-pop:v1:" + std::string(31, 'A')),
       unexpected("vellum-pop:v1:" + std::string(31, 'A')), afterChallenge},
      {"long random part", fpr, answer(fpr, "vellum-pop:v1:" + std::string(129, 'A')),
       unexpected("vellum-pop:v1:" + std::string(129, 'A')), afterChallenge},
      {"bad character", fpr, answer(fpr, "vellum-pop:v1:" + std::string(32, 'A') + "+"),
       unexpected("vellum-pop:v1:" + std::string(32, 'A') + "+"), afterChallenge},
      {"line feed", fpr, answer(fpr, goodChallenge + "\n"), unexpected(goodChallenge + "\n"), afterChallenge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own service on a new port, so the configuration file has to be written
    // again with the new address.
    FakeService fake(c.answer);
    std::filesystem::create_directories(sb.configHome() + "/vellum");
    e2e::writeFile(sb.configFile(),
                   "{\"server\":" + util::jsonString(fake.url()) +
                       ",\"token\":\"t0k3n\",\"handle\":\"alice\",\"identity_key_path\":" + util::jsonString(idKey) +
                       ",\"identity_pub\":" + util::jsonString(idPub) + "}",
                   0600);
    std::filesystem::remove(log);
    RunOptions o;
    o.env = {{"GNUPGHOME", gnupg.path()}, {"VELLUM_GPG", wrapper}, {"TMPDIR", tmp.file("does-not-exist")}};
    const RunResult r = sb.vellum({"publish-gpg", c.selector}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // gpg shares standard error, so its own notes may come first.
    EXPECT_TRUE(r.err.ends_with("\n" + c.err) || r.err == c.err) << r.err;
    EXPECT_EQ(r.err.find("Signing"), std::string::npos) << r.err;
    EXPECT_EQ(fake.requests(), c.requests);
    // The challenge is asked for with the key text exactly as gpg wrote it,
    // final line feed included.
    if (c.requests == afterChallenge) {
      EXPECT_EQ(fake.challengeBodies(), std::vector<std::string>{"{\"pgp_key\":" + util::jsonString(exported) + "}"});
    }
    const auto calls = readCalls(log);
    // One export and nothing else, even where the server's answer is what gets refused.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], exportVector(c.selector));
  }
}

TEST_F(GPGTest, PendingRevocationsAreSkipped) {
  const std::string a = gnupg_.generate("Alice Example <alice@example.org>");
  const std::string b = gnupg_.generate("Alice Laptop <laptop@example.org>");
  publishOK(a);
  publishOK(b);

  // Sets alice's profile through a test path and keeps the entries in the given order, duplicates
  // included, because the first case depends on that order.
  const auto setPending = [&](const std::vector<std::pair<std::string, bool>>& entries) {
    std::string list;
    for (const auto& [f, pending] : entries) {
      if (!list.empty()) list += ",";
      list +=
          "{\"fingerprint\":" + util::jsonString(f) + ",\"revocation_pending\":" + (pending ? "true" : "false") + "}";
    }
    const e2e::HttpReply r = srv_.post("/v1/test/profile", "{\"handle\":\"alice\",\"pgp_keys\":[" + list + "]}");
    ASSERT_EQ(r.status, 200) << r.body;
  };
  const std::string skipB = "✗ skipping " + b + " (Alice Laptop): revocation pending\n";
  const std::string skipA = "✗ skipping " + a + " (Alice Example): revocation pending\n";
  const std::string keyA = "✓ GPG key \"Alice Example\": Ed25519 " + pgpkey::FormatFingerprint(a) + "\n";

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> profile;
    int status;
    std::string out;
    std::string errTail;
  };
  // In the first case a goes from pending to not pending and is printed, while b goes the other
  // way and is skipped. With both pending, the end is the same error as for a keyset without GPG
  // keys, after one notice for each key.
  const std::vector<Case> cases = {
      // The last entry for a fingerprint decides.
      {"last entry decides",
       {{a, true}, {b, false}, {a, false}, {b, true}},
       0,
       trimmed(gnupg_.exportKey(a)) + "\n",
       keyA + skipB},
      {"all pending", {{a, true}, {b, true}}, 1, "", skipA + skipB + "error: @alice publishes no GPG keys\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setPending(c.profile);
    const RunResult r = vellum({"gpg", "alice"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.ends_with(c.errTail)) << r.err;
  }
}

TEST_F(GPGTest, BlocksThatAreNotTheDeclaredKeyStopTheExport) {
  const std::string a = gnupg_.generate("Alice Example <alice@example.org>");
  const std::string b = gnupg_.generate("Alice Laptop <laptop@example.org>");
  const std::string c = gnupg_.generate("Somebody Else <else@example.org>");
  publishOK(a);
  publishOK(b);
  // Every case changes a copy of this keyset, so a damaged block from one case does not carry over
  // into the next.
  const keyset::Keyset good = served();
  ASSERT_EQ(good.PGPKeys.size(), 2u);

  // Has the begin and end lines of a key block, so it must be rejected for its content and not for
  // missing armor.
  const std::string garbage =
      "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nbm90IGEga2V5\n=AAAA\n-----END PGP PUBLIC KEY BLOCK-----";
  struct Case {
    const char* name;
    std::string block;
    bool expired;
  };
  const std::vector<Case> cases = {
      {"another key's block", trimmed(gnupg_.exportKey(c)), false},
      {"a block that does not parse", garbage, false},
      // An entry past its expires_at is left out unread and unreported.
      {"an expired entry is not looked at", garbage, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    keyset::Keyset ks = good;
    // Counts on from the served keyset and not from good, because earlier cases have already
    // stored newer ones.
    ks.Sequence = served().Sequence + 1;
    ks.IssuedAt = util::now().utc().truncateSeconds();
    ks.ValidUntil = ks.IssuedAt.add(std::chrono::hours(168));
    // Only the block changes; the fingerprint and label remain those of b, which is why the
    // expected error names b.
    ks.PGPKeys[1].PublicKey = tc.block;
    if (tc.expired) {
      // The dates stay in a sensible order: added 72 hours before the issue time and expired one
      // hour before it. The expiry is then the only thing that sets this entry apart from the
      // second case.
      ks.PGPKeys[1].AddedAt = ks.IssuedAt.add(-std::chrono::hours(72));
      ks.PGPKeys[1].PossessionVerifiedAt = ks.PGPKeys[1].AddedAt;
      ks.PGPKeys[1].ExpiresAt = ks.IssuedAt.add(-std::chrono::hours(1));
    }
    storeKeyset(ks);
    const RunResult r = vellum({"gpg", "alice"});
    if (tc.expired) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, trimmed(gnupg_.exportKey(a)) + "\n");
      EXPECT_TRUE(r.err.ends_with("✓ GPG key \"Alice Example\": Ed25519 " + pgpkey::FormatFingerprint(a) + "\n"))
          << r.err;
      EXPECT_EQ(r.err.find(b), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Alice Laptop"), std::string::npos) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    // The first key is fine, yet it is not printed either. The output is all or nothing, so that a
    // pipe into gpg does not import part of a bad keyset.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        r.err.ends_with("error: GPG key " + b + " (Alice Laptop) in the signed keyset does not parse as that key\n"))
        << r.err;
  }
}

TEST_F(GPGTest, NothingOnStandardOutputWhenVerificationFails) {
  const std::string a = gnupg_.generate("Alice Example <alice@example.org>");
  publishOK(a);

  struct Case {
    const char* fault;
    std::string failedLine;
  };
  // Some expected lines are only beginnings, such as "✗ log entry ", because the details after
  // them vary.
  const std::vector<Case> cases = {
      {"head-mismatch", "✗ log head does not match the served keyset (split view?)\n"},
      {"tamper-entry", "✗ log entry "},
      {"bad-checkpoint-signature", "✗ checkpoint signature invalid: "},
      {"empty-log", "✗ no transparency log entries found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    srv_.setFault(c.fault);
    const RunResult r = vellum({"gpg", "alice"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.failedLine), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("error: verification failed — not printing keys\n")) << r.err;
  }
  // A fault stays set until it is replaced. The fatal cases below need a healthy service, or their
  // errors would be different ones.
  srv_.setFault("none");

  // Fatal errors print nothing on standard output either.
  const std::string pinned = tmp_.file("pinned");
  // The file holds alice's real public key under the name bob, so the lookup must go by handle.
  // Finding the same key under another name does not count.
  e2e::writeFile(pinned, "bob " + trimmed(e2e::readFile(identityKey() + ".pub")) + "\n");
  struct Fatal {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Fatal> fatal = {
      {{"gpg", "alice", "--pinned", pinned}, "error: no pinned identity key for \"alice\" in " + pinned + "\n"},
      {{"gpg", "nobody"}, "error: server: no keyset for nobody (HTTP 404)\n"},
  };
  for (const auto& f : fatal) {
    const RunResult r = vellum(f.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Compares all of standard error, so these errors must come before any line about verification
    // is printed.
    EXPECT_EQ(r.err, f.err);
  }
}

TEST(GPGUsage, WrongNumberOfArguments) {
  Sandbox sb;
  const std::string publishUsage =
      "error: usage: vellum publish-gpg FINGERPRINT|KEY-ID|EMAIL [--label L] [--expires DUR] [--key-file FILE]\n";
  const std::string gpgUsage =
      "error: usage: vellum gpg HANDLE [--pinned FILE]   (prints armored keys: pipe to gpg --import)\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An option and its value do not count as arguments: "--label x" still leaves the selector
  // missing. No login or server is set up, so the usage check has to come first.
  const std::vector<Case> cases = {
      {{"publish-gpg"}, publishUsage},
      {{"publish-gpg", "--label", "x"}, publishUsage},
      {{"publish-gpg", "a@example.org", "b@example.org"}, publishUsage},
      {{"gpg"}, gpgUsage},
      {{"gpg", "alice", "bob"}, gpgUsage},
  };
  for (const auto& c : cases) {
    const RunResult r = sb.vellum(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The keyset from SetUp exists and passes verification, hence no failure mark on standard error.
// Having no keys to print is still an error with status 1, so a script can tell it from success.
TEST_F(GPGTest, AKeysetWithoutGPGKeysPublishesNone) {
  const RunResult r = vellum({"gpg", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("error: @alice publishes no GPG keys\n")) << r.err;
  EXPECT_EQ(r.err.find("✗"), std::string::npos) << r.err;
}

}  // namespace
