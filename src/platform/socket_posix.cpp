/*
 * Connects to a Unix domain socket and hands back a blocking byte stream. dialUnix opens the
 * descriptor and passes it to a UnixStream, which owns it and closes it when destroyed. Both
 * transfer loops call await before each send or recv, so the limit from setTimeout bounds each
 * wait and not the whole transfer. Named pipes are refused here.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/socket.h"
#include "platform/system_error.h"

namespace platform {
namespace {

class UnixStream final : public Stream {
 public:
  UnixStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~UnixStream() override { ::close(fd_); }
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;

  void setTimeout(std::chrono::seconds limit) override { timeout_ = limit; }

  util::Status writeAll(std::string_view data) override {
    while (!data.empty()) {
      VELLUM_TRY(await(POLLOUT, "write"));
      // MSG_NOSIGNAL: a peer that closed must give EPIPE, not kill the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::fail("write unix " + path_ + ": " + systemErrorText(errno));
      }
      // send may take only part of the data: if 10 bytes are offered and 4 go out, the view
      // shrinks to the last 6 and the loop waits again.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  util::Result<std::string> readExact(std::size_t n) override {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      VELLUM_TRY(await(POLLIN, "read"));
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return util::fail("read unix " + path_ + ": " + systemErrorText(errno));
      }
      // n - got is above zero here, so 0 can only mean that the peer ended the stream; the bytes
      // read so far are dropped.
      if (r == 0) return util::fail("read unix " + path_ + ": unexpected end of stream");
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

 private:
  // Waits until the socket is ready for `events`, within the time limit.
  util::Status await(short events, const char* op) {
    // Zero, the initial value, means no limit: poll is skipped and the send or recv itself blocks.
    if (timeout_.count() == 0) return {};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count());
    for (;;) {
      pollfd p{fd_, events, 0};
      const int ready = ::poll(&p, 1, ms);
      // poll also counts a hang-up or an error as ready; the send or recv that follows then
      // reports it.
      if (ready > 0) return {};
      if (ready == 0) {
        return util::fail(fmt::format("{} unix {}: no answer within {} seconds", op, path_, timeout_.count()));
      }
      if (errno != EINTR) return util::fail(fmt::format("{} unix {}: {}", op, path_, systemErrorText(errno)));
    }
  }

  int fd_;
  std::string path_;
  std::chrono::seconds timeout_{0};
};

}  // namespace

util::Result<std::unique_ptr<Stream>> dialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An exact fit is refused too, so that the zeroed addr keeps a null after the path.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return util::fail("dial unix " + path + ": invalid socket path");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail("dial unix " + path + ": socket: " + systemErrorText(errno));
  int rc = 0;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may overwrite errno, so connect's error is kept first.
    int err = errno;
    ::close(fd);
    return util::fail("dial unix " + path + ": connect: " + systemErrorText(err));
  }
  return std::unique_ptr<Stream>(std::make_unique<UnixStream>(fd, path));
}

util::Result<std::unique_ptr<Stream>> dialPipe(const std::string&, std::chrono::milliseconds) {
  return util::fail("named pipes are not available on this platform");
}

}  // namespace platform
