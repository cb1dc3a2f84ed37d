// The passphrase prompt as a person meets it: a program that loads a key file
// made by ssh-keygen -N runs on a pseudo-terminal of its own, and the test
// types at it, or interrupts it, as a person at that terminal would.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "sshkey/ssh_tools.h"
#include "sshkey/sshkey.h"

namespace {

using sshtest::readFile;
using testutil::TempDir;

const std::string kPass = "correct horse";

// A pseudo-terminal with the probe running on it as its controlling
// terminal. The test keeps the terminal's own end open too, so that its
// settings can be read after the probe has gone.
class Terminal {
 public:
  enum class Input { terminal, nullDevice };

  Terminal(const std::string& keyPath, Input input) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    ::tcgetattr(slave_, &before_);
    const std::string probe = KEYAUTH_PROMPT_PROBE;
    std::vector<char*> argv{const_cast<char*>(probe.c_str()), const_cast<char*>(keyPath.c_str()), nullptr};
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(input == Input::terminal ? slave_ : devnull, STDIN_FILENO);
      ::dup2(slave_, STDOUT_FILENO);
      ::dup2(slave_, STDERR_FILENO);
      ::close(master_);
      ::close(slave_);
      // Whatever the test runner ignored or blocked, a person's program would not.
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(devnull);
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) ::close(slave_);
    ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  pid_t pid() const { return pid_; }
  const termios& before() const { return before_; }

  // Waits until `text` has been shown `count` times and the probe has then
  // switched echo off, as a person waits for the prompt before typing. False
  // (with a failure) if that does not happen within a generous guard.
  bool awaitPrompt(const std::string& text, int count) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < guard) {
      pump(20);
      if (occurrences(text) >= count && !echoOn()) return true;
    }
    ADD_FAILURE() << "no prompt " << count << " with echo off; shown: " << shown_;
    return false;
  }

  void type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Waits for the probe to end; returns its wait status and takes the
  // terminal's settings as the probe left them, then everything it showed.
  int finish() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ::tcgetattr(slave_, &after_);
    // With the last terminal end closed, reads give what is left, then EIO.
    ::close(slave_);
    slave_ = -1;
    for (;;) {
      char buf[512];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown_.append(buf, static_cast<std::size_t>(n));
    }
    return status;
  }
  const std::string& shown() const { return shown_; }
  const termios& after() const { return after_; }

 private:
  bool echoOn() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  void pump(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0 || (p.revents & POLLIN) == 0) return;
    char buf[512];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) shown_.append(buf, static_cast<std::size_t>(n));
  }
  int occurrences(const std::string& text) const {
    int n = 0;
    for (std::size_t at = shown_.find(text); at != std::string::npos; at = shown_.find(text, at + text.size())) ++n;
    return n;
  }

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  termios before_{};
  termios after_{};
  std::string shown_;
};

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

std::string encryptedKey(const TempDir& dir) {
  return sshtest::keygen(dir, "locked", "ed25519", 0, kPass, {"-a", "2"});
}

std::string fingerprintOf(const std::string& keyPath) {
  return sshkey::parseAuthorizedKey(readFile(keyPath + ".pub"))->key.fingerprint();
}

// The terminal turns each line feed written into CR LF.
std::string onScreen(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(Prompt, ThreeTriesOnATerminal) {
  TempDir dir;
  const std::string key = encryptedKey(dir);
  const std::string prompt = "Enter passphrase for " + key + ": ";
  const std::string again = "Bad passphrase, try again.\n";

  struct Case {
    std::string name;
    std::vector<std::string> typed;  // one answer per prompt, each ended by Return
    std::string want;                // the whole screen, before the terminal's CR LF
    int status;
  };
  const std::vector<Case> cases{
      {"right at once", {kPass}, prompt + "\n" + fingerprintOf(key) + "\n", 0},
      {"right at the third try",
       {"correct hor", "Correct horse", kPass},
       prompt + "\n" + again + prompt + "\n" + again + prompt + "\n" + fingerprintOf(key) + "\n",
       0},
      {"wrong three times",
       {"one", "two", "three"},
       prompt + "\n" + again + prompt + "\n" + again + prompt + "\n" + "sshkey: incorrect passphrase\n",
       1},
      {"an empty answer gives up",
       {"one", ""},
       prompt + "\n" + again + prompt + "\n" + "sshkey: incorrect passphrase\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal term(key, Terminal::Input::terminal);
    for (std::size_t i = 0; i < c.typed.size(); ++i) {
      ASSERT_TRUE(term.awaitPrompt(prompt, static_cast<int>(i + 1)));
      // Return sends CR, which the terminal hands on as a line feed.
      term.type(c.typed[i] + "\r");
    }
    const int status = term.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    // Whole, so that nothing typed was echoed.
    EXPECT_EQ(term.shown(), onScreen(c.want));
    EXPECT_TRUE(sameSettings(term.after(), term.before()));
  }
}

TEST(Prompt, InterruptPutsTheTerminalBack) {
  TempDir dir;
  const std::string key = encryptedKey(dir);
  const std::string prompt = "Enter passphrase for " + key + ": ";

  struct Case {
    std::string name;
    int signal;
    bool typedAtTheTerminal;  // Ctrl+C typed; otherwise sent with kill
  };
  const std::vector<Case> cases{
      {"Ctrl+C", SIGINT, true},
      {"SIGTERM", SIGTERM, false},
      {"SIGHUP", SIGHUP, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal term(key, Terminal::Input::terminal);
    ASSERT_TRUE((term.before().c_lflag & ECHO) != 0);
    ASSERT_TRUE(term.awaitPrompt(prompt, 1));
    if (c.typedAtTheTerminal) {
      // Half a passphrase, then Ctrl+C: the terminal takes them in order, so
      // the half is read with echo off. (A signal sent from outside could
      // overtake keys not yet taken in, which would then be echoed.)
      term.type("correct" + std::string(1, static_cast<char>(term.before().c_cc[VINTR])));
    } else {
      ASSERT_EQ(::kill(term.pid(), c.signal), 0);
    }
    const int status = term.finish();
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_TRUE((term.after().c_lflag & ECHO) != 0) << "echo left off";
    EXPECT_TRUE(sameSettings(term.after(), term.before()));
    EXPECT_EQ(term.shown(), prompt);
  }
}

// Standard input elsewhere, standard error on the terminal: there is no one
// to ask, and the error says so rather than that the passphrase was wrong.
TEST(Prompt, NoTerminalToAskOn) {
  TempDir dir;
  const std::string key = encryptedKey(dir);
  Terminal term(key, Terminal::Input::nullDevice);
  const int status = term.finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(term.shown(),
            onScreen("Enter passphrase for " + key + ": \nkeyauth: cannot ask for the passphrase of " + key +
                     ": standard input is not a terminal \u2014 load the key into the SSH agent with "
                     "ssh-add, or name an unencrypted key file with --key-file\n"));
}

}  // namespace
