#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/unique_fd_posix.h"
#include "util/text.h"

namespace platform {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The path to execute, or an error in the launcher's words. Only absolute
// directories of the search path count: an empty or relative entry ("", ".",
// "bin") would run whatever program of that name the current directory holds,
// such as an "ssh" planted in a checked-out repository.
util::Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const std::string path = getEnv("PATH").value_or("");
  std::size_t start = 0;
  while (start < path.size()) {
    const auto colon = path.find(':', start);
    const std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = dir + "/" + program;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return util::fail("exec: " + util::quote(program) + ": executable file not found in $PATH");
}

// While it lives, a write to a pipe whose reader is gone fails with EPIPE
// instead of killing this process: a child may exit without reading all of
// its input.
class IgnoreSigpipe final {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    active_ = ::sigaction(SIGPIPE, &ignore, &old_) == 0;
  }
  ~IgnoreSigpipe() {
    if (active_) ::sigaction(SIGPIPE, &old_, nullptr);
  }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  struct sigaction old_ {};
  bool active_ = false;
};

// The outcome of a reaped child: "signal: …" or "exit status N", or success.
util::Status outcome(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string text = name != nullptr ? name : "unknown signal";
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return util::fail("signal: " + text);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return util::fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return {};
}

// One pipe, both ends close-on-exec: the child keeps only the end it is
// given as a standard stream.
struct Pipe {
  UniqueFd read, write;
};

