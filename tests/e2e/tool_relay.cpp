/*
 * Runs command-line tools on this machine for a program that cannot start them itself, and records
 * each request it accepts. A thread started by the constructor takes connections on a loopback
 * port one after another, and each carries one request: token, tool name, working directory,
 * argument count, arguments, input. Strings travel as a four-byte big-endian length followed by
 * their bytes, and the answer is the exit status, then standard output, then standard error. The
 * recorded calls, the tool environment and the remote home are shared with the test's thread and
 * guarded by one mutex.
 */
#include "e2e/tool_relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string_view>

#include "support/port.h"

namespace e2e {
namespace {

// Bounds of a request: a stand-in that sends more is not one of ours.
constexpr std::uint32_t kMaxToken = 256;
constexpr std::uint32_t kMaxName = 64;
constexpr std::uint32_t kMaxPath = 32 << 10;
constexpr std::uint32_t kMaxArgs = 4096;
constexpr std::uint32_t kMaxArg = 1 << 20;
constexpr std::uint32_t kMaxInput = 64u << 20;
// A stand-in sends its request at once; one that stalls is dropped.
constexpr int kReadTimeoutMs = 30000;

std::string randomToken() {
  std::random_device rd;
  static const char hex[] = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t += hex[rd() % 16];
  return t;
}

// The timeout applies to each wait for more bytes, not to the whole request. End of file before
// the last byte counts as failure, while a size of zero succeeds without touching the socket.
bool readExactly(int fd, char* at, std::size_t size) {
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadTimeoutMs) <= 0) return false;
    const ssize_t n = ::read(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::uint32_t> readCount(int fd) {
  unsigned char b[4];
  if (!readExactly(fd, reinterpret_cast<char*>(b), sizeof b)) return std::nullopt;
  // Each byte is widened before the shift, since a byte of 128 or more shifted by 24 would not fit
  // a signed int. The bytes 0, 0, 1, 2 give 258.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::optional<std::string> readString(int fd, std::uint32_t max) {
  const auto size = readCount(fd);
  // The bound is checked before the buffer is allocated, so a bad length cannot claim up to 4 GiB.
  // A length of zero yields an empty string, which is distinct from a failed read.
  if (!size || *size > max) return std::nullopt;
  std::string s(*size, '\0');
  if (!readExactly(fd, s.data(), s.size())) return std::nullopt;
  return s;
}

void putCount(std::string& out, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
}

void putString(std::string& out, std::string_view s) {
  putCount(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the whole
    // test process. A send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Compares every byte, so that the time taken says nothing about the token.
bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

RunResult failure(int status, const std::string& text) {
  RunResult r;
  r.status = status;
  r.err = "tool-relay: " + text + "\n";
  return r;
}

struct SshCommand {
  std::string destination;
  std::string command;  // the remote command, its words joined by spaces as ssh joins them
};

// ssh [OPTIONS] DESTINATION COMMAND...: the options are skipped, with the
// value of those that take one (as OpenSSH's ssh reads them).
std::optional<SshCommand> parseSsh(const std::vector<std::string>& args) {
  static const std::string_view withValue = "BbcDEeFIiJLlmOoPpQRSWw";
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    // Letters may be clustered. In "-p22" the value is the rest of the word, so nothing more is
    // skipped; in "-vp" followed by "22", p ends the word and "22" is skipped too. Thus -vp 22
    // host ls -l gives destination "host" and command "ls -l".
    for (std::size_t j = 1; j < a.size(); ++j) {
      if (withValue.find(a[j]) == std::string_view::npos) continue;
      if (j + 1 == a.size()) ++i;  // the value is the next argument
      break;
    }
  }
  // An option missing its value can leave i past the end; adding to i rather than subtracting from
  // size() keeps this test right there and for an empty list.
  if (i + 1 >= args.size()) return std::nullopt;
  SshCommand c;
  c.destination = args[i];
  for (std::size_t k = i + 1; k < args.size(); ++k) {
    if (!c.command.empty()) c.command += ' ';
    c.command += args[k];
  }
  return c;
}

}  // namespace

// Keys are lower-case letters and values are resolved directories. Entries not of the form "c:"
// and links that lead nowhere are left out, and a directory that cannot be opened gives an empty
// map.
WineDrives wineDrives(const std::string& prefix) {
  WineDrives drives;
  const std::filesystem::path dir = std::filesystem::path(prefix) / "dosdevices";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != 2 || name[1] != ':' || !std::isalpha(static_cast<unsigned char>(name[0]))) continue;
    const auto target = std::filesystem::canonical(entry.path(), ec);
    if (ec) continue;
    drives[static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])))] = target.string();
  }
  return drives;
}

// Accepts only a path that starts at a drive's root: with c mapped to /w/drive_c, "C:\a\b.txt"
// becomes "/w/drive_c/a/b.txt", while "C:a" and "a\b" give none. The file need not exist.
std::optional<std::string> unixPathOf(const std::string& windowsPath, const WineDrives& drives) {
  const std::string& p = windowsPath;
  if (p.size() < 3 || !std::isalpha(static_cast<unsigned char>(p[0])) || p[1] != ':' || (p[2] != '\\' && p[2] != '/')) {
    return std::nullopt;
  }
  const auto drive = drives.find(static_cast<char>(std::tolower(static_cast<unsigned char>(p[0]))));
  if (drive == drives.end()) return std::nullopt;
  std::string rest = p.substr(3);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  std::string root = drive->second;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (rest.empty()) return root;
  // A drive mapped to "/" needs its own case, or "Z:\tmp" would become "//tmp".
  return root == "/" ? "/" + rest : root + "/" + rest;
}

