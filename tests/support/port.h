#pragma once
// Ports of 127.0.0.1 for servers a test starts itself (sshd, a service that
// is gone). POSIX builds only: the Windows tests start no such server.

namespace testutil {

// Binds the TCP socket `fd` to a free port of 127.0.0.1 and, when `backlog`
// is positive, listens on it; the port, or -1 when either fails.
int bindLoopback(int fd, int backlog = 0);

// A TCP port of 127.0.0.1 that was free a moment ago. Throws
// std::runtime_error when none can be had.
int freePort();
// Whether something accepts connections on the port now.
bool accepts(int port);

// A port of 127.0.0.1 held bound but not listening for as long as this
// lives: a connection to it is refused, and no server started meanwhile can
// take it (as one could take a freePort()).
class RefusingPort final {
 public:
  RefusingPort();  // throws std::runtime_error when no port can be had
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testutil
