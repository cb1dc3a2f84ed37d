/*
 * Finds and probes loopback TCP ports: freePort() lets go of its port before returning, so another
 * process may take it, while a RefusingPort keeps the socket open until destroyed.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "support/port.h"

namespace testutil {

int bindLoopback(int fd, int backlog) {
  // The port stays 0, which asks the system to pick a free one; getsockname() then reads back
  // which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog > 0 && ::listen(fd, backlog) != 0) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  return ntohs(addr.sin_port);
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no free port: socket failed");
  const int port = bindLoopback(fd);
  ::close(fd);
  if (port < 0) throw std::runtime_error("no free port");
  return port;
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("no refusing port: socket failed");
  port_ = bindLoopback(fd_);
  // A constructor that throws gets no destructor call, so the socket is closed here.
  if (port_ < 0) {
    ::close(fd_);
    throw std::runtime_error("no refusing port");
  }
}

RefusingPort::~RefusingPort() { ::close(fd_); }

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Having no socket to try with also counts as not accepting.
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace testutil
