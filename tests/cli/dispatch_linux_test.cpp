// The program as a child process (fork and exec): usage text, version line,
// exit statuses and the messages of the shell, with its own temporary home and
// configuration.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "cli/usage_text.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "util/text.h"
#include "version/version.h"

namespace {

using clitest::usageText;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs build/vellum with `args`, standard input from /dev/null, and HOME and
// XDG_CONFIG_HOME inside `home`.
Outcome vellum(const std::vector<std::string>& args, const std::string& home) {
  const std::string binary = std::string(VELLUM_BINARY_DIR) + "/vellum";
  const std::string outPath = home + "/.stdout";
  const std::string errPath = home + "/.stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");
    std::vector<char*> argv;
    std::string name = "vellum";
    argv.push_back(name.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  Outcome r;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = platform::readFile(outPath).value_or("<no stdout>");
  r.err = platform::readFile(errPath).value_or("<no stderr>");
  return r;
}

// A regular expression matching `text` literally.
std::string literally(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The version line as the program must print it. Its commit is the one the
// build directory was last configured at, which may be newer than this test
// binary's when only the program was rebuilt since; so the commit is checked
// by its form, everything else exactly.
std::string versionLinePattern() {
  std::string shown = literally(version::String());
  if (version::detail::buildCommit().empty() && version::String() != version::Version()) {
    shown = literally(version::Version()) + R"(\+[0-9a-f]{8}(-dirty)?)";
  }
  return "vellum " + shown + literally(" (" + version::detail::target() + ", " + version::detail::compiler() + ")") +
         "\n";
}

TEST(Dispatch, ShellCases) {
  testutil::TempDir home;
  const std::string usage = usageText();
  const std::string versionLine = vellum({"version"}, home.path()).out;
  ASSERT_TRUE(std::regex_match(versionLine, std::regex(versionLinePattern()))) << versionLine;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{}, 2, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"help", "publish", "--bogus"}, 0, usage, ""},
      {{"version"}, 0, versionLine, ""},
      {{"--version"}, 0, versionLine, ""},
      {{"-V"}, 0, versionLine, ""},
      {{"help", "bogus"}, 0, usage, ""},
      {{"help", "help"}, 0, usage, ""},
      {{"version", "extra", "--flag"}, 0, versionLine, ""},
      {{"Login"}, 2, "", "unknown command \"Login\"\n\n" + usage},
      {{"publishgpg"}, 2, "", "unknown command \"publishgpg\"\n\n" + usage},
      {{"-version"}, 2, "", "unknown command \"-version\"\n\n" + usage},
      {{"--h"}, 2, "", "unknown command \"--h\"\n\n" + usage},
      {{""}, 2, "", "unknown command \"\"\n\n" + usage},
      {{"say \"hi\"\\"}, 2, "", "unknown command \"say \\\"hi\\\"\\\\\"\n\n" + usage},
      {{"a\nb\tc\x1b[2J"}, 2, "", "unknown command \"a\\nb\\tc\\x1b[2J\"\n\n" + usage},
      {{"bad\xff\xe2\x80\xae"}, 2, "", "unknown command \"bad\\xff\\u202e\"\n\n" + usage},
      {{"caf\xc3\xa9"}, 2, "", "unknown command \"caf\xc3\xa9\"\n\n" + usage},
  };
  for (const auto& c : cases) {
    const Outcome r = vellum(c.args, home.path());
    const std::string shown = c.args.empty() ? "(none)" : util::quote(c.args[0]);
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
}

