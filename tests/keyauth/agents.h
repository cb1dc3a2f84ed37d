#pragma once
// Agents for the keyauth tests: a real ssh-agent on a private socket, and a
// scripted fake that answers whatever bytes a test gives it.

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"

namespace sshtest {

// ssh-agent -D -a SOCKET, stopped on destruction. While it lives,
// SSH_AUTH_SOCK names its socket.
class RealAgent {
 public:
  explicit RealAgent(const std::string& socketPath);
  ~RealAgent();
  RealAgent(const RealAgent&) = delete;
  RealAgent& operator=(const RealAgent&) = delete;
  // ssh-add with the agent's socket; aborts the test binary on failure.
  void add(const std::string& keyPath) const;
  void removeAll() const;

 private:
  std::string socket_;
  pid_t pid_ = -1;
  testutil::ScopedEnv env_;
};

// What a FakeAgent does once its answers are used up: hang up, or keep the
// connection open and read on without a word, as an agent that waits for
// its user, or hangs, does.
enum class AfterAnswers { hangUp, staySilent };

// Listens on a Unix socket; for each request read, writes the next scripted
// answer verbatim (framing included, so tests can break it). After the last
// answer it does as `after` says.
class FakeAgent {
 public:
  FakeAgent(const std::string& socketPath, std::vector<std::string> answers, AfterAnswers after = AfterAnswers::hangUp);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;
  // The request bodies received so far (without their length field).
  std::vector<std::string> requests();

 private:
  void serve();

  std::string socket_;
  int listenFd_ = -1;
  std::vector<std::string> answers_;
  AfterAnswers after_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  int conn_ = -1;  // the connection being served, under mu_
  std::thread thread_;
  testutil::ScopedEnv env_;
};

// A framed agent message: uint32 length, then the body.
std::string frame(const std::string& body);

}  // namespace sshtest
