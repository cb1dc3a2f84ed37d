// Passphrases from the console: echo-off reads on a pseudo-terminal, and the
// error when standard input is not a terminal.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "keyauth/keyauth.h"
#include "platform/console.h"
#include "sshkey/ssh_tools.h"

namespace {

// Puts `fd` on standard input until destroyed.
class StdinSwap {
 public:
  // dup keeps a second descriptor for the original standard input, and dup2 then makes descriptor
  // 0 refer to the same open file as `fd`. `fd` itself stays open and stays the caller's, so it
  // may be closed at once, as NotATerminal does, or left to its owner, as with the slave end of a
  // Pty.
  explicit StdinSwap(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~StdinSwap() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // A copy would put saved_ back and close it a second time.
  StdinSwap(const StdinSwap&) = delete;
  StdinSwap& operator=(const StdinSwap&) = delete;

 private:
  int saved_;
};

TEST(Console, NotATerminal) {
  testutil::TempDir dir;
  const std::string enc = sshtest::keygen(dir, "enc", "ed25519", 0, "secret pass", {"-a", "2"});
  int devnull = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(devnull, 0);
  StdinSwap swap(devnull);
  ::close(devnull);

  auto line = platform::readLineNoEcho();
  ASSERT_FALSE(line);
  // /dev/null opens and reads well but has no terminal settings to change, hence this system
  // error. The typed cause is checked as well, since callers tell the case by its type.
  EXPECT_EQ(line.error().text(), "inappropriate ioctl for device");
  EXPECT_NE(line.error().find<platform::NotATerminal>(), nullptr);

  // Never a wrong passphrase: no one was asked.
  testing::internal::CaptureStderr();
  auto res = keyauth::LoadPrivate(enc);
  // The prompt goes out before the read is tried, so it shows even though no one could answer.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Enter passphrase for " + enc + ": \n");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "keyauth: cannot ask for the passphrase of " + enc +
                                    ": standard input is not a terminal \u2014 load the key into the SSH agent with "
                                    "ssh-add, or name an unencrypted key file with --key-file");
}

struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    // The slave end can be opened only after grantpt and unlockpt. O_NOCTTY keeps it from becoming
    // the test runner's controlling terminal.
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) std::abort();
  }
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
  bool echoOn() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // What the terminal showed, waiting briefly for it.
  std::string shown() const {
    std::string out;
    // The loop ends after 100 ms without output, so a late echo has that long to arrive.
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0) {
      char buf[256];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

TEST(Console, ReadsOneLineWithoutEcho) {
  struct Case {
    std::string typed;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"s3cret phrase\n", "s3cret phrase"}, {"crlf\r\n", "crlf"}, {"\n", ""}}) {
    Pty pty;
    ASSERT_TRUE(pty.echoOn());
    StdinSwap swap(pty.slave);
    // Only a starting value: the thread overwrites it, and join makes the new one visible here.
    util::Result<std::string> line = util::fail("not read");
    std::thread reader([&] { line = platform::readLineNoEcho(); });
    // Type only once echo is off, as a person would after the prompt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pty.echoOn() && std::chrono::steady_clock::now() < deadline) ::usleep(1000);
    ASSERT_EQ(::write(pty.master, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
    reader.join();
    ASSERT_TRUE(line) << line.error().text();
    EXPECT_EQ(*line, c.want);
    EXPECT_TRUE(pty.echoOn()) << "echo restored";
    // Searching for an empty text would match at position 0, so the case that types only Return
    // looks for a byte that was not typed.
    EXPECT_EQ(pty.shown().find(c.want.empty() ? "\x01" : c.want), std::string::npos) << "nothing echoed";
  }
}

}  // namespace