// "help COMMAND" on standard output: the synopsis, what the command does,
// and the same flag summary as the command's own -h, with status 0.
TEST(Dispatch, HelpForOneCommand) {
  testutil::TempDir home;
  struct Case {
    std::string command;
    std::string head;  // up to the flag summary
  };
  const Case cases[] = {
      {"verify", "usage: vellum verify HANDLE [--pinned FILE]\n\nverify a keyset + trust panel\n"},
      {"publish",
       "usage: vellum publish PUBKEY.pub [--label L] [--expires DUR] [--key-file PRIV] [--attestation FILE] "
       "[--attestation-challenge FILE]\n\nadd a key (proof-of-possession + signed keyset)\n"},
      {"publish-gpg",
       "usage: vellum publish-gpg FINGERPRINT|KEY-ID|EMAIL [--label L] [--expires DUR] [--key-file FILE]\n\nadd a "
       "GPG key (gpg signs the proof-of-possession)\n"},
      {"login", "usage: vellum login --server URL\n\nsign in via device code\n"},
      {"refresh", "usage: vellum refresh\n\nre-sign the current keyset (extends validity)\n"},
      {"sync", "usage: vellum sync HANDLE [USER@]HOST\n\ninstall verified keys on a server\n"},
      {"ls", "usage: vellum ls [HANDLE]\n\nlist keys\n"},
      {"version", "usage: vellum version\n\nprint version\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Outcome r = vellum({"help", c.command}, home.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.rfind(c.head, 0), 0u) << r.out;
    std::string flags;
    if (c.command != "version") {
      const Outcome own = vellum({c.command, "-h"}, home.path());
      flags = own.err.substr(0, own.err.rfind("error: flag: help requested\n"));
      // A command without flags shows no empty summary.
      if (flags == "Usage of " + c.command + ":\n") flags.clear();
    }
    EXPECT_EQ(r.out.substr(c.head.size()), flags.empty() ? "" : "\n" + flags);
  }
  // Nothing was read or written for it.
  EXPECT_EQ(platform::lookUp(home / "config"), platform::Existence::missing);
}

TEST(Dispatch, VersionLineShape) {
  testutil::TempDir home;
  const Outcome r = vellum({"version"}, home.path());
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(versionLinePattern()))) << r.out;
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_NE(r.out.find(" (linux/amd64, "), std::string::npos) << r.out;
#endif
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
}

// A command's failure: one "error: " line on standard error, status 1; a flag
// error or a help request comes after the flag parser's own output.
TEST(Dispatch, CommandErrors) {
  testutil::TempDir home;
  const std::string noServer =
      "error: no server configured \xE2\x80\x94 run: vellum login --server https://your-key-server.example\n";

  Outcome help = vellum({"ls", "-h"}, home.path());
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err,
            "Usage of ls:\n  -json\n    \tprint one JSON document instead of the table (see the manual)\n"
            "  -server string\n    \tread from this directory service (no configuration or sign-in needed)\n"
            "  -verbose\n    \tprint each request to the service on standard error (never the token) (-v for short)\n"
            "error: flag: help requested\n");

  for (const char* spelling : {"-help", "--help"}) {
    Outcome r = vellum({"verify", "alice", spelling}, home.path());
    EXPECT_EQ(r.status, 1) << spelling;
    EXPECT_EQ(r.err.rfind("Usage of verify:\n  -accept-new-identity\n", 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 28), "error: flag: help requested\n") << r.err;
  }

  // An undefined flag takes the next argument as its value before it is
  // rejected; the diagnostic, the summary, then the error line.
  Outcome bogus = vellum({"verify", "--bogus", "alice"}, home.path());
  EXPECT_EQ(bogus.status, 1);
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.err.rfind("flag provided but not defined: -bogus\nUsage of verify:\n", 0), 0u) << bogus.err;
  EXPECT_EQ(bogus.err.substr(bogus.err.find("error: ")), "error: flag provided but not defined: -bogus\n");

  Outcome badValue = vellum({"watch", "alice", "--interval", "5 minutes"}, home.path());
  EXPECT_EQ(badValue.status, 1);
  EXPECT_EQ(badValue.err.substr(badValue.err.rfind("error: ")),
            "error: invalid value \"5 minutes\" for flag -interval: time: unknown unit \" minutes\" in duration "
            "\"5 minutes\"\n");

  Outcome anon = vellum({"verify", "alice"}, home.path());
  EXPECT_EQ(anon.status, 1);
  EXPECT_EQ(anon.out, "");
  EXPECT_EQ(anon.err, noServer);

  Outcome auth = vellum({"refresh"}, home.path());
  EXPECT_EQ(auth.status, 1);
  EXPECT_EQ(auth.err, "error: not logged in \xE2\x80\x94 run: vellum login --server https://your-key-server.example\n");

  // Reading never creates the configuration.
  EXPECT_EQ(platform::lookUp(home / "config"), platform::Existence::missing);

  ASSERT_TRUE(platform::mkdirAll(home / "config/vellum", 0700));
  ASSERT_TRUE(platform::writeFile(home / "config/vellum/config.json", "", 0600));
  Outcome corrupt = vellum({"verify", "alice"}, home.path());
  EXPECT_EQ(corrupt.status, 1);
  EXPECT_EQ(corrupt.err,
            "error: config " + (home / "config/vellum/config.json") + " is corrupt: unexpected end of JSON input\n");
}

}  // namespace
