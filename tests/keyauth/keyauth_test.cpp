// LoadPrivate and SignerFor: key files, passphrase prompts and the order in
// which signers are looked for.
#include "keyauth/keyauth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "keyauth/agents.h"
#include "platform/console.h"
#include "platform/stderr_gate.h"
#include "sshkey/ssh_tools.h"
#include "support/scoped_env.h"
#include "util/text.h"

namespace {

using sshtest::readFile;
using sshtest::writeFile;
using testutil::TempDir;

const std::string kPass = "tr0ub4dor&3";
// Answers from a script, one per call; the last is repeated once the script
// runs out.
class ScriptedReader final : public keyauth::PassphraseReader {
 public:
  // `answers` must not be empty: readLine works out the last index as size() - 1, which would wrap
  // round to a huge number. With showsErrors false, LoadPrivate leaves out the "Bad passphrase"
  // lines.
  ScriptedReader(std::vector<util::Result<std::string>> answers, bool showsErrors = false)
      : answers_(std::move(answers)), showsErrors_(showsErrors) {}
  // One answer serves for every try, and errors count as not shown. The ResolutionOrder table uses
  // this form, so a wrong passphrase there leaves three bare prompts on standard error.
  explicit ScriptedReader(util::Result<std::string> answer) : ScriptedReader(std::vector{std::move(answer)}) {}
  util::Result<std::string> readLine() override {
    // calls goes on counting past the end of the script while the index stops at the last answer.
    // With two answers, three calls read entries 0, 1 and 1, and calls ends at 3.
    const std::size_t i = std::min<std::size_t>(calls++, answers_.size() - 1);
    return answers_[i];
  }
  bool showsErrors() const override { return showsErrors_; }
  std::size_t calls = 0;

