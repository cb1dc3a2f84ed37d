// The agent side of keyauth: a real ssh-agent, and a fake one for broken answers.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "keyauth/agent.h"
#include "keyauth/agents.h"
#include "keyauth/keyauth.h"
#include "sshkey/ssh_tools.h"
#include "sshkey/wire.h"
#include "sshsig/sshsig.h"
#include "support/scoped_env.h"
#include "util/text.h"

namespace {

using sshtest::frame;
using sshtest::readFile;
using sshtest::run;
using sshtest::writeFile;
using testutil::TempDir;

// Throws on a bad key file, because gtest's ASSERT macros cannot be used in a function that
// returns a value.
sshkey::PublicKey pubOf(const std::string& keyPath) {
  auto parsed = sshkey::parseAuthorizedKey(readFile(keyPath + ".pub"));
  if (!parsed) throw std::runtime_error(parsed.error().text());
  return parsed->key;
}

TEST(RealAgent, FromAgentFindsKeysAndSigns) {
  TempDir dir;
  const std::string ed = sshtest::keygen(dir, "ed", "ed25519");
  const std::string ec = sshtest::keygen(dir, "ec", "ecdsa", 384);
  const std::string rsa = sshtest::sharedRsaKey();
  // A certificate in the agent is listed but cannot be parsed: it is skipped.
  const std::string certified = sshtest::keygen(dir, "certified", "ed25519");
  const std::string ca = sshtest::keygen(dir, "ca", "ed25519");
  // ssh-keygen writes the certificate beside the key as certified-cert.pub, where ssh-add finds it
  // by name and loads it along with the key.
  ASSERT_TRUE(run("ssh-keygen", {"-q", "-s", ca, "-I", "id", "-n", "user", certified + ".pub"}));

  sshtest::RealAgent agent(dir.file("agent.sock"));
  agent.add(certified);  // key and certificate, listed before the others
  agent.add(ed);
  agent.add(ec);
  agent.add(rsa);
  // ssh-add finds the agent through SSH_AUTH_SOCK, which RealAgent has set for as long as it
  // lives.
  auto listed = run("ssh-add", {"-L"});
  ASSERT_TRUE(listed);
  // Without the certificate in the list, the loop below would pass without ever having had an
  // entry to skip.
  ASSERT_NE(listed->find("ssh-ed25519-cert-v01@openssh.com"), std::string::npos);

  struct Case {
    std::string path;
    std::string plainFormat;  // what the agent answers with flags 0
  };
  for (const Case& c : std::vector<Case>{
           {ed, "ssh-ed25519"}, {ec, "ecdsa-sha2-nistp384"}, {rsa, "ssh-rsa"}, {certified, "ssh-ed25519"}}) {
    SCOPED_TRACE(c.path);
    const sshkey::PublicKey pub = pubOf(c.path);
    auto signer = keyauth::FromAgent(pub);
    ASSERT_TRUE(signer) << signer.error().text();
    EXPECT_EQ((*signer)->publicKey(), pub);
    EXPECT_TRUE((*signer)->canChooseAlgorithm());

    auto sig = (*signer)->sign("data");
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_EQ(sig->format, c.plainFormat);
    // Checks against the key read from the .pub file, so nothing the agent said about itself is
    // relied on.
    EXPECT_TRUE(pub.verify("data", *sig));

    // Through the signature format: ssh-keygen accepts what the agent signed.
    auto armored = sshsig::Sign(**signer, "payload", "vellum-keyset");
    ASSERT_TRUE(armored) << armored.error().text();
    writeFile(dir.file("sig"), *armored);
    // check-novalidate checks the signature over the message on standard input without needing a
    // list of allowed signers.
    auto check = run("ssh-keygen", {"-Y", "check-novalidate", "-n", "vellum-keyset", "-s", dir.file("sig")}, "payload");
    EXPECT_TRUE(check) << check.error().text();
    EXPECT_TRUE(sshsig::Verify(*armored, "payload", "vellum-keyset"));
  }

  // RSA: flags 2 and 4 give the SHA-2 algorithms.
  auto rsaSigner = keyauth::FromAgent(pubOf(rsa));
  ASSERT_TRUE(rsaSigner);
  for (std::string alg : {"rsa-sha2-256", "rsa-sha2-512"}) {
    auto sig = (*rsaSigner)->signWithAlgorithm("data", alg);
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_EQ(sig->format, alg);
    EXPECT_TRUE(pubOf(rsa).verify("data", *sig));
  }
  // Here no algorithm is named: Sign has to pick a SHA-2 one itself, where a plain sign gave
  // ssh-rsa above. The algorithm name stands as plain text in the binary signature, so a search is
  // enough to see it.
  auto viaSshsig = sshsig::Sign(**rsaSigner, "m", "vellum-keyset");
  ASSERT_TRUE(viaSshsig);
  auto blob = sshsig::dearmor(*viaSshsig);
  EXPECT_NE(blob->find("rsa-sha2-512"), std::string::npos);

  // A key that is not loaded.
  const sshkey::PublicKey other = pubOf(sshtest::keygen(dir, "other", "ed25519"));
  auto missing = keyauth::FromAgent(other);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "keyauth: key " + other.fingerprint() + " is not loaded in ssh-agent (ssh-add it first)");

