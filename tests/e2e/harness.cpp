/*
 * Starts programs as child processes and, on top of that, runs the local directory service and a
 * throwaway home for the commands under test. A Process spawns its child in the constructor;
 * waitForOutput and wait then both advance it through pump, which moves bytes between the pipes
 * and the object's buffers. DevServer holds one long-lived Process and learns its port from the
 * first line that child prints, so its HTTP helpers work only after start. Sandbox supplies the
 * environment for the commands, and its login joins the two sides by reading a code from the
 * waiting child and approving it at the server.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "apiclient/apiclient.h"
#include "util/json_writer.h"

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void fatal(const std::string& what) { throw std::runtime_error(what); }

// Reads errno, so it fits calls that set it. posix_spawnp returns its error number instead and is
// handled by that value in the Process constructor.
[[noreturn]] void fatalErrno(const std::string& what) { fatal(what + ": " + std::strerror(errno)); }

// Writing to a child that stopped reading must fail with EPIPE, not end the
// test binary.
void ignoreSigpipe() {
  // The setting holds for the whole test binary and is inherited across exec, which is why the
  // Process constructor puts SIGPIPE back to its default in the child.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// pump writes whatever input is left in one call. On a blocking descriptor a write larger than the
// free pipe space would stall, and the child's output would go unread meanwhile.
void setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Takes the descriptor by reference and leaves -1 behind. pump and waitForOutput read -1 as
// "closed", and a second call does nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Merges by name in a map, so of several entries for one name the last wins: HOME=/a followed by
// HOME=/b gives HOME=/b. Sandbox::options relies on this when it appends the caller's entries
// after its own.
std::vector<std::string> buildEnv(const RunOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [name, value] : opts.env) {
    if (value) {
      env[name] = *value;
    } else {
      // An entry without a value removes the variable, which differs from setting it to an empty
      // string.
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings of `v`, so `v` must stay alive and unchanged while they are
// used. The null pointer at the end marks the end of the list for exec.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Folds a wait status into one number as a shell does: exit(3) gives 3, and death by SIGKILL (9)
// gives 128 + 9 = 137.
int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Gives one member without braces or comma; setFault adds those.
std::string jsonField(const std::string& name, const std::string& value) {
  return util::jsonString(name) + ":" + util::jsonString(value);
}

}  // namespace

std::string vellumPath() { return std::string(VELLUM_BINARY_DIR) + "/vellum"; }
std::string devserverPath() { return std::string(VELLUM_BINARY_DIR) + "/vellum-devserver"; }

// --- files ---

void writeFile(const std::string& path, const std::string& data, unsigned mode) {
  // open applies the mode only to a file it creates, and the umask may take bits away, so the
  // fchmod at the end sets the mode in full, also on a file that was there before.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fatalErrno("open " + path);
  std::size_t done = 0;
  // write may take fewer bytes than asked, so `done` counts what has gone out and the loop sends
  // the rest. An empty string leaves an empty file.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      fatalErrno("write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fatal("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// --- processes ---

Process::Process(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  ignoreSigpipe();
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // O_CLOEXEC keeps the pipes' own descriptors out of the child; the dup2 copies on 0, 1 and 2
  // stay open. Without it the child would hold the write end of its own input and never see its
  // end.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) fatalErrno("pipe");
  if (opts.input && pipe2(in, O_CLOEXEC) != 0) fatalErrno("pipe");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.input) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // With a file the child gets no write end of the error pipe, so the first read there reports the
  // end and pump closes errFd_.
  if (!opts.stderrFile.empty()) {
    // Appending keeps the earlier log when DevServer restarts on the same path.
    posix_spawn_file_actions_addopen(&fa, 2, opts.stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  }
  // File actions run in the order they were added, so a relative stderrFile is opened before the
  // change of directory and resolves against this process's directory.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  // A clean signal state: nothing blocked, the usual dispositions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags posix_spawn ignores the mask and the default set given above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = buildEnv(opts);
  // These arrays point into argv and envp, which therefore have to live until the spawn returns.
  auto cargv = cStrings(argv);
  auto cenvp = cStrings(envp);
  const int rc = posix_spawnp(&pid_, program.c_str(), &fa, &attr, cargv.data(), cenvp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);

  ::close(out[1]);
  ::close(err[1]);
  // While this process kept the read end too, writing to a child that had stopped reading would
  // not fail with EPIPE. In the same way, an open copy of out[1] or err[1] would keep pump from
  // ever seeing the end of output.
  if (in[0] >= 0) ::close(in[0]);
  outFd_ = out[0];
  errFd_ = err[0];
  inFd_ = in[1];
  // A program that cannot be started is not an exception here. The object becomes a child that has
  // already ended with status 127 and the reason in err_, so wait returns at once and nothing is
  // signalled.
  if (rc != 0) {
    closeFd(outFd_);
    closeFd(errFd_);
    closeFd(inFd_);
    pid_ = -1;
    reaped_ = true;
    status_ = 127;
    err_ = "cannot start " + program + ": " + std::strerror(rc) + "\n";
    return;
  }
  setNonBlocking(outFd_);
  setNonBlocking(errFd_);
  if (opts.input) {
    input_ = *opts.input;
    setNonBlocking(inFd_);
    // With nothing to write, the input is closed now so that the child sees its end.
    if (input_.empty()) closeFd(inFd_);
  }
}

Process::~Process() {
  // A reaped child's number may already belong to another process, so kill is used only before
  // reaping, here and in signal. The waitpid loop leaves no zombie.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(inFd_);
  closeFd(outFd_);
  closeFd(errFd_);
}

void Process::signal(int sig) {
  if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

// Polls the pipes still open, moves at most one chunk for each, and returns whether a pipe is
// still open, not whether bytes arrived.
bool Process::pump(std::chrono::milliseconds budget) {
  std::vector<pollfd> fds;
  if (outFd_ >= 0) fds.push_back({outFd_, POLLIN, 0});
  if (errFd_ >= 0) fds.push_back({errFd_, POLLIN, 0});
  if (inFd_ >= 0) fds.push_back({inFd_, POLLOUT, 0});
  if (fds.empty()) return false;
  const int n = ::poll(fds.data(), fds.size(), static_cast<int>(budget.count()));
  // On EINTR each revents is still the 0 it was built with, so the loop below skips every entry
  // and the caller tries again.
  if (n < 0 && errno != EINTR) fatalErrno("poll");
  for (const auto& p : fds) {
    if (p.revents == 0) continue;
    if (p.fd == inFd_) {
      // When the child has closed its input, poll reports an error on this descriptor; the write
      // then fails with EPIPE and the pipe is closed.
      const ssize_t w = ::write(inFd_, input_.data() + written_, input_.size() - written_);
      if (w > 0) written_ += static_cast<std::size_t>(w);
      // Closing after the last byte gives the child its end of input. After a partial write, say
      // 65536 of 100000 bytes, written_ holds 65536 and the next round goes on from there.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written_ == input_.size()) closeFd(inFd_);
      continue;
    }
    char buf[65536];
    const ssize_t r = ::read(p.fd, buf, sizeof buf);
    std::string& sink = p.fd == outFd_ ? out_ : err_;
    if (r > 0) {
      // Zero bytes mean the end of the stream, and other errors are treated alike; EAGAIN and
      // EINTR leave the pipe open for the next round.
      sink.append(buf, static_cast<std::size_t>(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      if (p.fd == outFd_) {
        closeFd(outFd_);
      } else {
        closeFd(errFd_);
      }
    }
  }
  return outFd_ >= 0 || errFd_ >= 0 || inFd_ >= 0;
}

bool Process::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Searches everything received since the start, so text that came earlier matches at once. The
  // search also comes before the check for a closed pipe, so a match in the child's last bytes
  // still counts.
  while (out_.find(needle) == std::string::npos) {
    // Rounded down to whole milliseconds, so less than 1 ms left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || outFd_ < 0) return false;
    pump(std::min<std::chrono::milliseconds>(left, 100ms));
  }
  return true;
}

// Reads and checks for the exit in turn. Waiting for the exit alone could hang, because a child
// blocks once a pipe nobody reads is full.
RunResult Process::wait(std::chrono::milliseconds timeout) {
  RunResult r;
  const auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> exitedAt;
  for (;;) {
    const bool open = pump(20ms);
    if (!reaped_) {
      int st = 0;
      const pid_t w = waitpid(pid_, &st, WNOHANG);
      if (w == pid_) {
        reaped_ = true;
        status_ = decodeStatus(st);
      }
    }
    if (reaped_ && !exitedAt) exitedAt = Clock::now();
    if (reaped_ && !open) break;
    // A descendant that outlives the child may hold the pipes open; what the
    // child wrote has arrived by now.
    if (exitedAt && Clock::now() - *exitedAt > 500ms) break;
    // Tested after the non-blocking waitpid, so a child already seen to have ended is not reported
    // as timed out. After the kill the loop goes on, which collects output still in the pipes.
    if (!reaped_ && Clock::now() >= deadline) {
      r.timedOut = true;
      ::kill(pid_, SIGKILL);
      int st = 0;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      status_ = decodeStatus(st);
    }
  }
  closeFd(inFd_);
  closeFd(outFd_);
  closeFd(errFd_);
  r.status = status_;
  r.out = out_;
  r.err = err_;
  return r;
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  Process p(program, args, opts);
  // The constructor does not look at opts.timeout, so it is applied here.
  return p.wait(opts.timeout);
}

// --- the local directory service ---

DevServer::DevServer(std::vector<std::string> flags, std::string dataDir) : flags_(std::move(flags)) {
  // Either way the log lies beside the data directory, not inside it. ownDir_ is declared before
  // proc_ and so is destroyed after the child.
  if (dataDir.empty()) {
    ownDir_.emplace("vellum-devserver");
    dataDir_ = ownDir_->file("data");
    stderrPath_ = ownDir_->file("devserver.log");
  } else {
    dataDir_ = std::move(dataDir);
    stderrPath_ = dataDir_ + ".log";
  }
  start();
}

DevServer::~DevServer() {
  // A failing poll makes stop throw, and an exception leaving a destructor would end the test
  // binary. proc_'s own destructor still kills the child in that case.
  try {
    stop();
  } catch (...) {
  }
}

void DevServer::start() {
  // Port 0 lets the system pick a free port, which is then read from the printed URL.
  std::vector<std::string> args = {"--port", "0", "--data", dataDir_};
  args.insert(args.end(), flags_.begin(), flags_.end());
  RunOptions opts;
  opts.stderrFile = stderrPath_;
  proc_.emplace(devserverPath(), args, opts);
  // Waits for the line feed, so the port cannot be read cut short.
  if (!proc_->waitForOutput("\n", 60s)) {
    proc_.reset();
    fatal("vellum-devserver did not print its URL; its log:\n" + log());
  }
  const std::string& out = proc_->out();
  url_ = out.substr(0, out.find('\n'));
  const auto colon = url_.rfind(':');
  if (url_.rfind("http://127.0.0.1:", 0) != 0 || colon == std::string::npos) fatal("unexpected URL " + url_);
  port_ = std::stoi(url_.substr(colon + 1));
}

// Does nothing when already stopped. url_ and port_ keep their old values, so requests after it
// fail with status 0 unless something else took the port.
void DevServer::stop() {
  if (!proc_) return;
  proc_->signal(SIGTERM);
  proc_->wait(15s);
  proc_.reset();
}

void DevServer::restart() {
  stop();
  start();
}

// Unlike readFile, gives an empty string when there is no file, so start can put it into its
// failure message without throwing a different error.
std::string DevServer::log() const {
  std::ifstream in(stderrPath_, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

httplib::Client httpClient(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(10, 0);
  c.set_read_timeout(60, 0);
  c.set_write_timeout(60, 0);
  return c;
}

HttpReply toReply(const httplib::Result& r) {
  // A request that got no answer has status 0 and the library's error text as its body, so callers
  // need to test only the status.
  if (!r) return HttpReply{0, httplib::to_string(r.error())};
  return HttpReply{r->status, r->body};
}

httplib::Headers authHeaders(const std::string& token) {
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  return h;
}

}  // namespace

HttpReply DevServer::get(const std::string& path, const std::string& token) const {
  auto c = httpClient(port_);
  return toReply(c.Get(path.c_str(), authHeaders(token)));
}

HttpReply DevServer::post(const std::string& path, const std::string& jsonBody, const std::string& token) const {
  auto c = httpClient(port_);
  return toReply(c.Post(path.c_str(), authHeaders(token), jsonBody, "application/json"));
}

HttpReply DevServer::postForm(const std::string& path,
                              const std::vector<std::pair<std::string, std::string>>& fields) const {
  httplib::Params params;
  for (const auto& [k, v] : fields) params.emplace(k, v);
  auto c = httpClient(port_);
  return toReply(c.Post(path.c_str(), params));
}

HttpReply DevServer::approve(const std::string& userCode, const std::string& handle) const {
  return postForm("/device/approve", {{"user_code", userCode}, {"handle", handle}});
}

std::string DevServer::tokenFor(const std::string& handle) const {
  auto client = apiclient::New(url_, "");
  auto code = client.DeviceCode();
  if (!code) fatal("device code: " + code.error().text());
  // Approval comes before the only token request, so an answer that is still pending counts as a
  // failure and is not polled again.
  const HttpReply approved = approve(code->UserCode, handle);
  if (approved.status != 200) fatal("approving " + code->UserCode + ": HTTP " + std::to_string(approved.status));
  auto token = client.DeviceToken(code->DeviceCode);
  if (!token) fatal("device token: " + token.error().text());
  if (token->Pending) fatal("device token still pending after approval");
  return token->Token;
}

void DevServer::setFault(const std::string& fault, const std::string& as) const {
  // Gives {"fault":"none"}, or {"fault":"serve-handle","as":"bob"} when `as` is set.
  std::string body = "{" + jsonField("fault", fault);
  if (!as.empty()) body += "," + jsonField("as", as);
  body += "}";
  const HttpReply r = post("/v1/test/fault", body);
  if (r.status != 200) fatal("setting fault " + fault + ": HTTP " + std::to_string(r.status) + " " + r.body);
}

// --- the sandboxed home ---

Sandbox::Sandbox() : root_("vellum-home") {
  home_ = root_.file("home");
  configHome_ = root_.file("config");
  gnupgHome_ = home_ + "/.gnupg";
  // home_ has to come before gnupgHome_ inside it, since mkdir makes one level. gpg warns about a
  // home that others can open, hence 0700.
  for (const auto& d : {home_, configHome_, gnupgHome_}) {
    if (::mkdir(d.c_str(), 0700) != 0) fatalErrno("mkdir " + d);
  }
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // No agent socket means nothing to stop, and gpgconf is not run. The error_code overload keeps a
  // failed lookup from throwing in the destructor.
  if (std::filesystem::exists(gnupgHome_ + "/S.gpg-agent", ec)) {
    RunOptions o = options();
    o.timeout = 10s;
    (void)run("gpgconf", {"--homedir", gnupgHome_, "--kill", "all"}, o);
  }
}

std::string Sandbox::configFile() const { return configHome_ + "/vellum/config.json"; }

RunOptions Sandbox::options(RunOptions extra) const {
  RunOptions o;
  o.env = {
      {"HOME", home_},
      {"XDG_CONFIG_HOME", configHome_},
      {"GNUPGHOME", gnupgHome_},
      {"SSH_AUTH_SOCK", std::nullopt},
      {"VELLUM_GPG", std::nullopt},
      // The service is on 127.0.0.1; a proxy from the environment must not
      // carry the requests elsewhere.
      {"http_proxy", std::nullopt},
      {"https_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},
      {"ALL_PROXY", std::nullopt},
      {"all_proxy", std::nullopt},
      {"NO_PROXY", "127.0.0.1,localhost"},
      {"no_proxy", "127.0.0.1,localhost"},
  };
  // Appended last because buildEnv lets later entries win.
  o.env.insert(o.env.end(), extra.env.begin(), extra.env.end());
  o.input = std::move(extra.input);
  // An empty cwd means the sandbox's home here, not this process's directory as in a plain run.
  o.cwd = extra.cwd.empty() ? home_ : extra.cwd;
  o.stderrFile = std::move(extra.stderrFile);
  o.timeout = extra.timeout;
  return o;
}

RunResult Sandbox::vellum(const std::vector<std::string>& args, RunOptions extra) const {
  return run(vellumPath(), args, options(std::move(extra)));
}

RunResult Sandbox::runProgram(const std::string& program, const std::vector<std::string>& args,
                              RunOptions extra) const {
  return run(program, args, options(std::move(extra)));
}

RunResult Sandbox::login(const DevServer& server, const std::string& handle) const {
  const RunOptions o = options();
  Process p(vellumPath(), {"login", "--server", server.url()}, o);
  if (p.waitForOutput("Waiting for approval", 30s)) {
    const std::string& out = p.out();
    const std::string marker = "Code:  ";
    const auto at = out.find(marker);
    if (at != std::string::npos) {
      // The marker is 7 characters long: found at 10, the code starts at 17 and runs to the line
      // feed.
      const auto start = at + marker.size();
      const std::string code = out.substr(start, out.find('\n', start) - start);
      const HttpReply r = server.approve(code, handle);
      // A refused code would leave the command waiting, so it is ended now instead of at its
      // timeout.
      if (r.status != 200) p.signal(SIGTERM);
    }
  }
  return p.wait(o.timeout);
}

std::string Sandbox::signInWithKeyFile(const DevServer& server) const {
  const std::string key = home_ + "/id";
  const RunResult keygen = run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key});
  if (keygen.status != 0) fatal("ssh-keygen " + key + ": " + keygen.err);
  const RunResult login = vellum({"login", "--server", server.url()});
  if (login.status != 0) fatal("login: " + login.out + login.err);
  const RunResult init = vellum({"init", "--identity-key", key});
  if (init.status != 0) fatal("init: " + init.out + init.err);
  return key;
}

}  // namespace e2e
