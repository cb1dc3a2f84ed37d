#include "cli/config.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>

#include "platform/files.h"
#include "platform/process.h"
#include "util/temp_dir.h"  // tests/util: a temporary directory per test

namespace {

namespace fs = std::filesystem;

const std::string kNotLoggedIn =
    "not logged in \xE2\x80\x94 run: vellum login --server https://your-key-server.example";
const std::string kNoServer =
    "no server configured \xE2\x80\x94 run: vellum login --server https://your-key-server.example";

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every test gets its own configuration directory.
class Config : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");
  }
  std::string vellumDir() const { return dir_ / "cfg/vellum"; }
  std::string file() const { return dir_ / "cfg/vellum/config.json"; }
  void writeRaw(const std::string& bytes) const {
    ASSERT_TRUE(platform::mkdirAll(vellumDir(), 0700));
    ASSERT_TRUE(platform::writeFile(file(), bytes, 0600));
  }
  std::string readRaw() const { return platform::readFile(file()).value_or("<missing>"); }

  testutil::TempDir dir_;
};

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

TEST_F(Config, MissingFileIsAnEmptyRecordAndIsNotCreated) {
  auto cfg = cli::loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Server, "");
  EXPECT_EQ(cfg->Token, "");
  EXPECT_EQ(cfg->Handle, "");
  EXPECT_EQ(cfg->IdentityKeyPath, "");
  EXPECT_EQ(cfg->IdentityPub, "");
  EXPECT_EQ(cli::requireAuth().error().text(), kNotLoggedIn);
  EXPECT_EQ(cli::anonClient().error().text(), kNoServer);
  EXPECT_EQ(platform::lookUp(dir_ / "cfg"), platform::Existence::missing);
}

TEST_F(Config, CorruptFilesAreReportedAndLeftAlone) {
  struct Case {
    std::string bytes;
    std::string complaint;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{", "invalid JSON: missing or superfluous commas, braces, keys or values"},
      {"{\"server\": \"https://k.example\",}", "invalid JSON: missing or superfluous commas, braces, keys or values"},
      {"{} {}", "invalid JSON: missing or superfluous commas, braces, keys or values"},
      {"server = x", "invalid JSON: missing or superfluous commas, braces, keys or values"},
      {"nul", "problem while parsing an atom starting with the letter 'n'"},
      {"{\"server\": \"\xff\"}", "the input is not valid UTF-8"},
      {"[]", "cannot unmarshal array into the configuration object"},
      {"\"text\"", "cannot unmarshal string into the configuration object"},
      {"42", "cannot unmarshal number into the configuration object"},
      {"{\"server\": 5}", "cannot unmarshal number into field \"server\" of type string"},
      {"{\"token\": true}", "cannot unmarshal bool into field \"token\" of type string"},
      {"{\"handle\": [\"a\"]}", "cannot unmarshal array into field \"handle\" of type string"},
      {"{\"identity_pub\": {}}", "cannot unmarshal object into field \"identity_pub\" of type string"},
  };
  for (const auto& c : cases) {
    writeRaw(c.bytes);
    auto cfg = cli::loadConfig();
    ASSERT_FALSE(cfg) << c.bytes;
    EXPECT_EQ(cfg.error().text(), "config " + file() + " is corrupt: " + c.complaint) << c.bytes;
    ASSERT_NE(cfg.error().cause(), nullptr);
    EXPECT_EQ(cfg.error().cause()->text(), c.complaint);
    // The gates pass the same error on, and nothing repairs the file.
    EXPECT_EQ(cli::requireAuth().error().text(), cfg.error().text());
    EXPECT_EQ(cli::anonClient().error().text(), cfg.error().text());
    EXPECT_EQ(readRaw(), c.bytes);
  }
}

TEST_F(Config, ReadingMatchesKeysExactlyAndIgnoresOthers) {
  writeRaw(R"({
  "server": "https://keys.example",
  "Token": "wrong case is another key",
  "token": "t0k\u00e9n",
  "handle": null,
  "extra": {"nested": [1, 2, {"x": null}]},
  "identity_key_path": "C:\\Users\\me\\.ssh\\id_ed25519",
  "identity_pub": "ssh-ed25519 AAAA me@host",
  "server": "https://later.example"
})");
  auto cfg = cli::loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Server, "https://later.example");  // a repeated key: the last one wins
  EXPECT_EQ(cfg->Token, "t0k\xc3\xa9n");
  EXPECT_EQ(cfg->Handle, "");
  EXPECT_EQ(cfg->IdentityKeyPath, "C:\\Users\\me\\.ssh\\id_ed25519");
  EXPECT_EQ(cfg->IdentityPub, "ssh-ed25519 AAAA me@host");

  // The extra keys are gone after the next save.
  ASSERT_TRUE(cli::saveConfig(*cfg));
  EXPECT_EQ(readRaw(),
            "{\n"
            "  \"server\": \"https://later.example\",\n"
            "  \"token\": \"t0k\xc3\xa9n\",\n"
            "  \"handle\": \"\",\n"
            "  \"identity_key_path\": \"C:\\\\Users\\\\me\\\\.ssh\\\\id_ed25519\",\n"
            "  \"identity_pub\": \"ssh-ed25519 AAAA me@host\"\n"
            "}");
}