  // The agent forgets the keys: signing errors come back unchanged.
  agent.removeAll();
  // The signer was made while the key was still loaded, so this fails in the sign request and not
  // in the lookup; hence the text has no "keyauth:" in front.
  auto refused = (*rsaSigner)->sign("data");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "agent: failure");
}

// Here SSH_AUTH_SOCK is the only way to an agent: its absence, and why its
// socket cannot be reached, are what the errors say.
TEST(DialAgent, NamesWhatIsWrongWithSshAuthSock) {
  TempDir dir;
  writeFile(dir.file("not-a-socket"), "");
  // 120 characters plus the directory do not fit sun_path, which holds 108 bytes on Linux.
  const std::string tooLong = dir.file(std::string(120, 's'));
  const std::string noAgent =
      " \u2014 start one with eval \"$(ssh-agent)\" and ssh-add the key, or name a key file "
      "with --key-file";
  const std::string cannotReach = "keyauth: cannot reach the SSH agent named by SSH_AUTH_SOCK: dial unix ";
  // What an agent that was killed leaves behind: a socket that no one listens on.
  {
    // bind creates the socket file and close leaves it there. As listen is never called, a later
    // connect is refused rather than finding nothing.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, dir.file("stale.sock").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }

  struct Case {
    std::string name;
    // nullopt leaves the variable unset while "" sets it to nothing; the two have different
    // errors.
    std::optional<std::string> sock;
    std::string error;  // empty: the agent answers
  };
  const std::vector<Case> cases{
      {"unset", std::nullopt, "keyauth: no SSH agent: SSH_AUTH_SOCK is not set" + noAgent},
      {"empty", "", "keyauth: no SSH agent: SSH_AUTH_SOCK is empty" + noAgent},
      {"nothing there", dir.file("nothing"),
       cannotReach + dir.file("nothing") + ": connect: no such file or directory"},
      {"a regular file", dir.file("not-a-socket"),
       cannotReach + dir.file("not-a-socket") + ": connect: connection refused"},
      {"a directory", dir.path(), cannotReach + dir.path() + ": connect: connection refused"},
      {"a socket no one listens on", dir.file("stale.sock"),
       cannotReach + dir.file("stale.sock") + ": connect: connection refused"},
      {"too long for a socket", tooLong, cannotReach + tooLong + ": invalid socket path"},
      {"a running agent", dir.file("agent.sock"), ""},
  };
  const sshkey::PublicKey pub = pubOf(sshtest::sharedRsaKey());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started only for the case that expects an answer, and gone at the end of that round.
    std::optional<sshtest::RealAgent> agent;
    if (c.error.empty()) {
      agent.emplace(*c.sock);
      agent->add(sshtest::sharedRsaKey());
    }
    // Declared after the agent, so it is destroyed first: the agent also holds a setting of this
    // variable, and the two must be undone in reverse order.
    testutil::ScopedEnv env("SSH_AUTH_SOCK", c.sock);
    auto ag = keyauth::DialAgent();
    // FromAgent must hand on the dialing error word for word, so both results are compared with
    // the same text.
    auto signer = keyauth::FromAgent(pub);
    if (c.error.empty()) {
      ASSERT_TRUE(ag) << ag.error().text();
      ASSERT_TRUE(signer) << signer.error().text();
      EXPECT_TRUE((*signer)->sign("data"));
      continue;
    }
    ASSERT_FALSE(ag);
    EXPECT_EQ(ag.error().text(), c.error);
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().text(), c.error);
  }
}