 private:
  std::vector<util::Result<std::string>> answers_;
  bool showsErrors_;
};

// A console read error as the platform gives it when there is no terminal.
util::Result<std::string> noTerminalRead() {
  // The NotATerminal object travels with the error as its cause. The text alone does not mark the
  // case: the ResolutionOrder table also has a plain util::fail with the same words, and there the
  // note repeats them as they are.
  return tl::unexpected(util::Error("inappropriate ioctl for device", std::make_shared<platform::NotATerminal>()));
}

std::string noTerminal(const std::string& path) {
  return "keyauth: cannot ask for the passphrase of " + path +
         ": standard input is not a terminal \u2014 load the key into the SSH agent with ssh-add, or name an "
         "unencrypted key file with --key-file";
}

// The scripted reader writes nothing, so the line feed after the prompt comes from LoadPrivate
// itself.
std::string prompt(const std::string& path) { return "Enter passphrase for " + path + ": \n"; }

TEST(LoadPrivate, PromptsOnlyForEncryptedKeys) {
  TempDir dir;
  const std::string plain = sshtest::keygen(dir, "plain", "ed25519");
  // -a 4 asks ssh-keygen for few key derivation rounds, so up to three decryptions in a case stay
  // quick.
  const std::string enc = sshtest::keygen(dir, "enc", "ecdsa", 256, kPass, {"-a", "4"});
  writeFile(dir.file("junk"), "not a key\n");
  const std::string bad = "Bad passphrase, try again.\n";
  const std::string wrong = "sshkey: incorrect passphrase";
  // A read error with no special cause: LoadPrivate hands its text on unchanged and does not ask
  // again.
  const util::Result<std::string> eof = util::fail("EOF");

  struct Case {
    std::string name;
    std::string path;
    std::vector<util::Result<std::string>> answers;
    bool showsErrors;
    std::string wantStderr;
    // This tells apart cases that end in the same error: three wrong answers and a single empty
    // one both give `wrong`, after 3 calls and after 1.
    std::size_t wantCalls;
    std::string wantError;  // empty: loads
  };
  // Where kPass stands behind three wrong answers or behind an empty one, it is there to be left
  // unread: one more try would load the key and fail the case.
  const std::vector<Case> cases{
      {"plain", plain, {std::string("unused")}, true, "", 0, ""},
      {"encrypted", enc, {kPass}, true, prompt(enc), 1, ""},
      {"right at the second try", enc, {std::string("nope"), kPass}, true, prompt(enc) + bad + prompt(enc), 2, ""},
      {"right at the third try",
       enc,
       {std::string("nope"), std::string("tr0ub4dor"), kPass},
       true,
       prompt(enc) + bad + prompt(enc) + bad + prompt(enc),
       3,
       ""},
      {"wrong three times",
       enc,
       {std::string("nope"), std::string("nope"), std::string("nope"), kPass},
       true,
       prompt(enc) + bad + prompt(enc) + bad + prompt(enc),
       3,
       wrong},
      // Where no one reads standard error the prompts alone are written.
      {"wrong three times, no one reading errors",
       enc,
       {std::string("nope")},
       false,
       prompt(enc) + prompt(enc) + prompt(enc),
       3,
       wrong},
      {"empty answer gives up", enc, {std::string(""), kPass}, true, prompt(enc), 1, wrong},
      {"empty answer after a wrong one",
       enc,
       {std::string("nope"), std::string(""), kPass},
       true,
       prompt(enc) + bad + prompt(enc),
       2,
       wrong},
      {"no terminal", enc, {noTerminalRead()}, true, prompt(enc), 1, noTerminal(enc)},
      {"reader fails", enc, {eof}, true, prompt(enc), 1, "EOF"},
      {"reader fails at the second try",
       enc,
       {std::string("nope"), eof},
       true,
       prompt(enc) + bad + prompt(enc),
       2,
       "EOF"},
      {"not a key",
       dir.file("junk"),
       {kPass},
       true,
       "",
       0,
       "keyauth: parsing " + dir.file("junk") + ": sshkey: not a private key file (no PEM BEGIN line)"},
      {"missing",
       dir.file("missing"),
       {kPass},
       true,
       "",
       0,
       "open " + dir.file("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader reader(c.answers, c.showsErrors);
    testing::internal::CaptureStderr();
    auto res = keyauth::LoadPrivate(c.path, reader);
    // This also ends the capture, so it comes before the ASSERTs, which may leave the test. Only
    // one capture of standard error can be open at a time.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.wantStderr);
    EXPECT_EQ(reader.calls, c.wantCalls);
    if (c.wantError.empty()) {
      ASSERT_TRUE(res) << res.error().text();
      // ssh-keygen wrote the .pub file, so the loaded key is checked against what another program
      // says it is.
      EXPECT_EQ((*res)->publicKey(), sshkey::parseAuthorizedKey(readFile(c.path + ".pub"))->key);
    } else {
      ASSERT_FALSE(res);
      // The comparison works both ways: the cause must be present in the no-terminal case and
      // absent from the other failures.
      EXPECT_EQ(res.error().text(), c.wantError);
      // A caller can still tell that there was no one to ask.
      EXPECT_EQ(res.error().find<platform::NotATerminal>() != nullptr, c.wantError == noTerminal(enc));
    }
  }
}

std::string pubText(const std::string& keyPath) { return readFile(keyPath + ".pub"); }

// Whether a signer works through the agent: once the agent forgets its keys,
// only file signers still sign.
bool signsAfterAgentForgets(sshkey::Signer& signer, const sshtest::RealAgent& agent) {
  // This empties the agent, so it has to come after the other checks of a case. Signing then fails
  // for a signer that asks the agent and works for one that holds the private key itself.
  agent.removeAll();
  return bool(signer.sign("x"));
}

TEST(SignerFor, ResolutionOrder) {
  TempDir dir;
  const std::string key = sshtest::keygen(dir, "id", "ed25519");
  const std::string other = sshtest::keygen(dir, "other", "ed25519");
  const std::string enc = sshtest::keygen(dir, "enc", "ed25519", 0, kPass, {"-a", "4"});
  // A .pub file whose sibling holds a different key.
  writeFile(dir.file("swapped.pub"), pubText(key));
  // Taking .pub off swapped.pub leads to a file that loads without trouble; only comparing the
  // public keys shows that it is the wrong one.
  writeFile(dir.file("swapped"), readFile(other));
  // A .pub file without a sibling, and one named without the suffix.
  writeFile(dir.file("lonely.pub"), pubText(key));
  // The sibling's name is the path without a final .pub. This path does not end that way, so no
  // key file is tried and no note is written, although the private key lies in the same directory.
  writeFile(dir.file("id.pubkey"), pubText(key));

  struct Case {
    std::string name;
    std::string pubLine;
    std::string pubPath;
    std::string keyFile;
    util::Result<std::string> answer;
    // True together with an empty `source` shows that the agent was not used in the key file
    // cases: it could have signed, yet the call fails.
    bool agentHolds;     // the agent holds the key
    std::string source;  // "file", "agent", or empty when it fails
    std::string wantError;
    std::string wantStderr;
  };
  const std::string line = pubText(key);
  // A key file named outright is the only place looked, and its failure is the result. The sibling
  // of pubPath is just a first try: if it fails, a note says why and the agent is asked. The
  // public line is parsed before either, so "bad line" fails although its key file is good.
  const std::vector<Case> cases{
      {"key file", line, "", key, kPass, false, "file", "", ""},
      {"key file with blanks around the line", "\n  " + line + "\n\n", "", key, kPass, false, "file", "", ""},
      {"key file of another key: agent not tried", line, "", other, kPass, true, "",
       "keyauth: " + other + " does not match the public key", ""},
      {"key file missing", line, "", dir.file("gone"), kPass, true, "",
       "open " + dir.file("gone") + ": no such file or directory", ""},
      {"encrypted key file", pubText(enc), "", enc, kPass, false, "file", "", prompt(enc)},
      {"encrypted key file, wrong passphrase", pubText(enc), "", enc, std::string("bad"), true, "",
       "sshkey: incorrect passphrase", prompt(enc) + prompt(enc) + prompt(enc)},
      {"encrypted key file, no terminal: agent not tried", pubText(enc), "", enc, noTerminalRead(), true, "",
       noTerminal(enc), prompt(enc)},
      {"sibling", line, key + ".pub", "", kPass, false, "file", "", ""},
      // A sibling that cannot be used is named before the agent is asked.
      {"sibling of another key: agent", line, dir.file("swapped.pub"), "", kPass, true, "agent", "",
       "note: the key file " + dir.file("swapped") + " does not match " + dir.file("swapped.pub") +
           " \u2014 trying the SSH agent\n"},
      {"encrypted sibling", pubText(enc), enc + ".pub", "", kPass, false, "file", "", prompt(enc)},
      {"encrypted sibling, wrong passphrase: agent", pubText(enc), enc + ".pub", "", std::string("bad"), true, "agent",
       "",
       prompt(enc) + prompt(enc) + prompt(enc) + "note: cannot use the key file " + enc +
           ": sshkey: incorrect passphrase \u2014 trying the SSH agent\n"},
      {"encrypted sibling, no terminal: agent", pubText(enc), enc + ".pub", "", noTerminalRead(), true, "agent", "",
       prompt(enc) + "note: cannot use the key file " + enc + ": " + noTerminal(enc) +
           " \u2014 trying the SSH agent\n"},
      {"encrypted sibling, unreadable console: agent", pubText(enc), enc + ".pub", "",
       util::fail("inappropriate ioctl for device"), true, "agent", "",
       prompt(enc) + "note: cannot use the key file " + enc +
           ": inappropriate ioctl for device \u2014 trying the SSH agent\n"},
      {"no sibling: agent", line, dir.file("lonely.pub"), "", kPass, true, "agent", "", ""},
      {"no .pub suffix: agent", line, dir.file("id.pubkey"), "", kPass, true, "agent", "", ""},
      {"only the suffix", line, ".pub", "", kPass, true, "agent", "", ""},
      {"empty path: agent", line, "", "", kPass, true, "agent", "", ""},
      {"not in the agent", line, "", "", kPass, false, "",
       "keyauth: key " + sshkey::parseAuthorizedKey(line)->key.fingerprint() +
           " is not loaded in ssh-agent (ssh-add it first)",
       ""},
      {"bad line", "ssh-ed25519 AAAA", "", key, kPass, true, "",
       "keyauth: bad public key: sshkey: malformed public key: truncated field", ""},
      {"empty line", "  \n", "", key, kPass, true, "", "keyauth: bad public key: sshkey: no key found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent for each case starts without keys, so one added for an earlier case cannot
    // answer for this one. It is stopped at the end of each pass, also when `continue` ends it.
    sshtest::RealAgent agent(dir.file("agent.sock"));
    // The agent gets the key that pubLine names, not the one in keyFile. In "key file of another
    // key" it therefore holds the right key and still must not be used.
    if (c.agentHolds && c.pubLine != pubText(enc)) agent.add(key);
    if (c.agentHolds && c.pubLine == pubText(enc)) {
      // ssh-add would prompt for the encrypted key; give it a plain copy.
      writeFile(dir.file("enc-plain"), readFile(enc));
      // The copy is made afresh each time, since this command rewrites it without its passphrase
      // and -P fits only the encrypted form. The key pair itself does not change, so what the
      // agent holds still matches enc.pub.
      ASSERT_TRUE(sshtest::run("ssh-keygen", {"-q", "-p", "-P", kPass, "-N", "", "-f", dir.file("enc-plain")}));
      agent.add(dir.file("enc-plain"));
    }
    ScriptedReader reader(c.answer);
    testing::internal::CaptureStderr();
    auto res = keyauth::SignerFor(c.pubLine, c.pubPath, c.keyFile, reader);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.wantStderr);
    if (c.source.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ((*res)->publicKey(), sshkey::parseAuthorizedKey(c.pubLine)->key);
    EXPECT_EQ(signsAfterAgentForgets(**res, agent), c.source == "file");
  }
}

// OpenPGP keys may be read on another thread while a signer is looked for,
// with standard error switched off meanwhile: the prompts and the note go
// through the gate, so they are kept and come in their place when the last
// QuietStderr ends, while what the library prints stays hidden.
TEST(SignerFor, PromptsAndNotesWaitBehindAQuietStderr) {
  TempDir dir;
  const std::string enc = sshtest::keygen(dir, "enc", "ed25519", 0, kPass, {"-a", "4"});
  // The agent runs but holds no key, so after the note the search fails there too.
  sshtest::RealAgent agent(dir.file("agent.sock"));
  // With showsErrors true the "Bad passphrase" lines are written as well, so their place among the
  // prompts can be checked. The one answer is repeated for all three tries.
  ScriptedReader reader({std::string("nope")}, true);
  testing::internal::CaptureStderr();
  platform::writeStderr("before|");
  {
    const platform::QuietStderr quiet;
    // This goes straight to stderr and not through writeStderr, as a library's own output would,
    // and must be missing from the text compared below.
    std::fputs("hidden", stderr);
    EXPECT_FALSE(keyauth::SignerFor(pubText(enc), enc + ".pub", "", reader));
    // Still inside the quiet block, so this is kept as well and has to come out behind the prompts
    // and the note.
    platform::writeStderr("|after");
  }
  const std::string bad = "Bad passphrase, try again.\n";
  // The capture is read only after the inner block has closed, because the kept text is put out
  // when `quiet` is destroyed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "before|" + prompt(enc) + bad + prompt(enc) + bad + prompt(enc) + "note: cannot use the key file " + enc +
                ": sshkey: incorrect passphrase \u2014 trying the SSH agent\n|after");
}

TEST(SignerFor, NoAgentAnywhere) {
  TempDir dir;
  const std::string key = sshtest::keygen(dir, "id", "ed25519");
  // Nothing exists at this path, so connecting fails in the same way whatever agent the person
  // running the tests has.
  testutil::ScopedEnv env("SSH_AUTH_SOCK", dir.file("nothing-here"));
  ScriptedReader reader(kPass);
  // There is no private key beside elsewhere.pub, which is passed over in silence. The agent is
  // then the last place left, and its connection error is the result, distinct from the "not
  // loaded" error of an agent that answers.
  auto res = keyauth::SignerFor(pubText(key), dir.file("elsewhere.pub"), "", reader);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "keyauth: cannot reach the SSH agent named by SSH_AUTH_SOCK: dial unix " +
                                    dir.file("nothing-here") + ": connect: no such file or directory");
}

}  // namespace
