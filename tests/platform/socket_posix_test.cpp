/*
 * Checks that a read on a Unix domain socket gives up at its time limit when the peer stays
 * silent: the test listens on a path, dials it, sends a request and waits for an answer that never
 * comes.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A listening socket that takes connections (the kernel's backlog does) and
// never answers, as a hung agent would.
class SilentListener {
 public:
  explicit SilentListener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed addr and a copy that stops one byte short keep sun_path null-terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("cannot listen on " + path_);
    }
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(Socket, SilentPeerTimesOut) {
  testutil::TempDir dir;
  const std::string path = dir / "agent.sock";
  SilentListener peer(path);
  auto stream = platform::dialUnix(path);
  ASSERT_TRUE(stream) << stream.error().text();
  (*stream)->setTimeout(1s);
  // Succeeds although nothing calls accept: the kernel queues the connection and buffers these
  // seven bytes, so only the read can time out.
  ASSERT_TRUE((*stream)->writeAll("request"));
  auto r = (*stream)->readExact(4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read unix " + path + ": no answer within 1 seconds");
}

}  // namespace
