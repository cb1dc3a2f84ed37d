// The agent on Windows: one named by SSH_AUTH_SOCK as a named pipe, served
// by a thread of the test (hence by this user), spoken to over that pipe and
// no other.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keyauth/agent.h"
#include "keyauth/keyauth.h"
#include "platform/files.h"
#include "platform/pipe_fixture_windows.h"
#include "platform/system_error.h"
#include "sshkey/sshkey.h"
#include "sshkey/wire.h"
#include "support/scoped_env.h"

namespace {

using testutil::ScopedEnv;
using wintest::PipeServer;
using wintest::readAll;
using wintest::writeAll;

sshkey::PublicKey vectorKey() {
  auto text = platform::readFile(std::string(VELLUM_TEST_DATA) + "/ssh/ed25519.pub");
  if (!text) throw std::runtime_error(text.error().text());
  auto parsed = sshkey::parseAuthorizedKey(*text);
  if (!parsed) throw std::runtime_error(parsed.error().text());
  return parsed->key;
}

std::string frame(const std::string& body) {
  std::string out;
  sshkey::putString(out, body);
  return out;
}

// Lists one key and signs with a made-up signature, keeping the type of each
// request it was sent.
class PipeAgent {
 public:
  explicit PipeAgent(const sshkey::PublicKey& key)
      : server_(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, [this, wire = key.wire()](HANDLE h) { serve(h, wire); }) {}
  const std::string& name() const { return server_.name(); }
  std::vector<int> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  static sshkey::Signature signature() { return {"ssh-ed25519", std::string(64, 's'), ""}; }

 private:
  void serve(HANDLE h, const std::string& wire) {
    for (;;) {
      std::string len, body;
      if (!readAll(h, len, 4)) return;
      const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(len[0])} << 24) |
                              (std::uint32_t{static_cast<unsigned char>(len[1])} << 16) |
                              (std::uint32_t{static_cast<unsigned char>(len[2])} << 8) |
                              static_cast<unsigned char>(len[3]);
      if (n == 0 || !readAll(h, body, n)) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(static_cast<unsigned char>(body[0]));
      }
      std::string answer;
      if (body[0] == 11) {
        answer = "\x0c";
        sshkey::putUint32(answer, 1);
        sshkey::putString(answer, wire);
        sshkey::putString(answer, "comment");
      } else if (body[0] == 13) {
        answer = "\x0e";
        sshkey::putString(answer, sshkey::marshalSignature(signature()));
      } else {
        answer = "\x05";
      }
      if (!writeAll(h, frame(answer))) return;
    }
  }

  std::mutex mu_;
  std::vector<int> requests_;
  PipeServer server_;  // last: its thread stops before the rest goes
};

std::string withForwardSlashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

std::string withCapitalPipe(std::string s) { return s.replace(0, 9, R"(\\.\PIPE\)"); }

TEST(AgentWindows, PipeNamedBySshAuthSock) {
  const sshkey::PublicKey key = vectorKey();
  struct Case {
    const char* name;
    std::string (*spell)(std::string);
  };
  const Case cases[] = {
      {"as the system writes it", [](std::string s) { return s; }},
      {"with forward slashes", withForwardSlashes},
      {"in capitals", withCapitalPipe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeAgent agent(key);
    ScopedEnv sock("SSH_AUTH_SOCK", c.spell(agent.name()));
    auto signer = keyauth::FromAgent(key);
    ASSERT_TRUE(signer) << signer.error().text();
    auto sig = (*signer)->sign("data");
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_EQ(sig->format, PipeAgent::signature().format);
    EXPECT_EQ(sig->blob, PipeAgent::signature().blob);
    EXPECT_EQ(agent.requests(), (std::vector<int>{11, 13}));
  }
}

// An agent that takes a request and never answers (one that waits for its
// user, or hangs) fails it once the answer limit has passed.
TEST(AgentWindows, SilentAgentFailsWithinTheAnswerLimit) {
  // Reads whatever comes until the client hangs up, and answers nothing.
  PipeServer silent(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, [](HANDLE h) {
    std::string got;
    while (readAll(h, got, 1)) {
    }
  });
  ScopedEnv sock("SSH_AUTH_SOCK", silent.name());
  auto ag = keyauth::DialAgent(std::chrono::seconds(1));
  ASSERT_TRUE(ag) << ag.error().text();
  auto keys = (*ag)->listIdentities();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(), "agent: read " + silent.name() + ": no answer within 1 seconds");
}

// A pipe named in SSH_AUTH_SOCK is the one wanted: when it is not there, the
// error says so instead of another agent answering in its place.
TEST(AgentWindows, MissingPipeIsAnError) {
  const std::string name = wintest::uniquePipeName();
  ScopedEnv sock("SSH_AUTH_SOCK", name);
  auto signer = keyauth::FromAgent(vectorKey());
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().text(), "keyauth: cannot reach the SSH agent named by SSH_AUTH_SOCK: open " + name + ": " +
                                       platform::systemErrorText(ERROR_FILE_NOT_FOUND));
}

}  // namespace