// Builds a list answer: type byte 12, the number of keys, then a key blob and a comment for each,
// both with a four-byte length in front. The blobs go in unchecked, so tests can list garbage.
std::string identities(const std::vector<std::string>& wires) {
  std::string body("\x0c");
  sshkey::putUint32(body, static_cast<std::uint32_t>(wires.size()));
  for (const auto& w : wires) {
    sshkey::putString(body, w);
    sshkey::putString(body, "comment");
  }
  return frame(body);
}

// Builds a sign answer: type byte 14, then the marshalled signature as one string, which itself
// holds length-prefixed fields.
std::string signResponse(const sshkey::Signature& sig) {
  std::string body("\x0e");
  sshkey::putString(body, sshkey::marshalSignature(sig));
  return frame(body);
}

TEST(FakeAgent, BrokenListAnswers) {
  TempDir dir;
  const sshkey::PublicKey pub = pubOf(sshtest::keygen(dir, "ed", "ed25519"));
  std::string tooLong;
  // Only a header, announcing 262145 bytes, one more than 256 KiB. It has to be refused on the
  // length alone: no body follows, so a client that tried to read one would report the end of the
  // stream instead.
  sshkey::putUint32(tooLong, 256 * 1024 + 1);
  std::string hugeCount("\x0c");
  // Claims 4294967295 keys and then ends, so the count must not be believed before the entries are
  // there.
  sshkey::putUint32(hugeCount, 0xffffffff);
  std::string trailing = identities({pub.wire()});
  // Drops the old four-byte length and frames again, so that the extra byte counts as part of the
  // message instead of following it.
  trailing = frame(trailing.substr(4) + "x");

  struct Case {
    std::string name;
    // Raw bytes as they go over the socket, header included. With an empty list the fake reads the
    // request and hangs up.
    std::vector<std::string> answers;
    std::string error;
  };
  const std::string prefix = "keyauth: listing agent keys: ";
  // In "truncated entry" the 20 bytes kept are the type (1), the count (4), the blob's length (4)
  // and only 11 bytes of the blob. In "garbage keys skipped" the last entry is the wanted key with
  // one byte too many, which must not pass for it.
  const std::vector<Case> cases{
      {"failure", {frame("\x05")}, prefix + "agent: failure"},
      {"closed", {}, prefix + "agent: read unix " + dir.file("fake.sock") + ": unexpected end of stream"},
      {"empty", {frame("")}, prefix + "agent: empty answer"},
      {"too long", {tooLong}, prefix + "agent: answer of 262145 bytes is too long"},
      {"short header",
       {tooLong.substr(0, 3)},
       prefix + "agent: read unix " + dir.file("fake.sock") + ": unexpected end of stream"},
      {"other type", {frame("\x63")}, prefix + "agent: unexpected answer type 99"},
      {"no count", {frame("\x0c")}, prefix + "agent: malformed identities answer"},
      {"huge count", {frame(hugeCount)}, prefix + "agent: malformed identities answer"},
      {"truncated entry",
       {frame(identities({pub.wire()}).substr(4, 20))},
       prefix + "agent: malformed identities answer"},
      {"trailing bytes", {trailing}, prefix + "agent: malformed identities answer"},
      {"nothing listed",
       {identities({})},
       "keyauth: key " + pub.fingerprint() + " is not loaded in ssh-agent (ssh-add it first)"},
      {"garbage keys skipped",
       {identities({"garbage", std::string("\0\0\0\x01", 4), pub.wire() + "x"})},
       "keyauth: key " + pub.fingerprint() + " is not loaded in ssh-agent (ssh-add it first)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round binds the same path anew, which fails while the file exists; hence the unlink at
    // the end of the round.
    sshtest::FakeAgent agent(dir.file("fake.sock"), c.answers);
    auto res = keyauth::FromAgent(pub);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), c.error);
    ASSERT_FALSE(agent.requests().empty());
    // A list request is the single type byte 11; the fake has already taken off the length.
    EXPECT_EQ(agent.requests()[0], "\x0b");
    ::unlink(dir.file("fake.sock").c_str());
  }
}

