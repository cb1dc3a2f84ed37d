// Child processes on Windows, against a real child (tests/windows/
// process-probe.exe): the command line every argument travels in, the search
// path, the bytes in and out, and the exit status.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_line_windows.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/wide_windows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace {

using platform::joinPath;
using platform::widen;
using testutil::ScopedEnv;

const std::string kProbe = std::string(VELLUM_BINARY_DIR) + "/tests/windows/process-probe.exe";

platform::ProcessSpec probe(std::vector<std::string> args, const std::string& program = kProbe) {
  platform::ProcessSpec child;
  child.program = program;
  child.args = std::move(args);
  child.input = platform::ProcessSpec::Input::null;
  child.captureOutput = true;
  return child;
}

// The probe's "args" output: each argument followed by a NUL byte.
std::vector<std::string> splitArgs(const std::string& out) {
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t nul; (nul = out.find('\0', start)) != std::string::npos; start = nul + 1) {
    args.push_back(out.substr(start, nul - start));
  }
  EXPECT_EQ(start, out.size()) << "output after the last argument";
  return args;
}

std::vector<std::string> echoed(const std::vector<std::string>& args, const std::string& program = kProbe,
                                const std::string& mode = "args") {
  std::vector<std::string> all = {mode};
  all.insert(all.end(), args.begin(), args.end());
  auto r = platform::runProcess(probe(all, program));
  if (!r) {
    ADD_FAILURE() << r.error().text();
    return {};
  }
  return splitArgs(r->output);
}

void copyProbe(const std::string& to) { ASSERT_TRUE(CopyFileW(widen(kProbe).c_str(), widen(to).c_str(), FALSE)) << to; }

// The current directory for the life of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(std::filesystem::path(widen(dir)));
  }
  ~ScopedCwd() { std::filesystem::current_path(saved_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path saved_;
};

// Arguments that a careless command line would split, join or change.
std::vector<std::string> nastyArguments() {
  std::string long_;
  for (int i = 0; i < 500; ++i) long_ += "a\\\"b\\\\ c\t";
  return {
      "",
      "plain",
      "two words",
      " lead and trail ",
      "   ",
      "tab\there",
      "new\nline",
      "\"",
      "\"\"",
      "\"quoted\"",
      "say \"hi\" now",
      "trailing\\",
      "trailing\\\\",
      "C:\\Program Files\\dir\\",
      "a\\b\\c",
      "\\\\server\\share\\",
      "a\\\"b",
      "a\\\\\"b",
      "\\\"",
      "\\\\\"\"",
      "%PATH% ^& | < > ( ) !x!",
      "'single'",
      "*.cpp ? [a]",
      "--flag=\"v a l\"",
      "caf\xc3\xa9 \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
      long_,
  };
}

TEST(ProcessWindows, ArgumentsArriveUnchanged) {
  const std::vector<std::string> nasty = nastyArguments();
  for (const auto& arg : nasty) {
    EXPECT_EQ(echoed({arg}), std::vector<std::string>{arg}) << util::quote(arg);
  }
  // All at once: where one ends and the next begins must survive too.
  EXPECT_EQ(echoed(nasty), nasty);
  EXPECT_EQ(echoed({}), std::vector<std::string>{});
}

// Programs built with MSYS (Git for Windows' ssh and gpg) expand wildcards,
// braces and "~" in an argument that is not quoted, and strip single quotes
// from it: such arguments travel inside quotes, and still arrive byte for
// byte at a program of the C runtime.
TEST(ProcessWindows, WildcardsTravelQuoted) {
  struct Case {
    std::string arg;
    std::wstring quoted;  // as it stands on the command line
  };
  const Case cases[] = {
      {"a*b", LR"("a*b")"},
      {"?", LR"("?")"},
      {"*", LR"("*")"},
      {"\"*\"", LR"("\"*\"")"},
      {"*.*", LR"("*.*")"},
      {"a?b*c", LR"("a?b*c")"},
      {"C:\\*", LR"("C:\*")"},
      {"dir\\*\\", LR"("dir\*\\")"},
      {"\\\\server\\share\\?", LR"("\\server\share\?")"},
      {"[a-z]", LR"("[a-z]")"},
      {"x]", LR"("x]")"},
      {"{a,b}", LR"("{a,b}")"},
      {"}", LR"("}")"},
      {"~", LR"("~")"},
      {"~/.ssh/id_ed25519", LR"("~/.ssh/id_ed25519")"},
      {"'*'", LR"("'*'")"},
      {"it's", LR"("it's")"},
      {"--format=%H*", LR"("--format=%H*")"},
      // Nothing to expand: left bare, as before.
      {"plain", LR"(plain)"},
      {"a\\b", LR"(a\b)"},
      {"%PATH%^&|<>()!x!", LR"(%PATH%^&|<>()!x!)"},
  };
  std::vector<std::string> all;
  for (const auto& c : cases) {
    SCOPED_TRACE(util::quote(c.arg));
    EXPECT_EQ(platform::commandLine("C:\\bin\\ssh.exe", {c.arg}), L"\"C:\\bin\\ssh.exe\" " + c.quoted);
    EXPECT_EQ(echoed({c.arg}), std::vector<std::string>{c.arg});
    all.push_back(c.arg);
  }
  EXPECT_EQ(echoed(all), all);
  EXPECT_EQ(echoed(all, kProbe, "startup"), all);
}

