// The Windows program (vellum.exe from the cross build) under Wine against
// the local directory service on 127.0.0.1, side by side with the Linux
// program: the configuration lands in the Wine prefix's AppData directory,
// and every output matches the Linux program's byte for byte, line ends
// included. Signing through the agent goes over the Windows agent's named
// pipe, served by tests/windows/agent-pipe-relay.exe, which relays to a real
// ssh-agent through loopback TCP (Wine cannot reach a Unix socket from a
// Windows program).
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

#include "e2e/crafted_keyset.h"
#include "e2e/harness.h"
#include "sshkey/sshkey.h"
#include "trust/trust.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

const std::string kWine = VELLUM_SOURCE_DIR "/scripts/wine.sh";
const std::string kExe = VELLUM_WINDOWS_BUILD "/vellum.exe";
const std::string kRelay = VELLUM_WINDOWS_BUILD "/tests/windows/agent-pipe-relay.exe";

// The Wine prefix and the Windows build's cache belong to the user running
// the tests, not to a sandbox's fresh HOME: wine.sh finds them through this
// variable, and every Wine process of the test must share one prefix.
std::string windowsCache() {
  if (const char* c = std::getenv("VELLUM_WINDOWS_CACHE"); c != nullptr && *c != '\0') return c;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && *x != '\0') {
    return std::string(x) + "/vellum-windows";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.cache/vellum-windows";
}

RunOptions wineOptions(RunOptions extra = {}) {
  extra.env.emplace_back("VELLUM_WINDOWS_CACHE", windowsCache());
  return extra;
}

// Wine maps the Linux root directory to drive Z:.
std::string winPath(const std::string& unixPath) {
  std::string p = "Z:" + unixPath;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

std::string trimLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The Unix path of the Wine prefix's roaming AppData directory, as Wine
// itself reports it.
std::string wineAppData(const Sandbox& sb) {
  const RunResult echo = sb.runProgram(kWine, {"cmd.exe", "/c", "echo %APPDATA%"}, wineOptions());
  if (echo.status != 0) throw std::runtime_error("wine cmd: " + echo.err);
  const RunResult unix = sb.runProgram(kWine, {"winepath.exe", "-u", trimLine(echo.out)}, wineOptions());
  if (unix.status != 0) throw std::runtime_error("winepath: " + unix.err);
  return trimLine(unix.out);
}

// 127.0.0.1 on a free port, each connection forwarded to a Unix socket.
class TcpToUnix {
 public:
  explicit TcpToUnix(std::string socketPath) : socket_(std::move(socketPath)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("TcpToUnix: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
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
    if (lock_ >= 0) ::close(lock_);
  }

  RunResult windows(const std::vector<std::string>& args, RunOptions extra = {}) const {
    std::vector<std::string> all = {kExe};
    all.insert(all.end(), args.begin(), args.end());
    return winSb.runProgram(kWine, all, wineOptions(std::move(extra)));
  }

  Sandbox winSb, linSb;
  std::string appData, configDir;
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

}  // namespace
