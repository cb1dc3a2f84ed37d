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

#include "platform/env.h"
#include "platform/process.h"
#include "platform/system_error.h"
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

void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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

}  // namespace

util::Result<ProcessResult> runProcess(const ProcessSpec& child) {
  const IgnoreSigpipe noSigpipe;
  auto resolved = lookPath(child.program);
  if (!resolved) return util::fail(resolved.error());
  const std::string& file = *resolved;

  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};  // reports a failed exec back to the parent
  if (child.input == ProcessSpec::Input::bytes && ::pipe2(inPipe, O_CLOEXEC) != 0) {
    return util::fail("pipe: " + systemErrorText(errno));
  }
  if (child.captureOutput && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    closeQuietly(inPipe[0]);
    closeQuietly(inPipe[1]);
    return util::fail("pipe: " + systemErrorText(errno));
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    for (int* fd : {&inPipe[0], &inPipe[1], &outPipe[0], &outPipe[1]}) closeQuietly(*fd);
    return util::fail("pipe: " + systemErrorText(errno));
  }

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
    for (int* fd : {&inPipe[0], &inPipe[1], &outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeQuietly(*fd);
    return util::fail("fork/exec " + file + ": " + systemErrorText(err));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    if (child.input == ProcessSpec::Input::bytes) {
      ::dup2(inPipe[0], 0);
    } else if (child.input == ProcessSpec::Input::null) {
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
    }
    if (child.captureOutput) ::dup2(outPipe[1], 1);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(file.c_str(), argv.data());
    const int err = errno;
    ssize_t ignored = ::write(errPipe[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }

  closeQuietly(inPipe[0]);
  closeQuietly(outPipe[1]);
  closeQuietly(errPipe[1]);
  // Never block in write: a child busy writing its output would wait for us
  // to read it while we wait for it to read its input.
  if (inPipe[1] >= 0) ::fcntl(inPipe[1], F_SETFL, ::fcntl(inPipe[1], F_GETFL) | O_NONBLOCK);

  // Feed standard input and drain standard output together, so that neither
  // side can block the other.
  std::string output;
  std::size_t written = 0;
  const bool timed = child.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + child.timeout;
  std::string limitError;  // set when the child passed one of its limits and was killed
  const auto stop = [&](std::string why) {
    limitError = std::move(why);
    ::kill(pid, SIGKILL);
    closeQuietly(inPipe[1]);
    closeQuietly(outPipe[0]);
  };
  const auto timedOut = [&] {
    return "no answer within " + std::to_string(child.timeout.count()) + " seconds, killed";
  };
  const auto pollBudget = [&]() -> int {
    if (!timed) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };
  if (child.input == ProcessSpec::Input::bytes && child.inputBytes.empty()) closeQuietly(inPipe[1]);
  while (inPipe[1] >= 0 || outPipe[0] >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    int inIndex = -1;
    int outIndex = -1;
    if (inPipe[1] >= 0) {
      fds[n] = {inPipe[1], POLLOUT, 0};
      inIndex = static_cast<int>(n++);
    }
    if (outPipe[0] >= 0) {
      fds[n] = {outPipe[0], POLLIN, 0};
      outIndex = static_cast<int>(n++);
    }
    const int ready = ::poll(fds, n, pollBudget());
    if (ready < 0) {
      if (errno == EINTR) continue;
      closeQuietly(inPipe[1]);
      closeQuietly(outPipe[0]);
      break;
    }
    if (ready == 0) {
      stop(timedOut());
      break;
    }
    if (inIndex >= 0 && fds[inIndex].revents != 0) {
      const ssize_t w = ::write(inPipe[1], child.inputBytes.data() + written, child.inputBytes.size() - written);
      if (w < 0 && errno != EINTR && errno != EAGAIN) {
        closeQuietly(inPipe[1]);  // the child stopped reading
      } else if (w > 0) {
        written += static_cast<std::size_t>(w);
        if (written == child.inputBytes.size()) closeQuietly(inPipe[1]);
      }
    }
    if (outIndex >= 0 && fds[outIndex].revents != 0) {
      char buf[65536];
      const ssize_t r = ::read(outPipe[0], buf, sizeof buf);
      if (r > 0) {
        output.append(buf, static_cast<std::size_t>(r));
        if (child.maxOutput > 0 && output.size() > child.maxOutput) {
          stop("output larger than " + std::to_string(child.maxOutput) + " bytes");
          break;
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeQuietly(outPipe[0]);
      }
    }
  }
  // A child with nothing left to read or write may still run past its limit.
  int status = 0;
  bool reaped = false;
  while (timed && limitError.empty() && !reaped) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      reaped = true;
    } else if (done < 0 && errno != EINTR) {
      const int err = errno;
      closeQuietly(errPipe[0]);
      return util::fail("wait: " + systemErrorText(err));
    } else if (std::chrono::steady_clock::now() >= deadline) {
      stop(timedOut());
    } else {
      ::usleep(10000);
    }
  }

  int execErr = 0;
  const ssize_t got = ::read(errPipe[0], &execErr, sizeof execErr);
  closeQuietly(errPipe[0]);

  while (!reaped && ::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return util::fail("wait: " + systemErrorText(errno));
  }
  if (got == static_cast<ssize_t>(sizeof execErr)) {
    return util::fail("fork/exec " + file + ": " + systemErrorText(execErr));
  }
  if (!limitError.empty()) return util::fail(limitError);
  if (auto st = outcome(status); !st) return util::fail(st.error());
  return ProcessResult{std::move(output)};
}

}  // namespace platform