TEST(ProcessWindows, ProgramPathWithBlanksAndNonAscii) {
  testutil::TempDir dir;
  const std::string folder = joinPath(dir.path(), "with blanks \xc3\xbc \xe6\x97\xa5");
  ASSERT_TRUE(platform::mkdirAll(folder, 0700));
  const std::string program = joinPath(folder, "probe copy.exe");
  copyProbe(program);
  EXPECT_EQ(echoed({"a b", "c"}, program), (std::vector<std::string>{"a b", "c"}));
}

TEST(ProcessWindows, InputAndOutputBytesUnchanged) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += "\n\r\n\x1a\n";  // line ends and Ctrl-Z, which text mode would change or stop at
  struct Case {
    const char* name;
    platform::ProcessSpec::Input input;
    std::string bytes;
  };
  const Case cases[] = {
      {"every byte", platform::ProcessSpec::Input::bytes, bytes},
      {"line feeds only", platform::ProcessSpec::Input::bytes, std::string(70000, '\n')},
      {"no bytes", platform::ProcessSpec::Input::bytes, ""},
      {"null input", platform::ProcessSpec::Input::null, ""},
      // Input and output larger than any pipe buffer, at the same time.
      {"eight MiB", platform::ProcessSpec::Input::bytes, std::string(8 << 20, 'z') + bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = probe({"cat"});
    child.input = c.input;
    child.inputBytes = c.bytes;
    auto r = platform::runProcess(child);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->output.size(), c.bytes.size());
    EXPECT_TRUE(r->output == c.bytes);
  }
}

// vellum's own start-up reads the same arguments from the command line, and
// makes the C runtime's streams pass bytes unchanged.
TEST(StartupWindows, ArgumentsAndStreamsUnchanged) {
  const std::vector<std::string> nasty = nastyArguments();
  EXPECT_EQ(echoed(nasty, kProbe, "startup"), nasty);

  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += "\n\r\n\x1a\n";
  auto child = probe({"startup-cat"});
  child.input = platform::ProcessSpec::Input::bytes;
  child.inputBytes = bytes + bytes;
  auto r = platform::runProcess(child);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->output, child.inputBytes);
}

