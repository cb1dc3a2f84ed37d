// The passphrase prompt of the Windows program on a real console: Wine makes
// a pseudo-terminal the console of the program it runs, which a test binary
// under CTest has none of. This runs the console tests of the Windows
// platform_test.exe on one (tests/platform/console_windows_test.cpp): the
// console read when standard input is redirected, and the console's mode and
// output code page put back by Ctrl+C at the prompt.

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

const std::string kWine = VELLUM_SOURCE_DIR "/scripts/wine.sh";
const std::string kPlatformTest = VELLUM_WINDOWS_BUILD "/tests/platform/platform_test.exe";

struct Ran {
  int status = -1;
  std::string shown;  // what the terminal received
  bool timedOut = false;
};

// Runs wine.sh PROGRAM ARGS on a new pseudo-terminal, its controlling
// terminal and its standard input, output and error.
Ran runOnTerminal(const std::vector<std::string>& args, std::chrono::seconds limit) {
  Ran ran;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("bash"));
    argv.push_back(const_cast<char*>(kWine.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("bash", argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ran.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    // EIO once every process of the terminal has gone.
    if (n <= 0) break;
    ran.shown.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

TEST(ConsoleWine, PromptOnTheConsole) {
  // The terminal shows Wine's drawing of the console, not the bytes written:
  // the results come back as a report file.
  const e2e::TempDir dir("vellum-console-wine");
  const std::string report = dir.file("report.xml");
  const Ran ran =
      runOnTerminal({kPlatformTest, "--gtest_filter=ConsoleWindowsOnConsole.*", "--gtest_output=xml:Z:" + report},
                    std::chrono::seconds(240));
  ASSERT_FALSE(ran.timedOut) << ran.shown;
  EXPECT_EQ(ran.status, 0) << ran.shown;
  const std::string xml = e2e::readFile(report);
  // Both ran on the console and passed, rather than skipping for want of one.
  std::size_t completed = 0;
  for (std::size_t at = xml.find("result=\"completed\""); at != std::string::npos;
       at = xml.find("result=\"completed\"", at + 1)) {
    ++completed;
  }
  EXPECT_EQ(completed, 2u) << xml;
  EXPECT_EQ(xml.find("<failure"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<skipped"), std::string::npos) << xml;
}

}  // namespace
