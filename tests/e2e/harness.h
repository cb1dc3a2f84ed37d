#pragma once
// End-to-end test support: child processes with captured output, the local
// directory service, and a sandboxed home for the built `vellum`. Set-up
// failures throw std::runtime_error, which GoogleTest reports as a failure of
// the test that hit it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/port.h"
#include "support/temp_dir.h"

namespace e2e {

// The programs of the build tree.
std::string vellumPath();     // <build>/vellum
std::string devserverPath();  // <build>/vellum-devserver

// The tests' temporary directory and free ports (tests/support), by the names
// the end-to-end tests use.
using testutil::accepts;
using testutil::freePort;
using testutil::TempDir;

void writeFile(const std::string& path, const std::string& data, unsigned mode = 0644);
std::string readFile(const std::string& path);

struct RunOptions {
  // Set (a value) or removed (none), over this process's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Standard input: these bytes, or the null device when none.
  std::optional<std::string> input;
  std::string cwd;  // empty: this process's
  // Standard error to this file instead of being captured.
  std::string stderrFile;
  std::chrono::milliseconds timeout{120000};
};

struct RunResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
  bool timedOut = false;
};

// A child process whose standard output and error are read through pipes.
// The program is looked up on PATH when it has no "/".
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // kills the child if it still runs

  pid_t pid() const { return pid_; }
  // Reads until standard output contains `needle`; false when the child
  // closed its output or the time ran out first.
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Writes the rest of the input, reads everything and reaps the child; it is
  // killed when `timeout` passes.
  RunResult wait(std::chrono::milliseconds timeout);
  void signal(int sig);

 private:
  // One round of poll over the pipes; false when nothing is left to do.
  bool pump(std::chrono::milliseconds budget);

  pid_t pid_ = -1;
  int inFd_ = -1, outFd_ = -1, errFd_ = -1;
  std::string input_;
  std::size_t written_ = 0;
  std::string out_, err_;
  bool reaped_ = false;
  int status_ = -1;
};

// Runs a program to its end.
RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {});

struct HttpReply {
  int status = 0;  // 0 when the request failed
  std::string body;
};

// vellum-devserver on a free port of 127.0.0.1 with its own data directory
// (or a given one, kept), stopped by the destructor.
class DevServer {
 public:
  explicit DevServer(std::vector<std::string> flags = {}, std::string dataDir = "");
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;
  ~DevServer();

  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::string& dataDir() const { return dataDir_; }
  // What the service wrote on standard error.
  std::string log() const;

  // Stops it (SIGTERM, then SIGKILL after a few seconds).
  void stop();
  // Stops it and starts it again on the same data directory and flags; the
  // port changes.
  void restart();

  HttpReply get(const std::string& path, const std::string& token = "") const;
  HttpReply post(const std::string& path, const std::string& jsonBody, const std::string& token = "") const;
  HttpReply postForm(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) const;

  // Approves a device code through the approval form.
  HttpReply approve(const std::string& userCode, const std::string& handle) const;
  // The device-code flow over HTTP: a bearer token for `handle`.
  std::string tokenFor(const std::string& handle) const;
  // POST /v1/test/fault (needs --test-hooks); `as` for "serve-handle".
  void setFault(const std::string& fault, const std::string& as = "") const;

 private:
  void start();

  std::vector<std::string> flags_;
  std::optional<TempDir> ownDir_;
  std::string dataDir_;
  std::string stderrPath_;
  std::optional<Process> proc_;
  std::string url_;
  int port_ = 0;
};

// A temporary home for one test: HOME, XDG_CONFIG_HOME and GNUPGHOME inside
// it; SSH_AUTH_SOCK, VELLUM_GPG and proxy settings removed.
class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox();  // stops a gpg-agent started in GNUPGHOME

  const std::string& home() const { return home_; }
  const std::string& configHome() const { return configHome_; }
  const std::string& gnupgHome() const { return gnupgHome_; }
  // <configHome>/vellum/config.json
  std::string configFile() const;

  // The sandbox's environment, plus `extra` (later entries win).
  RunOptions options(RunOptions extra = {}) const;
  RunResult vellum(const std::vector<std::string>& args, RunOptions extra = {}) const;
  RunResult runProgram(const std::string& program, const std::vector<std::string>& args, RunOptions extra = {}) const;

  // `vellum login --server URL`, approved for `handle` through the service's
  // approval form while the command waits.
  RunResult login(const DevServer& server, const std::string& handle) const;

  // Signs in to a service started with --auto-approve and registers a new
  // ssh-keygen Ed25519 key without a passphrase, home()/id, as the identity
  // key (`init --identity-key`); returns its path. Throws on failure.
  std::string signInWithKeyFile(const DevServer& server) const;

 private:
  TempDir root_;
  std::string home_, configHome_, gnupgHome_;
};

}  // namespace e2e
