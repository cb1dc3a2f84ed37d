// vellum-authorized-keys.exe from the Windows cross build under Wine, beside
// the Linux program, against the local directory service on 127.0.0.1: for
// the same handle, the same configuration (in Windows paths, with CR LF line
// ends) prints the same key lines, keeps the same cache file, and falls back
// on it alike when the service is down.
//
// Wine gives every file the account of its Unix owner, never SYSTEM or
// Administrators, so the program itself refuses any configuration there
// (which is checked here too); the whole flow runs through
// authorized-keys-as-system.exe, the same program but for taking this
// account for SYSTEM in the owners and access lists that Wine reports
// (tests/authkeys/as_system_windows.cpp). The program trusts only files that
// root alone can change on Linux, so the tests run as root, under /run.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "authkeys/cache.h"
#include "e2e/crafted_keyset.h"
#include "e2e/harness.h"
#include "e2e/wine_support.h"
#include "platform/file_status.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;
using namespace e2e::crafted;

const std::string kWine = VELLUM_SOURCE_DIR "/scripts/wine.sh";
const std::string kLinux = std::string(VELLUM_BINARY_DIR) + "/vellum-authorized-keys";
const std::string kExe = VELLUM_WINDOWS_BUILD "/vellum-authorized-keys.exe";
const std::string kAsSystem = VELLUM_WINDOWS_BUILD "/tests/authkeys/authorized-keys-as-system.exe";
const std::string kPrefix = "vellum-authorized-keys: ";

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The times in "verified 2026-03-07 09:05 UTC": two runs a moment apart may
// straddle a minute.
std::string withoutTimes(const std::string& s) {
  static const std::regex minute("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC");
  return std::regex_replace(s, minute, "<time>");
}

class AuthorizedKeysOnWindows : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kExe) || !fs::exists(kAsSystem)) GTEST_SKIP() << kExe << " is not built";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the Linux program trusts only files that root alone can change";
    std::string pattern = "/run/vellum-akc-win-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    ::chmod(root.c_str(), 0755);
    if (auto safe = platform::checkOnlyWritableBy(root, 0); !safe) {
      GTEST_SKIP() << "no directory that only root can change: " << safe.error().text();
    }
    fs::create_directories(root + "/etc");
    ::chmod((root + "/etc").c_str(), 0755);
    // Run as root, the Linux program never makes its cache; the Windows one
    // makes its own.
    fs::create_directories(root + "/linux-cache");
    ::chmod((root + "/linux-cache").c_str(), 0700);

    id = std::make_unique<KeyPair>(makeKey(keys, "id"));
    laptop = std::make_unique<KeyPair>(makeKey(keys, "laptop"));
    phone = std::make_unique<KeyPair>(makeKey(keys, "phone"));
    writeFile(root + "/etc/pinned", "alice " + id->publicLine + "\n", 0644);
    keyset::Keyset ks = draft("alice", 1, *id);
    ks.Keys = {sshEntry(*laptop, "laptop"), sshEntry(*phone, "phone", nowSeconds().add(std::chrono::hours(48)))};
    publish(srv, ks, *id);
    configure("");
  }
  void TearDown() override {
    if (root.empty()) return;
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string linuxConfig() const { return root + "/etc/authorized-keys.conf"; }
  std::string windowsConfig() const { return root + "/etc/windows.conf"; }

  // The same lines for both programs, each with its own paths and cache;
  // max-age 0 asks the service at every run.
  void configure(const std::string& rest) const {
    const std::string lines = "max-age 0\nuser deploy alice\nfrom deploy 10.0.0.0/8\noptions deploy restrict\n" + rest;
    writeFile(linuxConfig(),
              fmt::format("server {}\npinned {}\ncache {}\n{}", srv.url(), root + "/etc/pinned", root + "/linux-cache",
                          lines),
              0644);
    writeFile(windowsConfig(),
              crlf(fmt::format("server {}\npinned {}\ncache {}\n{}", srv.url(), winPath(root + "/etc/pinned"),
                               winPath(root + "/windows-cache"), lines)),
              0644);
  }

  RunResult onLinux(const std::string& user) const { return run(kLinux, {"--config", linuxConfig(), user}); }
  RunResult onWindows(const std::string& user, const std::string& program = kAsSystem) const {
    RunOptions options;
    options.env.emplace_back("VELLUM_WINDOWS_CACHE", windowsCache());
    return run(kWine, {program, "--config", winPath(windowsConfig()), user}, options);
  }

  std::string cacheFile(const std::string& dir) const {
    return authkeys::Cache(root + "/" + dir, srv.url()).KeysetPath("alice");
  }

  DevServer srv{std::vector<std::string>{"--test-hooks"}};
  TempDir keys{"vellum-akc-win-keys"};
  std::string root;
  std::unique_ptr<KeyPair> id, laptop, phone;
};