TEST_F(Config, EncodedLayout) {
  struct Case {
    cli::cliConfig cfg;
    std::string want;
  };
  const Case cases[] = {
      {{}, "{\n  \"server\": \"\",\n  \"token\": \"\",\n  \"handle\": \"\"\n}"},
      {{"https://k.example", "tok", "alice", "", ""},
       "{\n  \"server\": \"https://k.example\",\n  \"token\": \"tok\",\n  \"handle\": \"alice\"\n}"},
      {{"s", "t", "h", "/home/a/.ssh/id", ""},
       "{\n  \"server\": \"s\",\n  \"token\": \"t\",\n  \"handle\": \"h\",\n  \"identity_key_path\": "
       "\"/home/a/.ssh/id\"\n}"},
      {{"s", "t", "h", "", "ssh-ed25519 AAAA"},
       "{\n  \"server\": \"s\",\n  \"token\": \"t\",\n  \"handle\": \"h\",\n  \"identity_pub\": \"ssh-ed25519 "
       "AAAA\"\n}"},
      {{"a\"b", "<&>", "tab\there", "", ""},
       "{\n  \"server\": \"a\\\"b\",\n  \"token\": \"\\u003c\\u0026\\u003e\",\n  \"handle\": \"tab\\there\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::encodeConfig(c.cfg), c.want);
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

TEST_F(Config, SaveErrorsComeBack) {
  ASSERT_TRUE(platform::mkdirAll(dir_ / "cfg", 0700));
  ASSERT_TRUE(platform::writeFile(vellumDir(), "a file where the directory belongs", 0600));
  auto st = cli::saveConfig({"s", "t", "h", "", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + vellumDir() + ": not a directory");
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

TEST_F(Config, GatesAndTheirClients) {
  struct Case {
    std::string server;
    std::string token;
    std::string authError;  // empty: requireAuth succeeds
    std::string anonError;  // empty: anonClient succeeds
    std::string base;
  };
  const Case cases[] = {
      {"", "", kNotLoggedIn, kNoServer, ""},
      {"", "tok", kNotLoggedIn, kNoServer, ""},
      {"https://keys.example", "", kNotLoggedIn, "", "https://keys.example"},
      {"https://keys.example", "tok", "", "", "https://keys.example"},
      {"https://keys.example/", "tok", "", "", "https://keys.example"},    // one "/" removed
      {"https://keys.example//", "tok", "", "", "https://keys.example/"},  // only one
      {"http://127.0.0.1:8080/base/", "tok", "", "", "http://127.0.0.1:8080/base"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cli::saveConfig({c.server, c.token, "alice", "", ""}));
    auto auth = cli::requireAuth();
    if (c.authError.empty()) {
      ASSERT_TRUE(auth) << auth.error().text();
      EXPECT_EQ(auth->client.Base(), c.base);
      EXPECT_EQ(auth->client.Token(), c.token);
      EXPECT_EQ(auth->cfg.Server, c.server);
      EXPECT_EQ(auth->cfg.Handle, "alice");
    } else {
      ASSERT_FALSE(auth) << c.server;
      EXPECT_EQ(auth.error().text(), c.authError);
    }
    auto anon = cli::anonClient();
    if (c.anonError.empty()) {
      ASSERT_TRUE(anon) << anon.error().text();
      EXPECT_EQ(anon->Base(), c.base);
      EXPECT_EQ(anon->Token(), c.token);  // a logged-in user's token goes along
    } else {
      ASSERT_FALSE(anon) << c.server;
      EXPECT_EQ(anon.error().text(), c.anonError);
    }
  }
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