util::Result<Pipe> makePipe() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::fail("pipe: " + systemErrorText(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The pipes of one run; those it does not need stay closed.
struct Pipes {
  Pipe input;       // for Input::bytes
  Pipe output;      // when the output is captured
  Pipe execReport;  // carries a failed exec's errno back to the parent
};

util::Result<Pipes> makePipes(const ProcessSpec& child) {
  Pipes pipes;
  if (child.input == ProcessSpec::Input::bytes) {
    VELLUM_TRY_ASSIGN(pipes.input, makePipe());
  }
  if (child.captureOutput) {
    VELLUM_TRY_ASSIGN(pipes.output, makePipe());
  }
  VELLUM_TRY_ASSIGN(pipes.execReport, makePipe());
  return pipes;
}

// A started child, reaped at the latest when this goes: one that a return
// leaves running is killed first, so that no zombie outlives the run.
class Child final {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    int status = 0;
    // Killed only while it is surely ours: not after a failed wait, nor once
    // it has ended, since its pid may then belong to another process.
    if (done_ || ::waitpid(pid_, &status, WNOHANG) != 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept : pid_(other.pid_), done_(std::exchange(other.done_, true)), status_(other.status_) {}
  Child& operator=(Child&&) = delete;

  // Kills the child itself (not what it started), unless it was reaped.
  void kill() {
    if (!done_) ::kill(pid_, SIGKILL);
  }
  // Whether the child has ended, without waiting; reaped when it has.
  util::Result<bool> ended() {
    if (done_) return true;
    const pid_t got = ::waitpid(pid_, &status_, WNOHANG);
    if (got == pid_) done_ = true;
    if (got >= 0 || errno == EINTR) return done_;
    return gone(errno);
  }
  // Its wait status, once it has ended.
  util::Result<int> wait() {
    while (!done_) {
      if (::waitpid(pid_, &status_, 0) == pid_) {
        done_ = true;
      } else if (errno != EINTR) {
        return gone(errno);
      }
    }
    return status_;
  }

 private:
  // A failed wait: the child is not ours to wait for, or to kill, any more
  // (SIGCHLD ignored lets the system reap it, and its pid be reused).
  tl::unexpected<util::Error> gone(int err) {
    done_ = true;
    return util::fail("wait: " + systemErrorText(err));
  }

  pid_t pid_;
  bool done_ = false;
  int status_ = 0;
};

// Makes `fd` the child's descriptor `target`, open across exec. A pipe end
// that has that number already (this process started without it, as with
// standard input closed) only loses its close-on-exec flag. Async-signal-safe.
void moveTo(int fd, int target) {
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
  } else {
    ::dup2(fd, target);
  }
}

// The child's side of the fork: only async-signal-safe calls.
[[noreturn]] void execChild(const std::string& file, char* const* argv, const ProcessSpec& child, const Pipes& pipes) {
  if (child.input == ProcessSpec::Input::bytes) {
    moveTo(pipes.input.read.get(), 0);
  } else if (child.input == ProcessSpec::Input::null) {
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) moveTo(devnull, 0);
  }
  if (child.captureOutput) moveTo(pipes.output.write.get(), 1);
  ::signal(SIGPIPE, SIG_DFL);
  ::execv(file.c_str(), argv);
  const int err = errno;
  ssize_t ignored = ::write(pipes.execReport.write.get(), &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Starts `file` with the pipes' far ends as its standard streams, and closes
// this process's copies of them: each pipe then ends when the child closes it.
util::Result<Child> spawn(const std::string& file, const ProcessSpec& child, Pipes& pipes) {
  std::vector<std::string> argvStore;
  argvStore.push_back(child.program);
  argvStore.insert(argvStore.end(), child.args.begin(), child.args.end());
  std::vector<char*> argv;
  argv.reserve(argvStore.size() + 1);
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    return util::fail("fork/exec " + file + ": " + systemErrorText(err));
  }
  if (pid == 0) execChild(file, argv.data(), child, pipes);
  pipes.input.read.reset();
  pipes.output.write.reset();
  pipes.execReport.write.reset();
  return Child(pid);
}

// The time limit of a run, and the limit the child passed, if any: it is
// killed for that.
class Limits final {
 public:
  Limits(std::chrono::seconds timeout, Child& process)
      : timeout_(timeout), deadline_(std::chrono::steady_clock::now() + timeout), process_(process) {}

  bool timed() const { return timeout_.count() > 0; }
  bool pastDeadline() const { return timed() && std::chrono::steady_clock::now() >= deadline_; }
  // What is left of the time, in poll's terms: -1 without a limit.
  int pollBudget() const {
    if (!timed()) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  }

  void stop(std::string why) {
    passed_ = std::move(why);
    process_.kill();
  }
  void stopForTime() { stop("no answer within " + std::to_string(timeout_.count()) + " seconds, killed"); }
  // Empty while the child kept within its limits.
  const std::string& passed() const { return passed_; }

 private:
  std::chrono::seconds timeout_;
  std::chrono::steady_clock::time_point deadline_;
  Child& process_;
  std::string passed_;
};

// Feeds the child's standard input and drains its standard output together,
// so that neither side can block the other, until both pipes are done or the
// child passes a limit.
class Pump final {
 public:
  Pump(const ProcessSpec& child, Pipes& pipes, Limits& limits)
      : bytes_(child.inputBytes),
        maxOutput_(child.maxOutput),
        input_(std::move(pipes.input.write)),
        output_(std::move(pipes.output.read)),
        limits_(limits) {
    if (!input_.valid()) return;
    // Never block in write: a child busy writing its output would wait for us
    // to read it while we wait for it to read its input.
    ::fcntl(input_.get(), F_SETFL, ::fcntl(input_.get(), F_GETFL) | O_NONBLOCK);
    if (bytes_.empty()) input_.reset();
  }

  // The output captured.
  std::string run() && {
    while ((input_.valid() || output_.valid()) && step()) {
    }
    return std::move(captured_);
  }

 private:
  // One wait for either pipe; false when the pump is over.
  bool step() {
    pollfd fds[2];
    nfds_t n = 0;
    const pollfd* in = nullptr;
    const pollfd* out = nullptr;
    if (input_.valid()) {
      fds[n] = {input_.get(), POLLOUT, 0};
      in = &fds[n++];
    }
    if (output_.valid()) {
      fds[n] = {output_.get(), POLLIN, 0};
      out = &fds[n++];
    }
    const int ready = ::poll(fds, n, limits_.pollBudget());
    if (ready < 0 && errno == EINTR) return true;
    if (ready < 0) {
      closeBoth();
      return false;
    }
    if (ready == 0) {
      limits_.stopForTime();
      closeBoth();
      return false;
    }
    if (in != nullptr && in->revents != 0) feed();
    if (out != nullptr && out->revents != 0) return drain();
    return true;
  }

  void feed() {
    const ssize_t w = ::write(input_.get(), bytes_.data() + written_, bytes_.size() - written_);
    if (w < 0 && errno != EINTR && errno != EAGAIN) {
      input_.reset();  // the child stopped reading
    } else if (w > 0) {
      written_ += static_cast<std::size_t>(w);
      if (written_ == bytes_.size()) input_.reset();
    }
  }

  // False when the output passed its cap.
  bool drain() {
    char buf[65536];
    const ssize_t r = ::read(output_.get(), buf, sizeof buf);
    if (r > 0) {
      captured_.append(buf, static_cast<std::size_t>(r));
      if (maxOutput_ > 0 && captured_.size() > maxOutput_) {
        limits_.stop("output larger than " + std::to_string(maxOutput_) + " bytes");
        closeBoth();
        return false;
      }
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      output_.reset();
    }
    return true;
  }

  void closeBoth() {
    input_.reset();
    output_.reset();
  }

  const std::string& bytes_;
  const std::size_t maxOutput_;
  UniqueFd input_;   // our end of the child's standard input
  UniqueFd output_;  // our end of its standard output
  Limits& limits_;
  std::size_t written_ = 0;
  std::string captured_;
};

// A child with nothing left to read or write may still run past its limit: a
// timed run waits for it until then, and stops it there.
util::Status awaitDeadline(Child& process, Limits& limits) {
  while (limits.timed() && limits.passed().empty()) {
    VELLUM_TRY_ASSIGN(const bool ended, process.ended());
    if (ended) break;
    if (limits.pastDeadline()) {
      limits.stopForTime();
    } else {
      ::usleep(10000);
    }
  }
  return {};
}

// The errno of a failed exec, once the child has exec'd (the report pipe then
// closes unwritten) or exited; 0 when it started.
int execFailure(UniqueFd report) {
  int err = 0;
  ssize_t got = -1;
  do {
    got = ::read(report.get(), &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof err) ? err : 0;
}

// Waits for the child, and turns how it ended into the run's result.
util::Status reap(Child& process, const std::string& file, UniqueFd execReport, Limits& limits) {
  VELLUM_TRY(awaitDeadline(process, limits));
  const int execErr = execFailure(std::move(execReport));
  VELLUM_TRY_ASSIGN(const int status, process.wait());
  if (execErr != 0) return util::fail("fork/exec " + file + ": " + systemErrorText(execErr));
  if (!limits.passed().empty()) return util::fail(limits.passed());
  return outcome(status);
}

}  // namespace

util::Result<ProcessResult> runProcess(const ProcessSpec& child) {
  const IgnoreSigpipe noSigpipe;
  VELLUM_TRY_ASSIGN(const std::string file, lookPath(child.program));
  VELLUM_TRY_ASSIGN(Pipes pipes, makePipes(child));
  VELLUM_TRY_ASSIGN(Child process, spawn(file, child, pipes));
  Limits limits(child.timeout, process);
  std::string output = Pump(child, pipes, limits).run();
  VELLUM_TRY(reap(process, file, std::move(pipes.execReport.read), limits));
  return ProcessResult{std::move(output)};
}

}  // namespace platform