ToolRelay::ToolRelay(WineDrives drives) : drives_(std::move(drives)), token_(randomToken()) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  port_ = testutil::bindLoopback(listener_, 8);
  if (port_ < 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error(std::string("ToolRelay: cannot listen: ") + std::strerror(err));
  }
  // Started last, as the thread uses the listener and the token at once.
  thread_ = std::thread([this] { serve(); });
}

ToolRelay::~ToolRelay() {
  // The thread must finish before the listener is closed, since it still polls that descriptor.
  // The join waits for a request in progress, including its tool.
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::vector<std::pair<std::string, std::optional<std::string>>> ToolRelay::env() const {
  return {{"VELLUM_TOOL_RELAY_PORT", std::to_string(port_)}, {"VELLUM_TOOL_RELAY_TOKEN", token_}};
}

void ToolRelay::setToolEnv(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  // Replaces the whole list. A tool already running keeps the copy that runTool took before
  // starting it.
  std::lock_guard<std::mutex> lock(mu_);
  toolEnv_ = std::move(env);
}

void ToolRelay::setRemoteHome(std::string dir) {
  std::lock_guard<std::mutex> lock(mu_);
  remoteHome_ = std::move(dir);
}

std::vector<ToolRelay::Call> ToolRelay::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// One connection at a time: vellum.exe runs one tool at a time.
void ToolRelay::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The short timeout lets the loop notice stop_ when no one connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

// A request that is malformed, too large or stalled gets no answer: the connection just closes and
// no call is recorded.
void ToolRelay::handle(int fd) {
  const auto token = readString(fd, kMaxToken);
  if (!token || !sameToken(*token, token_)) {
    ++rejected_;
    return;
  }
  Call call;
  auto tool = readString(fd, kMaxName);
  // Each read happens only if the one before it succeeded, so the single check of argc covers all
  // three.
  auto cwd = tool ? readString(fd, kMaxPath) : std::nullopt;
  const auto argc = cwd ? readCount(fd) : std::nullopt;
  if (!argc || *argc > kMaxArgs) return;
  for (std::uint32_t i = 0; i < *argc; ++i) {
    auto arg = readString(fd, kMaxArg);
    if (!arg) return;
    call.args.push_back(std::move(*arg));
  }
  auto input = readString(fd, kMaxInput);
  if (!input) return;
  call.tool = std::move(*tool);
  call.cwd = std::move(*cwd);
  call.input = std::move(*input);
  {
    // Recorded before the tool runs, so calls that are refused or fail appear too. The lock is
    // released before the run, which keeps calls() from waiting on a slow tool.
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
  }

  const RunResult r = runTool(call);
  std::string answer;
  // The field is unsigned, so a status of -1 would otherwise go out as 4294967295.
  putCount(answer, r.status >= 0 ? static_cast<std::uint32_t>(r.status) : 255);
  putString(answer, r.out);
  putString(answer, r.err);
  sendAll(fd, answer);
}

RunResult ToolRelay::runTool(const Call& call) {
  RunOptions opts;
  std::string remoteHome;
  {
    std::lock_guard<std::mutex> lock(mu_);
    opts.env = toolEnv_;
    remoteHome = remoteHome_;
  }
  opts.input = call.input;

  if (call.tool == "ssh") {
    // The "remote" account is this machine's: its shell runs the command in
    // its home directory.
    const auto ssh = parseSsh(call.args);
    // 255 is the status ssh itself uses for its own errors, as opposed to those of the remote
    // command.
    if (!ssh) return failure(255, "ssh: a destination and a remote command are needed");
    if (remoteHome.empty()) return failure(255, "ssh: no remote home directory was set");
    opts.env.emplace_back("HOME", remoteHome);
    opts.cwd = remoteHome;
    // The joined command is shell text, so quotes and pipes in it are interpreted here, as a
    // remote shell would do.
    return run("sh", {"-c", ssh->command}, opts);
  }
  // Names outside this short list are never started; 127 is a shell's status for a command not
  // found.
  if (call.tool != "ssh-keygen" && call.tool != "gpg") return failure(127, "no such tool here: " + call.tool);

  // The Linux tool opens the files that vellum.exe names by Windows paths.
  const auto cwd = unixPathOf(call.cwd, drives_);
  if (!cwd) return failure(1, "the working directory " + call.cwd + " is on no drive Wine maps");
  opts.cwd = *cwd;
  std::vector<std::string> args;
  // An argument is translated only when the whole of it is a path on a mapped drive. Options such
  // as "-f", and a path embedded in a longer word, pass through unchanged.
  for (const std::string& a : call.args) args.push_back(unixPathOf(a, drives_).value_or(a));
  return run(call.tool, args, opts);
}

}  // namespace e2e
