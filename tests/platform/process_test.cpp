/*
 * Runs real child processes through runProcess and checks what comes back: the captured output
 * after success, the error text after failure. Most tests take the spec that sh() builds, change
 * the fields under test and pass it on. The children are the system's own sh, printf, cat and wc,
 * so these must be on the search path.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "util/temp_dir.h"  // tests/util: a temporary directory per test

namespace {

// Null input keeps a script from waiting on the test's own standard input; tests that feed bytes
// override it.
platform::ProcessSpec sh(const std::string& script) {
  platform::ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", script};
  spec.input = platform::ProcessSpec::Input::null;
  spec.captureOutput = true;
  return spec;
}

TEST(Process, CapturesOutputWithExplicitArguments) {
  platform::ProcessSpec spec;
  spec.program = "printf";
  // printf repeats its format for each argument, so three bars in the output show three separate
  // arguments.
  spec.args = {"%s|", "a b", "$HOME", "'q'"};  // no shell: nothing is expanded
  spec.captureOutput = true;
  auto r = platform::runProcess(spec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->output, "a b|$HOME|'q'|");
}

TEST(Process, FeedsInput) {
  auto spec = sh("cat; printf done");
  spec.input = platform::ProcessSpec::Input::bytes;
  // The length keeps the NUL: 4 letters, a newline, the NUL and 3 letters make 9, where a plain
  // literal would end after 5.
  spec.inputBytes = std::string("line\n\0bin", 9);
  auto r = platform::runProcess(spec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->output, spec.inputBytes + "done");

  auto empty = sh("wc -c");
  empty.input = platform::ProcessSpec::Input::bytes;
  EXPECT_EQ(platform::runProcess(empty)->output, "0\n");

  auto null = sh("wc -c");  // Input::null: end of input at once
  EXPECT_EQ(platform::runProcess(null)->output, "0\n");
}

// Large input and output at the same time must not deadlock.
TEST(Process, LargeInputAndOutputTogether) {
  auto spec = sh("cat");
  spec.input = platform::ProcessSpec::Input::bytes;
  // 8 MiB overfills a pipe: cat stops reading once its output is full, so writing all input before
  // reading would hang.
  spec.inputBytes.assign(8 << 20, 'z');
  auto r = platform::runProcess(spec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->output.size(), spec.inputBytes.size());
}

// A child that exits without reading its input must not take the caller
// down with SIGPIPE.
TEST(Process, ChildIgnoringInput) {
  auto spec = sh("exit 0");
  spec.input = platform::ProcessSpec::Input::bytes;
  spec.inputBytes.assign(4 << 20, 'z');
  auto r = platform::runProcess(spec);
  EXPECT_TRUE(r) << r.error().text();

  // The unread input must not mask the child's own exit status.
  auto failing = sh("exit 4");
  failing.input = platform::ProcessSpec::Input::bytes;
  failing.inputBytes.assign(4 << 20, 'z');
  auto f = platform::runProcess(failing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "exit status 4");
}

TEST(Process, Failures) {
  struct Case {
    platform::ProcessSpec spec;
    std::string want;
  };
  platform::ProcessSpec missing;
  missing.program = "vellum-no-such-program";
  testutil::TempDir dir;
  // Mode 0644 has no execute bit, so the file is found but cannot be started.
  ASSERT_TRUE(platform::writeFile(dir / "plain", "#!/bin/sh\n", 0644));
  platform::ProcessSpec notExecutable;
  notExecutable.program = dir / "plain";
  // $$ is the shell's own process id, so those scripts end by signal, not by exit status.
  const Case cases[] = {
      {sh("exit 2"), "exit status 2"},
      {sh("kill -9 $$"), "signal: killed"},
      {sh("kill -TERM $$"), "signal: terminated"},
      {missing, "exec: \"vellum-no-such-program\": executable file not found in $PATH"},
      {notExecutable, "fork/exec " + (dir / "plain") + ": permission denied"},
  };
  for (const auto& c : cases) {
    auto r = platform::runProcess(c.spec);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

}  // namespace
