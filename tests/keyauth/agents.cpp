/*
 * Gives tests an SSH agent to talk to: either a real ssh-agent child process or a thread that
 * plays back prepared bytes. Both point SSH_AUTH_SOCK at their socket, so ssh-add and the code
 * under test find them without being told a path. The fake listens before its thread starts, so a
 * client can connect as soon as the constructor returns. The thread stores each request, then
 * sends the next answer; a mutex guards the stored requests and the current connection, which the
 * test's thread also uses. Failed setup aborts the test program.
 */
#include "keyauth/agents.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sshkey/ssh_tools.h"
#include "sshkey/wire.h"

namespace sshtest {

RealAgent::RealAgent(const std::string& socketPath) : socket_(socketPath), env_("SSH_AUTH_SOCK", socketPath) {
  pid_ = ::fork();
  // With -D ssh-agent stays in the foreground, so pid_ is the agent itself and the destructor can
  // stop and reap it.
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::execlp("ssh-agent", "ssh-agent", "-D", "-a", socketPath.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // ssh-agent creates the socket before it starts serving.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  struct stat st {};
  // Looks every 10 ms for up to 10 seconds; a failed exec also shows up here, as a socket that
  // never appears.
  while (::stat(socketPath.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "ssh-agent did not create %s\n", socketPath.c_str());
      std::abort();
    }
    ::usleep(10000);
  }
}

RealAgent::~RealAgent() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void RealAgent::add(const std::string& keyPath) const {
  auto res = run("ssh-add", {"-q", keyPath});
  if (!res) {
    std::fprintf(stderr, "ssh-add %s: %s\n", keyPath.c_str(), res.error().text().c_str());
    std::abort();
  }
}

void RealAgent::removeAll() const {
  auto res = run("ssh-add", {"-q", "-D"});
  if (!res) std::abort();
}

FakeAgent::FakeAgent(const std::string& socketPath, std::vector<std::string> answers, AfterAnswers after)
    : socket_(socketPath), answers_(std::move(answers)), after_(after), env_("SSH_AUTH_SOCK", socketPath) {
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 4) != 0) {
    std::perror("fake agent");
    std::abort();
  }
  thread_ = std::thread([this] { serve(); });
}

FakeAgent::~FakeAgent() {
  ::shutdown(listenFd_, SHUT_RDWR);
  {
    // A silent agent still reads a connection that its client keeps open.
    std::lock_guard<std::mutex> lock(mu_);
    // serve() sets conn_ to -1 under this lock before closing, so this cannot hit a descriptor
    // number already reused.
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  }
  ::close(listenFd_);
  thread_.join();
}

std::vector<std::string> FakeAgent::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

namespace {
// A read may return fewer bytes than asked for, so it goes on until n are in; end of stream and
// errors both give false.
bool readFull(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
}  // namespace

void FakeAgent::serve() {
  // Counts across connections: a client that reconnects gets the next answer, not the first again.
  std::size_t next = 0;
  for (;;) {
    int conn = ::accept(listenFd_, nullptr, nullptr);
    if (conn < 0) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conn_ = conn;
    }
    for (;;) {
      unsigned char len[4];
      if (!readFull(conn, reinterpret_cast<char*>(len), 4)) break;
      // The length is big-endian: bytes 0, 0, 1, 2 mean 258.
      std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
      std::string body(n, '\0');
      if (!readFull(conn, body.data(), n)) break;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(body);
      }
      if (next >= answers_.size()) {
        if (after_ == AfterAnswers::staySilent) continue;
        break;
      }
      const std::string& answer = answers_[next++];
      // MSG_NOSIGNAL turns a client that has hung up into an error here instead of a SIGPIPE that
      // ends the process.
      if (::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
      // After the last answer, hang up: a cut-off answer then ends in EOF.
      if (next >= answers_.size() && after_ == AfterAnswers::hangUp) break;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      conn_ = -1;
    }
    ::close(conn);
  }
}

std::string frame(const std::string& body) {
  std::string out;
  sshkey::putString(out, body);
  return out;
}

}  // namespace sshtest
