#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

platform::ProcessSpec sh(const std::string& script) {
  platform::ProcessSpec child;
  child.program = "sh";
  child.args = {"-c", script};
  child.input = platform::ProcessSpec::Input::null;
  child.captureOutput = true;
  return child;
}

TEST(Process, CapturesOutputWithExplicitArguments) {
  platform::ProcessSpec child;
  child.program = "printf";
  child.args = {"%s|", "a b", "$HOME", "'q'"};  // no shell: nothing is expanded
  child.captureOutput = true;
  auto r = platform::runProcess(child);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->output, "a b|$HOME|'q'|");
}

TEST(Process, FeedsInput) {
  auto child = sh("cat; printf done");
  child.input = platform::ProcessSpec::Input::bytes;
  child.inputBytes = std::string("line\n\0bin", 9);
  auto r = platform::runProcess(child);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->output, child.inputBytes + "done");

  auto empty = sh("wc -c");
  empty.input = platform::ProcessSpec::Input::bytes;
  EXPECT_EQ(platform::runProcess(empty)->output, "0\n");

  auto null = sh("wc -c");  // Input::null: end of input at once
  EXPECT_EQ(platform::runProcess(null)->output, "0\n");
}

// Large input and output at the same time must not deadlock.
TEST(Process, LargeInputAndOutputTogether) {
  auto child = sh("cat");
  child.input = platform::ProcessSpec::Input::bytes;
  child.inputBytes.assign(8 << 20, 'z');
  auto r = platform::runProcess(child);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->output.size(), child.inputBytes.size());
}

// A child that exits without reading its input must not take the caller
// down with SIGPIPE.
TEST(Process, ChildIgnoringInput) {
  auto child = sh("exit 0");
  child.input = platform::ProcessSpec::Input::bytes;
  child.inputBytes.assign(4 << 20, 'z');
  auto r = platform::runProcess(child);
  EXPECT_TRUE(r) << r.error().text();

  auto failing = sh("exit 4");
  failing.input = platform::ProcessSpec::Input::bytes;
  failing.inputBytes.assign(4 << 20, 'z');
  auto f = platform::runProcess(failing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "exit status 4");
}

