// The system configuration on Windows: its place in the ProgramData folder,
// and the Windows forms of an absolute path for the pinned file and the cache.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authkeys/config.h"
#include "util/text.h"

namespace {

using authkeys::ParseConfig;

const std::string kPath = "C:\\ProgramData\\vellum\\authorized-keys.conf";

TEST(WindowsConfig, LivesInTheProgramDataFolder) {
  EXPECT_EQ(authkeys::DefaultConfigPath(), kPath);
  EXPECT_EQ(authkeys::DefaultCacheDir(), "C:\\ProgramData\\vellum\\cache");
  auto got = ParseConfig("server https://keys.example.org\npinned C:\\ProgramData\\vellum\\pinned\n", kPath);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->CacheDir, "C:\\ProgramData\\vellum\\cache");
}

TEST(WindowsConfig, TakesAbsolutePathsInTheirWindowsForms) {
  const std::vector<std::string> absolute = {
      "C:\\ProgramData\\vellum\\pinned", "c:/ProgramData/vellum/pinned", "\\\\server\\share\\vellum\\pinned",
      "\\ProgramData\\vellum\\pinned",   "/etc/vellum/pinned",
  };
  for (const std::string& path : absolute) {
    SCOPED_TRACE(path);
    auto got = ParseConfig("server https://keys.example.org\npinned " + path + "\ncache " + path + "\n", kPath);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->PinnedPath, path);
    EXPECT_EQ(got->CacheDir, path);
  }
  // A drive without a separator names the drive's current directory.
  const std::vector<std::string> relative = {"C:pinned", "pinned", "vellum\\pinned", "C:"};
  for (const std::string& path : relative) {
    SCOPED_TRACE(path);
    auto got = ParseConfig("server https://keys.example.org\npinned " + path + "\n", kPath);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), kPath + " line 2: pinned: not an absolute path: " + util::quote(path));
  }
}

}  // namespace
