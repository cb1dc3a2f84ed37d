// The Windows program (vellum.exe from the cross build) under Wine against
// the local directory service on 127.0.0.1, side by side with the Linux
// program: the configuration lands in the Wine prefix's AppData directory,
// and every output matches the Linux program's byte for byte, line ends
// included. Signing through the agent goes over the Windows agent's named
// pipe, served by tests/windows/agent-pipe-relay.exe, which relays to a real
// ssh-agent through loopback TCP (Wine cannot reach a Unix socket from a
// Windows program). The tools vellum.exe starts (ssh-keygen, gpg, ssh) are
// copies of tests/windows/tool-relay.exe, which hand each call to the real
// Linux tool through a relay on 127.0.0.1 (e2e/tool_relay.h).
//
// Every test here uses the one AppData directory of the shared Wine prefix,
// so CTest runs them one at a time (RESOURCE_LOCK).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/crafted_keyset.h"
#include "e2e/harness.h"
#include "e2e/tool_relay.h"
#include "e2e/wine_support.h"
#include "sshkey/sshkey.h"
#include "trust/trust.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

const std::string kWine = VELLUM_SOURCE_DIR "/scripts/wine.sh";
const std::string kExe = VELLUM_WINDOWS_BUILD "/vellum.exe";
const std::string kRelay = VELLUM_WINDOWS_BUILD "/tests/windows/agent-pipe-relay.exe";
const std::string kToolRelay = VELLUM_WINDOWS_BUILD "/tests/windows/tool-relay.exe";

// The Wine prefix wine.sh runs in.
std::string winePrefix() {
  if (const char* p = std::getenv("WINEPREFIX"); p != nullptr && *p != '\0') return p;
  return windowsCache() + "/wine/prefix";
}

RunOptions wineOptions(RunOptions extra = {}) {
  extra.env.emplace_back("VELLUM_WINDOWS_CACHE", windowsCache());
  return extra;
}

std::string trimLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A variable of the environment Wine gives Windows programs, such as
// APPDATA or USERPROFILE, which Wine sets itself.
std::string wineVariable(const Sandbox& sb, const std::string& name) {
  const RunResult echo = sb.runProgram(kWine, {"cmd.exe", "/c", "echo %" + name + "%"}, wineOptions());
  if (echo.status != 0) throw std::runtime_error("wine cmd: " + echo.err);
  return trimLine(echo.out);
}

// The Unix path of the Wine prefix's roaming AppData directory, as Wine
// itself reports it.
std::string wineAppData(const Sandbox& sb) {
  const RunResult unix = sb.runProgram(kWine, {"winepath.exe", "-u", wineVariable(sb, "APPDATA")}, wineOptions());
  if (unix.status != 0) throw std::runtime_error("winepath: " + unix.err);
  return trimLine(unix.out);
}