// An agent that takes a request and never answers (one that waits for its
// user, or hangs) fails it once the answer limit has passed.
TEST(FakeAgent, SilentAgentFailsWithinTheAnswerLimit) {
  TempDir dir;
  const std::string sock = dir.file("silent.sock");
  sshtest::FakeAgent agent(sock, {}, sshtest::AfterAnswers::staySilent);
  // Dialing succeeds, as the fake does accept connections; the limit is felt only by the request
  // that follows.
  auto ag = keyauth::DialAgent(std::chrono::seconds(1));
  ASSERT_TRUE(ag) << ag.error().text();
  auto keys = (*ag)->listIdentities();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(), "agent: read unix " + sock + ": no answer within 1 seconds");
}

TEST(FakeAgent, SignRequestsAndFlags) {
  TempDir dir;
  const sshkey::PublicKey rsa = pubOf(sshtest::sharedRsaKey());
  const sshkey::PublicKey ed = pubOf(sshtest::keygen(dir, "ed", "ed25519"));
  // Not a real signature: the test only looks at whether its parts come through unchanged.
  const sshkey::Signature canned{"rsa-sha2-512", "sigbytes", ""};

  struct Case {
    std::string algorithm;  // empty: plain sign
    std::uint32_t flags;
  };
  // Only the two exact names set a flag. Another case or a trailing space gives 0, as does
  // ssh-rsa.
  const std::vector<Case> cases{{"", 0},        {"rsa-sha2-256", 2}, {"rsa-sha2-512", 4},
                                {"ssh-rsa", 0}, {"RSA-SHA2-512", 0}, {"rsa-sha2-512 ", 0}};
  // The wanted key comes after junk and a different key, and twice, so taking the first entry or
  // stopping at a bad one would fail.
  std::vector<std::string> answers{identities({"junk", ed.wire(), rsa.wire(), rsa.wire()})};
  for (std::size_t i = 0; i < cases.size(); ++i) answers.push_back(signResponse(canned));
  answers.push_back(frame("\x05"));
  // The length 8 is 1 type byte, 4 length bytes and "abc"; without it the string would end at the
  // first zero. The literal is split because a, b and c are hex digits and would be read as part
  // of \x03.
  answers.push_back(
      frame(std::string("\x0e\x00\x00\x00\x03"
                        "abc",
                        8)));
  answers.push_back(frame("\x0e"));

  sshtest::FakeAgent agent(dir.file("fake.sock"), answers);
  {
    auto signer = keyauth::FromAgent(rsa);
    ASSERT_TRUE(signer) << signer.error().text();
    EXPECT_EQ((*signer)->publicKey(), rsa);
    for (const auto& c : cases) {
      auto sig = c.algorithm.empty() ? (*signer)->sign("to be signed")
                                     : (*signer)->signWithAlgorithm("to be signed", c.algorithm);
      ASSERT_TRUE(sig) << c.algorithm << ": " << sig.error().text();
      // The canned format comes back even where another algorithm was asked for: the signer does
      // not compare the two.
      EXPECT_EQ(sig->format, canned.format);
      EXPECT_EQ(sig->blob, canned.blob);
    }
    auto failure = (*signer)->sign("x");
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().text(), "agent: failure");
    auto malformed = (*signer)->sign("x");
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().text(), "agent: malformed sign answer: sshkey: malformed signature: truncated field");
    auto empty = (*signer)->sign("x");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "agent: malformed sign answer");
  }

  const auto requests = agent.requests();
  // One list request, six signatures and three broken answers make 10, so signing does not list
  // the keys again. The fake stores a request before answering it, so all are there by now.
  ASSERT_EQ(requests.size(), 1 + cases.size() + 3);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A sign request is type byte 13, the key blob, the data and the flags as a four-byte number.
    std::string want("\x0d");
    sshkey::putString(want, rsa.wire());
    sshkey::putString(want, "to be signed");
    sshkey::putUint32(want, cases[i].flags);
    EXPECT_EQ(util::hexLower(requests[1 + i]), util::hexLower(want)) << cases[i].algorithm;
  }
}

}  // namespace