TEST_F(AuthorizedKeysOnWindows, PrintsWhatTheLinuxProgramPrints) {
  const RunResult l = onLinux("deploy");
  const RunResult w = onWindows("deploy");
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.err, l.err);
  ASSERT_NE(l.out, "");
  EXPECT_EQ(w.out, l.out);
  EXPECT_NE(l.out.find("from=\"10.0.0.0/8\",restrict,expiry-time=\""), std::string::npos) << l.out;

  // The Windows program made its cache and keeps the same entry, under the
  // same name, with the trust memory beside it.
  ASSERT_TRUE(fs::exists(cacheFile("windows-cache"))) << cacheFile("windows-cache");
  EXPECT_EQ(readFile(cacheFile("windows-cache")), readFile(cacheFile("linux-cache")));
  EXPECT_TRUE(fs::is_directory(root + "/windows-cache/trust"));

  // Asked again, each verifies the served keyset against what it kept.
  const RunResult again = onWindows("deploy");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, l.out);
  EXPECT_EQ(again.err, "");

  // An account without a mapping gets nothing, and that is no error.
  const RunResult nobody = onWindows("root");
  EXPECT_EQ(nobody.status, 0) << nobody.err;
  EXPECT_EQ(nobody.out, "");
  EXPECT_EQ(nobody.err, "");
}

TEST_F(AuthorizedKeysOnWindows, FallsBackOnItsCacheAsTheLinuxProgramDoes) {
  ASSERT_EQ(onLinux("deploy").status, 0);
  ASSERT_EQ(onWindows("deploy").status, 0);
  const std::string url = srv.url();
  srv.stop();
  const RunResult l = onLinux("deploy");
  const RunResult w = onWindows("deploy");
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(w.status, 0) << w.err;
  ASSERT_NE(l.out, "");
  EXPECT_EQ(w.out, l.out);
  EXPECT_NE(l.err.find(kPrefix + "warning: @alice: using the cached keyset verified "), std::string::npos) << l.err;
  // The transport's own words for a refused connection differ between the
  // two builds of libcurl; the program's lines around them do not.
  const std::regex transport("unavailable: [^\n]*\n");
  EXPECT_EQ(std::regex_replace(withoutTimes(w.err), transport, "unavailable: …\n"),
            std::regex_replace(withoutTimes(l.err), transport, "unavailable: …\n"));
}

TEST_F(AuthorizedKeysOnWindows, RefusesFilesThatOthersMayChange) {
  const std::string conf = winPath(windowsConfig());
  const std::string only = "; it must be writable only by SYSTEM, Administrators and TrustedInstaller";
  const struct {
    const char* name;
    std::string path;  // made writable by everyone
    std::string err;
  } cases[] = {
      {"the configuration", windowsConfig(),
       "refusing to run: configuration " + conf + ": " + conf + " is writable by Everyone" + only},
      {"its folder", root + "/etc",
       "refusing to run: configuration " + conf + ": " + winPath(root + "/etc") + " is writable by Everyone" + only},
      {"the pinned keys file", root + "/etc/pinned",
       "refusing to run: pinned keys file " + winPath(root + "/etc/pinned") + ": " + winPath(root + "/etc/pinned") +
           " is writable by Everyone" + only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    ::chmod(c.path.c_str(), (st.st_mode & 07777) | 0002);
    const RunResult w = onWindows("deploy");
    ::chmod(c.path.c_str(), st.st_mode & 07777);
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.err, kPrefix + "error: " + c.err + "\n");
  }

  // The program itself, which takes no account for SYSTEM, refuses every
  // file that Wine shows it, starting with the drive's root.
  const RunResult real = onWindows("deploy", kExe);
  EXPECT_EQ(real.status, 1);
  EXPECT_EQ(real.out, "");
  const std::regex ownedByThisAccount(
      "vellum-authorized-keys: error: refusing to run: configuration Z:\\\\run\\\\[^ ]+\\\\windows\\.conf: Z:\\\\ is "
      "owned by [^\n]+, not by SYSTEM, Administrators or TrustedInstaller\n");
  EXPECT_TRUE(std::regex_match(real.err, ownedByThisAccount)) << real.err;
  EXPECT_FALSE(fs::exists(root + "/windows-cache"));
}

}  // namespace