// 127.0.0.1 on a free port, each connection forwarded to a Unix socket.
class TcpToUnix {
 public:
  explicit TcpToUnix(std::string socketPath) : socket_(std::move(socketPath)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    port_ = testutil::bindLoopback(listener_, 8);
    if (port_ < 0) throw std::runtime_error("TcpToUnix: cannot listen");
    thread_ = std::thread([this] { serve(); });
  }
  ~TcpToUnix() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  TcpToUnix(const TcpToUnix&) = delete;
  TcpToUnix& operator=(const TcpToUnix&) = delete;
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int tcp = ::accept(listener_, nullptr, nullptr);
      if (tcp < 0) continue;
      const int unix = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un ua{};
      ua.sun_family = AF_UNIX;
      std::strncpy(ua.sun_path, socket_.c_str(), sizeof ua.sun_path - 1);
      if (unix >= 0 && ::connect(unix, reinterpret_cast<sockaddr*>(&ua), sizeof ua) == 0) pump(tcp, unix);
      if (unix >= 0) ::close(unix);
      ::close(tcp);
    }
  }

  // One connection at a time: the agent protocol is request and answer.
  void pump(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        if (::send(i == 0 ? b : a, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  std::string socket_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The parts of an output that differ between two runs against two services:
// their addresses, device codes, tokens, times and hashes.
std::string normalised(std::string s, const std::vector<std::string>& servers) {
  for (const std::string& url : servers) {
    for (std::size_t at = s.find(url); at != std::string::npos; at = s.find(url, at))
      s.replace(at, url.size(), "<server>");
  }
  static const std::vector<std::pair<std::regex, std::string>> patterns = {
      {std::regex("[A-Z0-9]{4}-[A-Z0-9]{4}"), "<code>"},
      {std::regex("\"token\": \"[^\"]*\""), "\"token\": <token>"},
      {std::regex("\"identity_key_path\": \"[^\"]*\""), "\"identity_key_path\": <path>"},
      {std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"), "<time>"},
      {std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC"), "<time>"},
      {std::regex("[0-9a-f]{16,64}"), "<hash>"},
  };
  for (const auto& [re, with] : patterns) s = std::regex_replace(s, re, with);
  return s;
}

class WindowsProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kExe)) GTEST_SKIP() << kExe << " is not built";
    // The prefix's AppData and the agent's fixed pipe name are shared by
    // every run on this machine that uses the same cache, not only by the
    // tests of this run (which CTest serialises): one at a time.
    std::filesystem::create_directories(windowsCache() + "/wine");
    lock_ = ::open((windowsCache() + "/wine/e2e.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_, 0);
    ASSERT_EQ(::flock(lock_, LOCK_EX), 0);
    appData = wineAppData(winSb);
    configDir = appData + "/vellum";
    // The prefix outlives the test: start from no configuration, leave none.
    std::filesystem::remove_all(configDir);
  }
  void TearDown() override {
    if (!configDir.empty()) std::filesystem::remove_all(configDir);
    for (const std::string& f : prefixFiles) {
      std::error_code ec;
      std::filesystem::remove(f, ec);
    }
    if (lock_ >= 0) ::close(lock_);
  }

  RunResult windows(const std::vector<std::string>& args, RunOptions extra = {}) const {
    std::vector<std::string> all = {kExe};
    all.insert(all.end(), args.begin(), args.end());
    return winSb.runProgram(kWine, all, wineOptions(std::move(extra)));
  }

  Sandbox winSb, linSb;
  std::string appData, configDir;
  // Files a test makes in the prefix beyond AppData, removed at its end.
  std::vector<std::string> prefixFiles;
  int lock_ = -1;
};

TEST_F(WindowsProgram, FullFlowMatchesTheLinuxProgram) {
  DevServer winSrv{std::vector<std::string>{"--auto-approve", "--handle", "alice", "--test-hooks"}};
  DevServer linSrv{std::vector<std::string>{"--auto-approve", "--handle", "alice"}};
  TempDir keys{"vellum-windows-keys"};
  const auto keygen = [&](const std::string& name) {
    const RunResult r = run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", name, "-f", keys.file(name)});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  keygen("id");
  keygen("laptop");
  keygen("phone");
  // The phone key is reachable only through the agent: its .pub file lies
  // where no private key is beside it.
  std::filesystem::create_directories(keys.file("agent-only"));
  std::filesystem::copy_file(keys.file("phone.pub"), keys.file("agent-only/phone.pub"));

  const std::string agentSock = keys.file("agent.sock");
  Process agent("ssh-agent", {"-D", "-a", agentSock});
  for (int i = 0; i < 500 && !std::filesystem::exists(agentSock); ++i) std::this_thread::sleep_for(10ms);
  RunOptions withAgent;
  withAgent.env = {{"SSH_AUTH_SOCK", agentSock}};
  ASSERT_EQ(run("ssh-add", {"-q", keys.file("phone")}, withAgent).status, 0);
  TcpToUnix bridge(agentSock);
  Process relay(kWine, {kRelay, std::to_string(bridge.port())}, winSb.options(wineOptions()));
  ASSERT_TRUE(relay.waitForOutput("listening", 120s)) << relay.err();

  struct Step {
    std::vector<std::string> windows, linux;
    bool agent = false;
  };
  const std::vector<Step> steps = {
      {{"login", "--server", winSrv.url()}, {"login", "--server", linSrv.url()}},
      {{"init", "--identity-key", winPath(keys.file("id"))}, {"init", "--identity-key", keys.file("id")}},
      {{"publish", winPath(keys.file("laptop.pub")), "--key-file", winPath(keys.file("laptop")), "--label", "laptop"},
       {"publish", keys.file("laptop.pub"), "--key-file", keys.file("laptop"), "--label", "laptop"}},
      {{"publish", winPath(keys.file("agent-only/phone.pub")), "--label", "phone"},
       {"publish", keys.file("agent-only/phone.pub"), "--label", "phone"},
       true},
      {{"ls"}, {"ls"}},
      {{"verify", "alice"}, {"verify", "alice"}},
      {{"refresh"}, {"refresh"}},
      {{"ls", "alice"}, {"ls", "alice"}},
  };
  const std::vector<std::string> servers = {winSrv.url(), linSrv.url()};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.linux[0]);
    const RunResult w = windows(step.windows);
    const RunResult l = linSb.vellum(step.linux, step.agent ? withAgent : RunOptions{});
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(normalised(w.out, servers), normalised(l.out, servers));
    EXPECT_EQ(normalised(w.err, servers), normalised(l.err, servers));
  }

  // The configuration is in AppData, laid out as on Linux (no CR).
  const std::string winConfig = readFile(configDir + "/config.json");
  EXPECT_EQ(normalised(winConfig, servers), normalised(readFile(linSb.configFile()), servers));
  EXPECT_NE(winConfig.find("\"identity_key_path\": " + util::jsonString(winPath(keys.file("id")))), std::string::npos)
      << winConfig;

  // Read commands against the same service print the same bytes.
  Sandbox reader;
  crafted::configure(reader, winSrv);
  const std::string pins = keys.file("pins");
  writeFile(pins, "alice " + readFile(keys.file("id.pub")));
  const struct {
    std::vector<std::string> windows, linux;
    int status;
  } reads[] = {
      {{"ls", "alice"}, {"ls", "alice"}, 0},
      {{"verify", "alice"}, {"verify", "alice"}, 0},
      {{"verify", "alice", "--pinned", winPath(pins)}, {"verify", "alice", "--pinned", pins}, 0},
      {{"sync", "alice", "deploy@server.example", "--dry-run"},
       {"sync", "alice", "deploy@server.example", "--dry-run"},
       0},
      {{"verify", "nobody"}, {"verify", "nobody"}, 1},
      {{"help"}, {"help"}, 0},
      {{"Login"}, {"Login"}, 2},
      {{"publish", "--label"}, {"publish", "--label"}, 1},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.linux[0] + (c.linux.size() > 1 ? " " + c.linux[1] : ""));
    const RunResult w = windows(c.windows);
    const RunResult l = reader.vellum(c.linux);
    EXPECT_EQ(w.status, c.status) << w.err;
    EXPECT_EQ(l.status, c.status) << l.err;
    EXPECT_EQ(w.out, l.out);
    EXPECT_EQ(w.err, l.err);
  }

  // The version line names the Windows target and its compiler; the version
  // is the same (the revision is the one each build was configured at).
  const RunResult wv = windows({"version"});
  const RunResult lv = reader.vellum({"version"});
  EXPECT_NE(wv.out.find(" (windows/amd64, gcc "), std::string::npos) << wv.out;
  const auto version = [](const std::string& line) { return line.substr(0, line.find_first_of("+ (", 7)); };
  EXPECT_EQ(version(wv.out), version(lv.out));

  // The trust store lives in AppData, laid out as on Linux: both readers
  // remember the same, and refuse an older keyset served again alike.
  auto winRecord = trust::Store(configDir + "/trust", winSrv.url()).Load();
  auto linRecord = trust::Store(reader.configHome() + "/vellum/trust", winSrv.url()).Load();
  ASSERT_TRUE(winRecord) << winRecord.error().text();
  ASSERT_TRUE(linRecord) << linRecord.error().text();
  ASSERT_EQ(winRecord->Users.count("alice"), 1u);
  EXPECT_EQ(winRecord->Users["alice"].Sequence, linRecord->Users["alice"].Sequence);
  EXPECT_EQ(winRecord->Users["alice"].PayloadHash, linRecord->Users["alice"].PayloadHash);
  EXPECT_EQ(winRecord->Users["alice"].Identity, linRecord->Users["alice"].Identity);
  EXPECT_EQ(winRecord->CheckpointKey, linRecord->CheckpointKey);

  crafted::KeyPair id;
  id.publicLine = std::string(util::trimSpace(readFile(keys.file("id.pub"))));
  auto signer = sshkey::parsePrivateKey(readFile(keys.file("id")));
  ASSERT_TRUE(signer) << signer.error().text();
  id.signer = std::move(*signer);
  crafted::publish(winSrv, crafted::draft("alice", 1, id), id);
  const RunResult w = windows({"verify", "alice"});
  const RunResult l = reader.vellum({"verify", "alice"});
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(w.out.find("✗ keyset ROLLBACK: sequence 1 is older than sequence "), std::string::npos) << w.out;
  EXPECT_EQ(normalised(w.out, servers), normalised(l.out, servers));
  EXPECT_EQ(normalised(w.err, servers), normalised(l.err, servers));
}

// Copies of the stand-in under the names of the tools vellum.exe starts.
std::string installStandIns(const TempDir& dir) {
  if (!std::filesystem::exists(kToolRelay)) throw std::runtime_error(kToolRelay + " is not built");
  std::string bin = dir.file("bin");
  std::filesystem::create_directories(bin);
  for (const char* tool : {"ssh-keygen", "gpg", "ssh"}) {
    std::filesystem::copy_file(kToolRelay, bin + "/" + tool + ".exe");
  }
  return bin;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(WinePaths, OnlyWindowsPathsOnMappedDrivesBecomeUnixPaths) {
  const WineDrives drives = {{'c', "/prefix/drive_c"}, {'z', "/"}};
  const struct {
    std::string arg;
    std::optional<std::string> unixPath;
  } cases[] = {
      {"Z:\\tmp\\keys\\id", "/tmp/keys/id"},
      {"z:/tmp/keys/id", "/tmp/keys/id"},
      {"C:\\users\\me\\.ssh\\vellum_identity", "/prefix/drive_c/users/me/.ssh/vellum_identity"},
      {"c:\\Dir With Blanks\\\u00fcn\u00efcode", "/prefix/drive_c/Dir With Blanks/\u00fcn\u00efcode"},
      {"C:\\", "/prefix/drive_c"},
      {"Z:\\", "/"},
      {"D:\\keys\\id", std::nullopt},  // a drive the prefix does not map
      {"C:keys", std::nullopt},        // relative to the drive's current directory
      {"\\\\server\\share\\id", std::nullopt},
      {"keys\\id", std::nullopt},
      {"-fC:\\keys\\id", std::nullopt},
      {"--output", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unixPathOf(c.arg, drives), c.unixPath) << c.arg;
}

// A stand-in's output, error and exit status are the tool's, and its standard
// input reaches the tool; without the relay's token nothing runs.
TEST_F(WindowsProgram, StandInsRelayToTheRealToolWithTheTokenOnly) {
  ToolRelay relay(wineDrives(winePrefix()));
  relay.setToolEnv(winSb.options().env);
  TempDir work{"vellum-windows-relay"};
  const std::string standIn = installStandIns(work) + "/ssh-keygen.exe";
  const RunResult keygen = run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "relayed", "-f", work.file("id")});
  ASSERT_EQ(keygen.status, 0) << keygen.err;

  const struct {
    std::vector<std::string> windows, linux;
    std::optional<std::string> input;
    int status;
  } cases[] = {
      {{"-l", "-f", winPath(work.file("id.pub"))}, {"-l", "-f", work.file("id.pub")}, std::nullopt, 0},
      {{"-y", "-f", winPath(work.file("id"))}, {"-y", "-f", work.file("id")}, std::nullopt, 0},
      {{"-l", "-f", "-"}, {"-l", "-f", "-"}, readFile(work.file("id.pub")), 0},
      {{"-l", "-f", winPath(work.file("missing.pub"))}, {"-l", "-f", work.file("missing.pub")}, std::nullopt, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linux.back());
    RunOptions o;
    o.env = relay.env();
    o.input = c.input;
    std::vector<std::string> all = {standIn};
    all.insert(all.end(), c.windows.begin(), c.windows.end());
    const RunResult w = winSb.runProgram(kWine, all, wineOptions(o));
    RunOptions lo;
    lo.input = c.input;
    const RunResult l = linSb.runProgram("ssh-keygen", c.linux, lo);
    EXPECT_EQ(l.status, c.status) << l.err;
    EXPECT_EQ(w.status, l.status) << w.err;
    EXPECT_EQ(w.out, l.out);
    EXPECT_EQ(w.err, l.err);
  }
  const auto calls = relay.calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0].tool, "ssh-keygen");
  EXPECT_EQ(calls[0].args, cases[0].windows);
  EXPECT_EQ(calls[0].cwd, winPath(winSb.home()));
  EXPECT_EQ(calls[2].input, readFile(work.file("id.pub")));

  const std::string port = std::to_string(relay.port());
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string err;
  } refusals[] = {
      {"no relay named",
       {{"VELLUM_TOOL_RELAY_PORT", std::nullopt}, {"VELLUM_TOOL_RELAY_TOKEN", std::nullopt}},
       "tool-relay: VELLUM_TOOL_RELAY_PORT and VELLUM_TOOL_RELAY_TOKEN must be set\n"},
      {"another token",
       {{"VELLUM_TOOL_RELAY_PORT", port}, {"VELLUM_TOOL_RELAY_TOKEN", relay.token() + "x"}},
       "tool-relay: the relay on 127.0.0.1:" + port + " gave no answer\n"},
      {"not a port",
       {{"VELLUM_TOOL_RELAY_PORT", port + "x"}, {"VELLUM_TOOL_RELAY_TOKEN", relay.token()}},
       "tool-relay: VELLUM_TOOL_RELAY_PORT is not a port: " + port + "x\n"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.env = c.env;
    const RunResult w = winSb.runProgram(kWine, {standIn, "-l", "-f", winPath(work.file("id.pub"))}, wineOptions(o));
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.err, c.err);
  }
  EXPECT_EQ(relay.calls().size(), std::size(cases));
  EXPECT_EQ(relay.rejected(), 1);
}

