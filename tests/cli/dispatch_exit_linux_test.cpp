// The dispatcher owns every exit status: watch --once's 3 comes back from
// cli::run as a value, in this process, and a write to standard output that
// fails ends each command alike, with one error line and status 1. Against
// the local directory service.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "e2e/harness.h"

namespace {

using e2e::DevServer;
using e2e::RunResult;
using e2e::Sandbox;

// The dispatcher run here as `vellum ARGS…` would run, in the sandbox's
// environment; what it wrote on standard output goes to `out`.
int runHere(const Sandbox& sb, std::vector<std::string> args, std::string& out) {
  for (const auto& [name, value] : sb.options().env) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  args.insert(args.begin(), "vellum");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  const int status = cli::run(static_cast<int>(args.size()), argv.data());
  out = testing::internal::GetCapturedStdout();
  return status;
}

// The program with its standard output on /dev/full, where every write fails.
RunResult toFullDevice(const Sandbox& sb, const std::vector<std::string>& args) {
  std::vector<std::string> shArgs = {"-c", "exec \"$0\" \"$@\" >/dev/full", e2e::vellumPath()};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  return sb.runProgram("sh", shArgs);
}

class DispatchExit : public testing::Test {
 protected:
  void SetUp() override { sb.signInWithKeyFile(srv); }

  DevServer srv{std::vector<std::string>{"--auto-approve", "--handle", "alice"}};
  Sandbox sb;
};

TEST_F(DispatchExit, WatchOnceReturnsItsStatusToTheDispatcher) {
  std::string out;
  EXPECT_EQ(runHere(sb, {"watch", "alice", "--once"}, out), 0);
  EXPECT_EQ(out.rfind("watching @alice from sequence 1 (", 0), 0u) << out;
  EXPECT_EQ(runHere(sb, {"watch", "alice", "--once"}, out), 0);
  EXPECT_EQ(out, "");

  ASSERT_EQ(sb.vellum({"refresh"}).status, 0);
  EXPECT_EQ(runHere(sb, {"watch", "alice", "--once"}, out), 3);
  EXPECT_EQ(out.rfind("\u26a0 keyset for @alice CHANGED: sequence 1 \u2192 2 (", 0), 0u) << out;
  EXPECT_EQ(runHere(sb, {"watch", "alice", "--once", "--json"}, out), 0);
  EXPECT_NE(out.find("\"change\": \"unchanged\""), std::string::npos) << out;
}

// Each command as it runs with a working standard output, and then with one
// that fails: the same standard error, then the one error line, status 1.
TEST_F(DispatchExit, AFailedWriteToStandardOutputEndsEveryCommandAlike) {
  const std::string key = sb.home() + "/laptop";
  ASSERT_EQ(e2e::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key}).status, 0);
  ASSERT_EQ(sb.vellum({"publish", key + ".pub", "--label", "laptop"}).status, 0);
  const std::string full = "error: write standard output: No space left on device\n";
  const std::vector<std::vector<std::string>> commands = {
      {},
      {"help"},
      {"help", "ls"},
      {"version"},
      {"ls"},
      {"ls", "--json", "alice"},
      {"ls", "No_Such"},  // a hint on standard error after the line
      {"verify", "alice"},
      {"verify", "--json", "alice"},
      {"watch", "alice", "--once", "--json"},
      {"sync", "alice", "host.example", "--dry-run"},
      {"refresh"},
      {"refresh", "--if-needed"},
      {"login", "--server", srv.url()},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args.empty() ? "(no command)" : args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const RunResult written = sb.vellum(args);
    ASSERT_EQ(written.status, args.empty() ? 2 : 0) << written.err;
    ASSERT_NE(written.out, "");
    const RunResult failed = toFullDevice(sb, args);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, written.err + full);
  }

  // A change seen by a write nobody reads is a failure, not a 3.
  ASSERT_EQ(sb.vellum({"refresh"}).status, 0);
  const RunResult changed = toFullDevice(sb, {"watch", "alice", "--once"});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.err, full);
  // A command that fails for a reason of its own says that one alone.
  const RunResult own = toFullDevice(sb, {"verify", "nobody"});
  EXPECT_EQ(own.status, 1);
  EXPECT_EQ(own.err.find("write standard output"), std::string::npos) << own.err;
  EXPECT_EQ(own.err.find("error: "), own.err.rfind("error: ")) << own.err;
}

}  // namespace
