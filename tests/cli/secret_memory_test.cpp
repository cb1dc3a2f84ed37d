// Which commands run without the crypto library's locked-memory pool: those
// that hold no secret. A command that loads a private key and ran without it
// would leave key material in memory that may be swapped out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/config_fixture.h"
#include "cli/dispatch.h"
#include "platform/env.h"

namespace {

constexpr const char* kPoolSize = "BOTAN_MLOCK_POOL_SIZE";

using SecretMemory = clitest::Config;

// Each command is run with no configuration, so it fails at once, after the
// dispatcher has made its choice.
int runCommand(std::vector<std::string> args) {
  args.insert(args.begin(), "vellum");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return cli::run(static_cast<int>(args.size()), argv.data());
}

TEST_F(SecretMemory, OnlyCommandsWithoutSecretsTurnThePoolOff) {
  struct Case {
    std::vector<std::string> args;
    bool holdsSecret;
  };
  const Case cases[] = {
      {{"login"}, false},
      {{"ls", "alice"}, false},
      {{"verify", "alice"}, false},
      {{"gpg", "alice"}, false},
      {{"sync", "alice", "host"}, false},
      {{"watch", "alice", "--once"}, false},
      {{"init"}, true},
      {{"publish", "key.pub"}, true},
      {{"publish-gpg", "alice@example.com"}, true},
      {{"revoke", "laptop"}, true},
      {{"refresh"}, true},
  };
  for (const Case& c : cases) {
    clitest::setEnv(kPoolSize, nullptr);
    EXPECT_EQ(runCommand(c.args), 1) << c.args[0];
    EXPECT_EQ(platform::getEnv(kPoolSize), c.holdsSecret ? std::nullopt : std::optional<std::string>("0")) << c.args[0];
  }
}

TEST_F(SecretMemory, ASizeTheUserChoseIsKept) {
  clitest::setEnv(kPoolSize, "64");
  EXPECT_EQ(runCommand({"verify", "alice"}), 1);
  EXPECT_EQ(platform::getEnv(kPoolSize), "64");
}

}  // namespace