// init without --identity-key (ssh-keygen), publish-gpg (gpg), gpg's keys
// imported by gpg, and sync (ssh, whose remote script runs with sh on this
// machine, in a home of its own) under Wine through the stand-ins, beside the
// Linux program with the real tools. What must differ is normalised: the
// identity key's path and the fresh key itself (fingerprint, randomart), the
// "remote" homes and the GnuPG homes, and what the other test normalises.
TEST_F(WindowsProgram, RealToolsThroughTheRelayMatchTheLinuxProgram) {
  DevServer winSrv{std::vector<std::string>{"--auto-approve", "--handle", "alice"}};
  DevServer linSrv{std::vector<std::string>{"--auto-approve", "--handle", "alice"}};
  TempDir work{"vellum-windows-tools"};
  const auto keygen = [&](const std::string& name) {
    const RunResult r = run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", name, "-f", work.file(name)});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  keygen("laptop");

  // One OpenPGP key in both GnuPG homes.
  const auto gpg = [](const Sandbox& sb, const std::vector<std::string>& args, std::optional<std::string> input = {}) {
    std::vector<std::string> all = {"--batch", "--pinentry-mode", "loopback", "--passphrase", ""};
    all.insert(all.end(), args.begin(), args.end());
    RunOptions o;
    o.input = std::move(input);
    return sb.runProgram("gpg", all, o);
  };
  RunResult made = gpg(linSb, {"--quick-gen-key", "Alice <alice@example.org>", "ed25519", "sign", "never"});
  ASSERT_EQ(made.status, 0) << made.err;
  const RunResult listed = gpg(linSb, {"--with-colons", "--list-secret-keys"});
  const std::smatch fprLine = [&] {
    std::smatch m;
    std::regex_search(listed.out, m, std::regex("\nfpr:+([0-9A-F]{40}):"));
    return m;
  }();
  ASSERT_FALSE(fprLine.empty()) << listed.out;
  const std::string fpr = fprLine[1];
  const RunResult secret = gpg(linSb, {"--export-secret-keys", fpr});
  ASSERT_EQ(secret.status, 0) << secret.err;
  made = gpg(winSb, {"--import"}, secret.out);
  ASSERT_EQ(made.status, 0) << made.err;

  // The Windows side's tools, through the relay; its ssh "logs in" to
  // winRemote. The Linux side's ssh is a script first on PATH that does the
  // same, recording its arguments and input, to linRemote.
  ToolRelay relay(wineDrives(winePrefix()));
  relay.setToolEnv(winSb.options().env);
  TempDir winRemote{"vellum-windows-remote"}, linRemote{"vellum-linux-remote"};
  relay.setRemoteHome(winRemote.path());
  const std::string bin = installStandIns(work);
  RunOptions winTools;
  winTools.env = relay.env();
  winTools.env.emplace_back("WINEPATH", winPath(bin));
  winTools.env.emplace_back("VELLUM_GPG", winPath(bin + "/gpg.exe"));

  std::filesystem::create_directories(work.file("linux-bin"));
  writeFile(work.file("linux-bin/ssh"),
            fmt::format(R"(#!/bin/sh
printf '%s\n' "$@" > {args}
cat > {input}
while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; break ;;
    -[BbcDEeFIiJLlmOoPpQRSWw]) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
shift
cd {home} || exit 255
HOME={home} exec sh -c "$*" < {input}
)",
                        fmt::arg("args", work.file("ssh-args")), fmt::arg("input", work.file("ssh-input")),
                        fmt::arg("home", linRemote.path())),
            0755);
  RunOptions linTools;
  linTools.env = {{"PATH", work.file("linux-bin") + ":" + std::string(std::getenv("PATH"))}};

  // vellum.exe's default identity key lies in the prefix's profile folder.
  const std::string winKey = wineVariable(winSb, "USERPROFILE") + "\\.ssh\\vellum_identity";
  const std::optional<std::string> winKeyUnix = unixPathOf(winKey, wineDrives(winePrefix()));
  ASSERT_TRUE(winKeyUnix) << winKey;
  prefixFiles = {*winKeyUnix, *winKeyUnix + ".pub", winKeyUnix->substr(0, winKeyUnix->rfind('/'))};
  for (const std::string& f : prefixFiles) std::filesystem::remove(f);
  const std::string linKey = linSb.home() + "/.ssh/vellum_identity";

  struct Step {
    std::vector<std::string> windows, linux;
    int status;
  };
  const std::vector<Step> steps = {
      {{"login", "--server", winSrv.url()}, {"login", "--server", linSrv.url()}, 0},
      {{"init"}, {"init"}, 0},
      {{"publish", winPath(work.file("laptop.pub")), "--key-file", winPath(work.file("laptop")), "--label", "laptop"},
       {"publish", work.file("laptop.pub"), "--key-file", work.file("laptop"), "--label", "laptop"},
       0},
      {{"publish-gpg", fpr, "--label", "work"}, {"publish-gpg", fpr, "--label", "work"}, 0},
      {{"publish-gpg", "nobody@example.org"}, {"publish-gpg", "nobody@example.org"}, 1},
      {{"ls"}, {"ls"}, 0},
      {{"gpg", "alice"}, {"gpg", "alice"}, 0},
      {{"sync", "alice", "deploy@localhost", "--port", "2222"},
       {"sync", "alice", "deploy@localhost", "--port", "2222"},
       0},
  };
  std::vector<std::pair<RunResult, RunResult>> results;
  results.reserve(steps.size());
  for (const Step& step : steps) {
    results.emplace_back(windows(step.windows, winTools), linSb.vellum(step.linux, linTools));
  }

  // The fresh identity keys, which ssh-keygen made where each program asked.
  const auto fingerprint = [](const std::string& key) {
    const RunResult r = run("ssh-keygen", {"-l", "-f", key + ".pub"});
    const auto f = util::fields(r.out);
    return f.size() >= 2 ? std::string(f[1]) : "(no key at " + key + ")";
  };
  const std::string winFingerprint = fingerprint(*winKeyUnix);
  const std::string linFingerprint = fingerprint(linKey);
  EXPECT_NE(winFingerprint, linFingerprint);
  const std::vector<std::string> servers = {winSrv.url(), linSrv.url()};
  const auto normalise = [&](std::string s) {
    for (const std::string& path : {*winKeyUnix, winKey, linKey}) replaceAll(s, path, "<identity key>");
    for (const std::string& fp : {winFingerprint, linFingerprint}) replaceAll(s, fp, "<identity>");
    for (const std::string& home : {winRemote.path(), linRemote.path()}) replaceAll(s, home, "<remote home>");
    static const std::regex randomart("The key's randomart image is:\n(\\+[^\n]*\n)(\\|[^\n]*\\|\n)+(\\+[^\n]*\n)");
    s = std::regex_replace(s, randomart, "The key's randomart image is:\n<randomart>\n");
    return normalised(s, servers);
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& [w, l] = results[i];
    SCOPED_TRACE(steps[i].linux[0] + (steps[i].linux.size() > 1 ? " " + steps[i].linux[1] : ""));
    EXPECT_EQ(w.status, steps[i].status) << w.err;
    EXPECT_EQ(l.status, steps[i].status) << l.err;
    EXPECT_EQ(normalise(w.out), normalise(l.out));
    EXPECT_EQ(normalise(w.err), normalise(l.err));
  }
  EXPECT_NE(results[1].first.out.find("The key's randomart image is:"), std::string::npos) << results[1].first.out;
  const std::string winConfig = readFile(configDir + "/config.json");
  EXPECT_NE(winConfig.find("\"identity_key_path\": " + util::jsonString(winKey)), std::string::npos) << winConfig;

  // What vellum.exe gave the tools: the empty passphrase arrives as an
  // argument of its own; ssh gets the Linux program's arguments and script.
  const auto calls = relay.calls();
  const auto called = [&calls](const std::string& tool) {
    std::vector<ToolRelay::Call> out;
    for (const auto& c : calls) {
      if (c.tool == tool) out.push_back(c);
    }
    return out;
  };
  const auto keygens = called("ssh-keygen");
  ASSERT_EQ(keygens.size(), 1u);
  EXPECT_EQ(keygens[0].args,
            (std::vector<std::string>{"-t", "ed25519", "-N", "", "-C", "vellum-identity-alice", "-f", winKey}));
  EXPECT_EQ(called("gpg").size(), 3u);  // export and sign, then the export of nothing
  const auto sshs = called("ssh");
  ASSERT_EQ(sshs.size(), 1u);
  EXPECT_EQ(sshs[0].args, lines(readFile(work.file("ssh-args"))));
  EXPECT_EQ(sshs[0].input, readFile(work.file("ssh-input")));
  const std::string winKeys = readFile(winRemote.file(".ssh/authorized_keys"));
  EXPECT_EQ(winKeys, readFile(linRemote.file(".ssh/authorized_keys")));
  EXPECT_NE(winKeys.find(" alice/laptop\n"), std::string::npos) << winKeys;

  // gpg imports the keys vellum.exe printed, as it imports the Linux
  // program's.
  Sandbox winImport, linImport;
  relay.setToolEnv(winImport.options().env);
  RunOptions importing = winTools;
  importing.input = results[6].first.out;
  const RunResult wi = winImport.runProgram(kWine, {bin + "/gpg.exe", "--import"}, wineOptions(importing));
  RunOptions linImporting;
  linImporting.input = results[6].second.out;
  const RunResult li = linImport.runProgram("gpg", {"--import"}, linImporting);
  EXPECT_EQ(wi.status, 0) << wi.err;
  EXPECT_EQ(li.status, 0) << li.err;
  std::string wErr = wi.err, lErr = li.err;
  replaceAll(wErr, winImport.gnupgHome(), "<gnupg home>");
  replaceAll(lErr, linImport.gnupgHome(), "<gnupg home>");
  EXPECT_EQ(wErr, lErr);
  EXPECT_EQ(winImport.runProgram("gpg", {"--batch", "--list-keys", fpr}).status, 0);

  // A remote file that the script refuses fails both syncs alike, through
  // ssh's exit status, and stays as it was.
  const std::string broken = "# >>> vellum:alice >>>\nssh-ed25519 AAAA left-over\n";
  writeFile(winRemote.file(".ssh/authorized_keys"), broken, 0600);
  writeFile(linRemote.file(".ssh/authorized_keys"), broken, 0600);
  const std::vector<std::string> sync = {"sync", "alice", "deploy@localhost"};
  const RunResult w = windows(sync, winTools);
  const RunResult l = linSb.vellum(sync, linTools);
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(w.err.find("error: ssh to deploy@localhost failed: exit status 1\n"), std::string::npos) << w.err;
  EXPECT_EQ(normalise(w.out), normalise(l.out));
  EXPECT_EQ(normalise(w.err), normalise(l.err));
  EXPECT_EQ(readFile(winRemote.file(".ssh/authorized_keys")), broken);
}

}  // namespace
