/*
 * Sets up the two ends of a real ssh login: throwaway accounts made with useradd, and an sshd run
 * from a configuration written for the test. Callers ask sshdUnavailable() first, then create a
 * LocalAccount, name it in the lines given to Sshd, and pass the resulting port to
 * sshClientOptions(). The sshd must be stopped before its account is removed, since userdel
 * refuses an account that still has running processes.
 */
#include "e2e/sshd.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace e2e {
namespace {

using namespace std::chrono_literals;

// An absolute path is required: sshd executes itself again and refuses to start without one.
constexpr const char* kSshd = "/usr/sbin/sshd";

// Runs `program` until it succeeds, up to 50 times: parallel tests may hold
// the password file's lock for a moment.
bool retried(const std::string& program, const std::vector<std::string>& args) {
  // A lasting failure costs about five seconds of sleep (50 × 100 ms) before false comes back.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (run(program, args).status == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

std::string sshdUnavailable() {
  if (::geteuid() != 0) return "needs root to create a throwaway account for sshd";
  if (!std::filesystem::exists(kSshd)) return std::string(kSshd) + " is not installed";
  if (!std::filesystem::exists("/usr/sbin/useradd")) return "useradd is not installed";
  return "";
}

LocalAccount::LocalAccount(const std::string& prefix, const std::string& home, const std::string& shell) {
  std::mt19937 rng(std::random_device{}());
  // Zero padding keeps the suffix at eight digits: 0x2a after "vtest" gives "vtest0000002a".
  name_ = fmt::format("{}{:08x}", prefix, rng());
  // "*" matches no password, yet sshd without PAM does not treat the account as locked, as it
  // would with "!".
  if (!retried("useradd", {"-M", "-d", home, "-s", shell, "-p", "*", name_})) {
    throw std::runtime_error("useradd " + name_ + " failed");
  }
  // getpwnam returns static storage that a later lookup may overwrite, so the ids are copied at
  // once.
  const passwd* pw = ::getpwnam(name_.c_str());
  if (pw == nullptr) throw std::runtime_error("no account " + name_ + " after useradd");
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
}

LocalAccount::~LocalAccount() { (void)retried("userdel", {name_}); }

std::vector<std::string> sshClientOptions(int port, const std::string& privateKey) {
  return {"-F", "/dev/null",
          "-p", std::to_string(port),
          "-i", privateKey,
          "-o", "IdentitiesOnly=yes",
          "-o", "StrictHostKeyChecking=no",
          "-o", "UserKnownHostsFile=/dev/null",
          "-o", "BatchMode=yes",
          "-o", "LogLevel=ERROR"};
}

Sshd::Sshd(const std::string& config) {
  const std::string hostKey = dir_.file("host_key");
  const RunResult keygen = run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", hostKey});
  if (keygen.status != 0) throw std::runtime_error("ssh-keygen " + hostKey + ": " + keygen.err);
  port_ = freePort();
  // For most keywords sshd keeps the first value it reads, so `config` overrides the settings
  // below it; a Match block there would swallow them.
  writeFile(dir_.file("sshd_config"),
            fmt::format("Port {}\n"
                        "ListenAddress 127.0.0.1\n"
                        "HostKey {}\n"
                        "PidFile {}\n"
                        "{}"
                        "PubkeyAuthentication yes\n"
                        "PasswordAuthentication no\n"
                        "KbdInteractiveAuthentication no\n"
                        "UsePAM no\n"
                        "StrictModes no\n"
                        "PermitRootLogin no\n",
                        port_, hostKey, dir_.file("sshd.pid"), config),
            0644);
  std::filesystem::create_directories("/run/sshd");  // sshd's privilege separation directory
  RunOptions o;
  o.stderrFile = dir_.file("sshd.log");
  // -D keeps sshd in the foreground, so proc_ holds the server itself; -e sends its log to
  // standard error, where log() finds it.
  proc_.emplace(kSshd, std::vector<std::string>{"-D", "-e", "-f", dir_.file("sshd_config")}, o);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!accepts(port_) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  // The log goes into the exception because dir_ is destroyed when the constructor throws.
  if (!accepts(port_))
    throw std::runtime_error("sshd does not listen on port " + std::to_string(port_) + ":\n" + log());
}

std::string Sshd::log() const {
  std::ifstream in(dir_.file("sshd.log"), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace e2e
