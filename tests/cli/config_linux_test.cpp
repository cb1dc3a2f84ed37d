// The configuration on POSIX: the XDG directory rules, file modes, a save
// cut short by the file size limit in a forked child, and an identity key made
// by ssh-keygen.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>

#include "cli/config.h"
#include "cli/config_fixture.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

using clitest::Config;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(Config, PathFollowsTheConfigDirectory) {
  EXPECT_EQ(*cli::configPath(), file());
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*cli::configPath(), dir_ / ".config/vellum/config.json");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  auto p = cli::configPath();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "path in $XDG_CONFIG_HOME is relative");
  // The same error comes back unchanged from every operation that needs it.
  EXPECT_EQ(cli::loadConfig().error().text(), "path in $XDG_CONFIG_HOME is relative");
  EXPECT_EQ(cli::saveConfig({}).error().text(), "path in $XDG_CONFIG_HOME is relative");
  EXPECT_EQ(cli::requireAuth().error().text(), "path in $XDG_CONFIG_HOME is relative");
  EXPECT_EQ(cli::anonClient().error().text(), "path in $XDG_CONFIG_HOME is relative");
}

TEST_F(Config, LoginLikeSaveHasExactlyThreeMembersAndModes) {
  ASSERT_TRUE(cli::saveConfig({"https://keys.example", "secret-token", "alice", "", ""}));
  const std::string bytes = readRaw();
  EXPECT_EQ(bytes,
            "{\n  \"server\": \"https://keys.example\",\n  \"token\": \"secret-token\",\n  \"handle\": \"alice\"\n}");
  EXPECT_NE(bytes.back(), '\n');
  EXPECT_EQ(modeOf(dir_ / "cfg"), 0700u);  // missing parents too
  EXPECT_EQ(modeOf(vellumDir()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);

  // An init-like save keeps the rest and adds the identity; the file stays
  // 0600 even when someone had opened it up, and no temporary file is left.
  ::chmod(file().c_str(), 0644);
  auto cfg = cli::loadConfig();
  ASSERT_TRUE(cfg);
  cfg->IdentityKeyPath = "/home/alice/.ssh/vellum_identity";
  cfg->IdentityPub = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH alice@vellum";
  ASSERT_TRUE(cli::saveConfig(*cfg));
  EXPECT_EQ(modeOf(file()), 0600u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(vellumDir())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"config.json"});
  auto back = cli::loadConfig();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Server, "https://keys.example");
  EXPECT_EQ(back->Token, "secret-token");
  EXPECT_EQ(back->Handle, "alice");
  EXPECT_EQ(back->IdentityKeyPath, cfg->IdentityKeyPath);
  EXPECT_EQ(back->IdentityPub, cfg->IdentityPub);
}

// A save that cannot finish (the process may not grow files past a few
// bytes, as when the disk fills up) keeps the previous file whole: the token
// and the identity key path are not lost.
TEST_F(Config, InterruptedSaveKeepsThePreviousFile) {
  ASSERT_TRUE(cli::saveConfig({"https://keys.example", "tok", "alice", "/k", "ssh-ed25519 AAAA"}));
  const std::string before = readRaw();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = cli::saveConfig({"https://keys.example", "new-token", "alice", "/k", "ssh-ed25519 AAAA"});
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(readRaw(), before);
  auto cfg = cli::loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Token, "tok");
}

TEST_F(Config, IdentitySigner) {
  cli::cliConfig cfg{"https://keys.example", "tok", "alice", "/nonexistent/key", ""};
  auto none = cli::identitySigner(cfg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no identity key configured \xE2\x80\x94 run: vellum init");

  // A real key made by ssh-keygen: the signer comes from the file and carries
  // the configured public key.
  const std::string key = dir_ / "id_ed25519";
  platform::ProcessSpec keygen;
  keygen.program = "ssh-keygen";
  keygen.args = {"-q", "-t", "ed25519", "-N", "", "-C", "alice@vellum", "-f", key};
  keygen.input = platform::ProcessSpec::Input::null;
  keygen.captureOutput = true;
  auto made = platform::runProcess(keygen);
  ASSERT_TRUE(made) << made.error().text();
  cfg.IdentityKeyPath = key;
  cfg.IdentityPub = *platform::readFile(key + ".pub");
  while (!cfg.IdentityPub.empty() && cfg.IdentityPub.back() == '\n') cfg.IdentityPub.pop_back();
  auto signer = cli::identitySigner(cfg);
  ASSERT_TRUE(signer) << signer.error().text();
  EXPECT_EQ(cfg.IdentityPub.rfind((*signer)->publicKey().authorizedKey() + " ", 0), 0u);

  // Without a key path the agent is asked, and there is none here.
  cfg.IdentityKeyPath = "";
  auto agent = cli::identitySigner(cfg);
  EXPECT_FALSE(agent);
}

}  // namespace