// A child past its output cap or its time limit is killed and the run
// fails; within them it runs as without limits.
TEST(Process, Limits) {
  const struct {
    const char* name;
    std::string script;
    std::size_t maxOutput;
    int timeoutSeconds;
    std::string want;  // empty: succeeds
  } cases[] = {
      {"output over the cap", "head -c 3000000 /dev/zero", std::size_t{1} << 20, 0, "output larger than 1048576 bytes"},
      {"output at the cap", "head -c 1048576 /dev/zero", std::size_t{1} << 20, 0, ""},
      // exec: the child itself waits, so that killing it leaves nothing behind.
      {"silent past the time limit", "exec sleep 60", 0, 1, "no answer within 1 seconds, killed"},
      {"output closed, still running", "exec >&-; exec sleep 60", 0, 1, "no answer within 1 seconds, killed"},
      {"output and then silence", "printf x; exec sleep 60", 0, 1, "no answer within 1 seconds, killed"},
      {"done within the limit", "printf ok", 0, 30, ""},
      {"failing within the limit", "exit 3", 0, 30, "exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = sh(c.script);
    child.maxOutput = c.maxOutput;
    child.timeout = std::chrono::seconds(c.timeoutSeconds);
    auto r = platform::runProcess(child);
    EXPECT_EQ(r ? "" : r.error().text(), c.want);
  }
}

TEST(Process, Failures) {
  struct Case {
    platform::ProcessSpec child;
    std::string want;
  };
  platform::ProcessSpec missing;
  missing.program = "vellum-no-such-program";
  testutil::TempDir dir;
  ASSERT_TRUE(platform::writeFile(dir / "plain", "#!/bin/sh\n", 0644));
  platform::ProcessSpec notExecutable;
  notExecutable.program = dir / "plain";
  const Case cases[] = {
      {sh("exit 2"), "exit status 2"},
      {sh("kill -9 $$"), "signal: killed"},
      {sh("kill -TERM $$"), "signal: terminated"},
      {missing, "exec: \"vellum-no-such-program\": executable file not found in $PATH"},
      {notExecutable, "fork/exec " + (dir / "plain") + ": permission denied"},
  };
  for (const auto& c : cases) {
    auto r = platform::runProcess(c.child);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// Programs are looked up in the absolute directories of $PATH only: an empty
// or relative entry never finds a program in the current directory.
TEST(Process, SearchPathIgnoresRelativeEntries) {
  testutil::TempDir dir;
  ASSERT_TRUE(platform::writeFile(dir / "vellum-planted", "#!/bin/sh\necho planted\n", 0755));
  const std::string oldPath = platform::getEnv("PATH").value_or("/usr/bin:/bin");
  const std::string oldCwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  platform::ProcessSpec child;
  child.program = "vellum-planted";
  child.captureOutput = true;
  for (const std::string& path :
       {std::string(""), std::string(":/usr/bin"), std::string("/usr/bin:."), std::string("/usr/bin::/bin"),
        "../" + std::filesystem::path(dir.path()).filename().string() + ":/bin"}) {
    ::setenv("PATH", path.c_str(), 1);
    auto r = platform::runProcess(child);
    ASSERT_FALSE(r) << "PATH=" << path;
    EXPECT_EQ(r.error().text(), "exec: \"vellum-planted\": executable file not found in $PATH");
  }
  ::setenv("PATH", (dir.path() + ":/usr/bin").c_str(), 1);
  auto found = platform::runProcess(child);
  ::setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::current_path(oldCwd);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->output, "planted\n");
}

// The child holds the same descriptors whatever its standard input is: the
// null device it reads takes no second number.
TEST(Process, ChildGetsNoExtraDescriptor) {
  std::vector<std::string> listings;
  for (const auto input : {platform::ProcessSpec::Input::inherit, platform::ProcessSpec::Input::null,
                           platform::ProcessSpec::Input::bytes}) {
    platform::ProcessSpec child;
    child.program = "ls";
    child.args = {"/proc/self/fd"};
    child.input = input;
    child.captureOutput = true;
    auto r = platform::runProcess(child);
    ASSERT_TRUE(r) << r.error().text();
    listings.push_back(r->output);
  }
  EXPECT_EQ(listings[1], listings[0]);
  EXPECT_EQ(listings[2], listings[0]);
}

// These standard streams closed while it lives, as a program may be started
// with them closed; their descriptors are then the first a pipe gets.
class ScopedClosed final {
 public:
  explicit ScopedClosed(const std::vector<int>& fds) {
    for (int fd : fds) {
      saved_.emplace_back(fd, ::fcntl(fd, F_DUPFD_CLOEXEC, 10));
      ::close(fd);
    }
  }
  ~ScopedClosed() {
    for (const auto& [fd, copy] : saved_) {
      ::dup2(copy, fd);
      ::close(copy);
    }
  }
  ScopedClosed(const ScopedClosed&) = delete;
  ScopedClosed& operator=(const ScopedClosed&) = delete;

 private:
  std::vector<std::pair<int, int>> saved_;
};

// A child gets its input and output pipes even where a pipe's end already
// has the number the child needs it under.
TEST(Process, StandardStreamsClosedInTheParent) {
  const struct {
    const char* name;
    std::vector<int> closed;
    platform::ProcessSpec::Input input;
    std::string want;
  } cases[] = {
      {"standard input closed", {0}, platform::ProcessSpec::Input::bytes, "abc"},
      {"standard input and output closed", {0, 1}, platform::ProcessSpec::Input::bytes, "abc"},
      {"both closed, input from the null device", {0, 1}, platform::ProcessSpec::Input::null, ""},
      {"standard output closed", {1}, platform::ProcessSpec::Input::bytes, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ProcessSpec child;
    child.program = "cat";
    child.input = c.input;
    child.inputBytes = "abc";
    child.captureOutput = true;
    std::string got;
    {
      const ScopedClosed closed(c.closed);  // nothing may be printed meanwhile
      auto r = platform::runProcess(child);
      got = r ? r->output : "error: " + r.error().text();
    }
    EXPECT_EQ(got, c.want);
  }
}

// This process's open descriptors, by number.
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// SIGCHLD ignored, as a parent may leave it for the programs it starts: the
// system then reaps children itself, and every wait for one fails.
class ScopedIgnoreSigchld final {
 public:
  ScopedIgnoreSigchld() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    EXPECT_EQ(::sigaction(SIGCHLD, &ignore, &old_), 0);
  }
  ~ScopedIgnoreSigchld() { ::sigaction(SIGCHLD, &old_, nullptr); }
  ScopedIgnoreSigchld(const ScopedIgnoreSigchld&) = delete;
  ScopedIgnoreSigchld& operator=(const ScopedIgnoreSigchld&) = delete;

 private:
  struct sigaction old_ {};
};

// However a run ends, it leaves no descriptor open and no child behind,
// neither running nor unreaped: a failed wait included.
TEST(Process, LeavesNoDescriptorOrChildBehind) {
  testutil::TempDir dir;
  ASSERT_TRUE(platform::writeFile(dir / "plain", "#!/bin/sh\n", 0644));
  platform::ProcessSpec notExecutable = sh("");
  notExecutable.program = dir / "plain";
  notExecutable.args = {};
  const auto limited = [](const std::string& script, std::size_t maxOutput, int timeoutSeconds) {
    auto child = sh(script);
    child.input = platform::ProcessSpec::Input::bytes;
    child.inputBytes.assign(1 << 20, 'z');
    child.maxOutput = maxOutput;
    child.timeout = std::chrono::seconds(timeoutSeconds);
    return child;
  };
  const struct {
    const char* name;
    platform::ProcessSpec child;
    bool ignoreSigchld;
    std::string want;  // empty: succeeds
  } cases[] = {
      {"success", limited("cat", 0, 30), false, ""},
      {"exit status", limited("exit 5", 0, 0), false, "exit status 5"},
      {"not executable", notExecutable, false, "fork/exec " + (dir / "plain") + ": permission denied"},
      {"output over the cap", limited("cat", 1000, 0), false, "output larger than 1000 bytes"},
      {"past the time limit", limited("exec sleep 60", 0, 1), false, "no answer within 1 seconds, killed"},
      {"wait fails", limited("cat >/dev/null", 0, 0), true, "wait: no child processes"},
      {"wait fails, time limit", limited("cat >/dev/null", 0, 30), true, "wait: no child processes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int> before = openDescriptors();
    {
      std::optional<ScopedIgnoreSigchld> ignore;
      if (c.ignoreSigchld) ignore.emplace();
      auto r = platform::runProcess(c.child);
      EXPECT_EQ(r ? "" : r.error().text(), c.want);
    }
    EXPECT_EQ(openDescriptors(), before);
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child is left";
    EXPECT_EQ(errno, ECHILD);
  }
}

}  // namespace