TEST(ProcessWindows, ExitStatus) {
  struct Case {
    const char* code;
    std::size_t unreadInput;  // bytes offered that the child never reads
    std::string want;         // empty: success
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"1", 0, "exit status 1"},
      {"2", 0, "exit status 2"},
      {"255", 0, "exit status 255"},
      {"256", 0, "exit status 256"},                // Windows keeps all 32 bits
      {"3221225477", 0, "exit status 3221225477"},  // an access violation's status
      // A child that exits without reading its input takes nobody down.
      {"0", 4 << 20, ""},
      {"4", 4 << 20, "exit status 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.unreadInput));
    auto child = probe({"exit", c.code});
    if (c.unreadInput != 0) {
      child.input = platform::ProcessSpec::Input::bytes;
      child.inputBytes.assign(c.unreadInput, 'z');
    }
    auto r = platform::runProcess(child);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

// A child past its output cap or its time limit is ended and the run fails;
// within them it runs as without limits.
TEST(ProcessWindows, Limits) {
  const struct {
    std::vector<std::string> args;
    std::size_t maxOutput;
    int timeoutSeconds;
    std::string want;  // empty: succeeds
  } cases[] = {
      {{"zeros", "3000000"}, std::size_t{1} << 20, 0, "output larger than 1048576 bytes"},
      {{"zeros", "1048576"}, std::size_t{1} << 20, 0, ""},
      {{"sleep", "60"}, 0, 1, "no answer within 1 seconds, killed"},
      {{"sleep", "0"}, 0, 30, ""},
      {{"exit", "3"}, 0, 30, "exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto child = probe(c.args);
    child.maxOutput = c.maxOutput;
    child.timeout = std::chrono::seconds(c.timeoutSeconds);
    auto r = platform::runProcess(child);
    EXPECT_EQ(r ? "" : r.error().text(), c.want);
  }
}

TEST(ProcessWindows, StartFailures) {
  testutil::TempDir dir;
  const std::string notAProgram = joinPath(dir.path(), "plain.exe");
  ASSERT_TRUE(platform::writeFile(notAProgram, "not a program\r\n", 0600));
  const std::string directory = joinPath(dir.path(), "folder.exe");
  ASSERT_TRUE(platform::mkdirAll(directory, 0700));
  struct Case {
    std::string program;
    std::string want;
  };
  const Case cases[] = {
      {"vellum-no-such-program", "exec: \"vellum-no-such-program\": executable file not found in %PATH%"},
      {"C:\\vellum-no-such-dir\\x.exe", "exec: \"C:\\\\vellum-no-such-dir\\\\x.exe\": file does not exist"},
      {directory, "exec: " + util::quote(directory) + ": file does not exist"},
      {notAProgram, "fork/exec " + notAProgram + ": " + platform::systemErrorText(ERROR_BAD_EXE_FORMAT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto r = platform::runProcess(probe({"args"}, c.program));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// A bare name is looked up in the absolute directories of %PATH%, with the
// extensions of %PATHEXT%; batch files never run, whatever %PATHEXT% says,
// because cmd.exe would read their arguments by rules of its own. A batch
// file found where no program is gets named, so that nobody looks for a
// missing file that is there.
TEST(ProcessWindows, PathLookup) {
  testutil::TempDir dir;
  const std::string bin = joinPath(dir.path(), "bin");
  const std::string scripts = joinPath(dir.path(), "scripts");
  ASSERT_TRUE(platform::mkdirAll(bin, 0700));
  ASSERT_TRUE(platform::mkdirAll(scripts, 0700));
  copyProbe(joinPath(bin, "vellum-probe.exe"));
  copyProbe(joinPath(bin, "vellum-both.exe"));
  const std::string script = "@echo off\r\necho ran> \"%~dp0ran.txt\"\r\n";
  for (const std::string name : {"vellum-batch.bat", "vellum-batch.cmd", "vellum-both.bat", "vellum-only.cmd"}) {
    ASSERT_TRUE(platform::writeFile(joinPath(bin, name), script, 0600));
  }
  ASSERT_TRUE(platform::writeFile(joinPath(scripts, "vellum-probe.bat"), script, 0600));
  ASSERT_TRUE(platform::writeFile(joinPath(scripts, "vellum-batch.cmd"), script, 0600));
  std::string forward = bin;
  for (char& c : forward) {
    if (c == '\\') c = '/';
  }
  const std::string notFound = "executable file not found in %PATH%";
  const auto batch = [](const std::string& path) { return "cannot run " + path + ": batch files are not run"; };
  const std::string allExts = ".COM;.EXE;.BAT;.CMD";
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> pathext;
    std::string program;
    std::string error;  // empty: the probe runs
  };
  const Case cases[] = {
      {"found", bin, allExts, "vellum-probe", ""},
      {"with its extension", bin, allExts, "vellum-probe.exe", ""},
      {"directory with a separator at the end", bin + "\\", allExts, "vellum-probe", ""},
      {"quoted directory", "\"" + bin + "\"", allExts, "vellum-probe", ""},
      {"forward slashes", forward, allExts, "vellum-probe", ""},
      {"after a missing directory", "C:\\vellum-no-such-dir;" + bin, allExts, "vellum-probe", ""},
      {"no PATHEXT", bin, std::nullopt, "vellum-probe", ""},
      {"lower-case PATHEXT", bin, ".exe", "vellum-probe", ""},
      {"an extension PATHEXT leaves out", bin, ".COM", "vellum-probe", notFound},
      {"the program beside a batch file", bin, ".BAT;.EXE", "vellum-both", ""},
      {"the program after a batch file on the path", scripts + ";" + bin, allExts, "vellum-probe", ""},
      {"nothing there", bin, allExts, "vellum-nothing", notFound},
      {"batch file", bin, allExts, "vellum-batch", batch(joinPath(bin, "vellum-batch.bat"))},
      {"command file", bin, allExts, "vellum-only", batch(joinPath(bin, "vellum-only.cmd"))},
      {"batch file, PATHEXT without batch files", bin, ".COM;.EXE", "vellum-batch",
       batch(joinPath(bin, "vellum-batch.bat"))},
      {"batch file, first on the path", scripts + ";" + bin, allExts, "vellum-batch",
       batch(joinPath(scripts, "vellum-batch.cmd"))},
      {"batch file with its extension", bin, allExts, "vellum-batch.bat", batch(joinPath(bin, "vellum-batch.bat"))},
      {"command file with its extension", bin, allExts, "vellum-batch.cmd", batch(joinPath(bin, "vellum-batch.cmd"))},
      {"extension in capitals", bin, allExts, "VELLUM-BATCH.CMD", batch(joinPath(bin, "VELLUM-BATCH.CMD"))},
      {"batch file by path", bin, allExts, joinPath(bin, "vellum-batch.bat"), batch(joinPath(bin, "vellum-batch.bat"))},
      {"command file by path", bin, allExts, joinPath(bin, "vellum-batch.cmd"),
       batch(joinPath(bin, "vellum-batch.cmd"))},
      {"batch file by path without the extension", "", allExts, joinPath(bin, "vellum-batch"),
       batch(joinPath(bin, "vellum-batch.bat"))},
      {"by path without the extension", "", allExts, joinPath(bin, "vellum-probe"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path);
    ScopedEnv pathext("PATHEXT", c.pathext);
    auto r = platform::runProcess(probe({"args", "ok"}, c.program));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->output, std::string("ok\0", 3));
    } else {
      ASSERT_FALSE(r) << r->output;
      const std::string want = c.error == notFound ? "exec: " + util::quote(c.program) + ": " + notFound : c.error;
      EXPECT_EQ(r.error().text(), want);
    }
  }
  EXPECT_EQ(platform::lookUp(joinPath(bin, "ran.txt")), platform::Existence::missing) << "a batch file ran";
}

// Relative entries of %PATH% would run whatever program of that name the
// current directory holds: they are skipped.
TEST(ProcessWindows, PathLookupSkipsRelativeEntries) {
  testutil::TempDir dir;
  const std::string bin = joinPath(dir.path(), "bin");
  ASSERT_TRUE(platform::mkdirAll(bin, 0700));
  copyProbe(joinPath(bin, "vellum-planted.exe"));
  const std::string drive = bin.substr(0, 2);  // "C:": that drive's current directory
  ScopedCwd cwd(bin);
  for (const std::string& path :
       {std::string(""), std::string(";"), std::string("."), std::string(".\\"), std::string("\".\""),
        std::string("bin"), std::string("..\\bin"), drive, drive + "."}) {
    SCOPED_TRACE("PATH=" + path);
    ScopedEnv env("PATH", path);
    auto r = platform::runProcess(probe({"args"}, "vellum-planted"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "exec: \"vellum-planted\": executable file not found in %PATH%");
  }
  ScopedEnv env("PATH", "..\\bin;" + bin);
  auto found = platform::runProcess(probe({"args"}, "vellum-planted"));
  EXPECT_TRUE(found) << found.error().text();
}

// The values of this process's open handles, found one by one, since Wine's
// GetProcessHandleCount answers 0. A small process's handles lie low.
std::vector<std::uintptr_t> openHandles() {
  std::vector<std::uintptr_t> handles;
  for (std::uintptr_t v = 4; v < 0x10000; v += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) handles.push_back(v);
  }
  return handles;
}

// However a run ends, it leaves no handle open behind it: the pipes, the null
// device, the copies of the standard handles, the child's process and thread.
TEST(ProcessWindows, LeavesNoHandleBehind) {
  testutil::TempDir dir;
  const std::string notAProgram = joinPath(dir.path(), "plain.exe");
  ASSERT_TRUE(platform::writeFile(notAProgram, "not a program\r\n", 0600));
  const auto withLimits = [](std::vector<std::string> args, std::size_t maxOutput, int timeoutSeconds) {
    auto child = probe(std::move(args));
    child.input = platform::ProcessSpec::Input::bytes;
    child.inputBytes.assign(1 << 20, 'z');
    child.maxOutput = maxOutput;
    child.timeout = std::chrono::seconds(timeoutSeconds);
    return child;
  };
  auto inherited = probe({"exit", "0"});
  inherited.input = platform::ProcessSpec::Input::inherit;
  inherited.captureOutput = false;
  const struct {
    const char* name;
    platform::ProcessSpec child;
    std::string want;  // empty: succeeds
  } cases[] = {
      {"success", withLimits({"cat"}, 0, 30), ""},
      {"standard handles inherited", inherited, ""},
      {"exit status", withLimits({"exit", "5"}, 0, 0), "exit status 5"},
      {"not a program", probe({"args"}, notAProgram),
       "fork/exec " + notAProgram + ": " + platform::systemErrorText(ERROR_BAD_EXE_FORMAT)},
      {"output over the cap", withLimits({"cat"}, 1000, 0), "output larger than 1000 bytes"},
      {"past the time limit", withLimits({"sleep", "60"}, 0, 1), "no answer within 1 seconds, killed"},
  };
  // Wine's runtime makes an event now and then, once, where threads first
  // meet; a handle lost by each run grows with the runs instead.
  constexpr std::size_t kRuns = 4;
  ASSERT_TRUE(platform::runProcess(withLimits({"cat"}, 0, 30)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uintptr_t> before = openHandles();
    for (std::size_t i = 0; i < kRuns; ++i) {
      auto r = platform::runProcess(c.child);
      EXPECT_EQ(r ? "" : r.error().text(), c.want);
    }
    const std::vector<std::uintptr_t> after = openHandles();
    EXPECT_LT(after.size(), before.size() + kRuns)
        << ::testing::PrintToString(after) << " after " << ::testing::PrintToString(before);
  }
}

}  // namespace
