// The environment and the per-user directories on Windows.

#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/wide_windows.h"
#include "support/scoped_env.h"

namespace {

using testutil::ScopedEnv;

// The folder the system names for `id`, asked directly.
std::string knownFolder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  // KF_FLAG_DONT_VERIFY gives the path even when the folder does not exist, as in a bare test
  // profile.
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
  EXPECT_TRUE(SUCCEEDED(hr)) << hr;
  const std::string found = SUCCEEDED(hr) ? platform::narrow(path) : "";
  // The system allocates the string and the caller frees it, whether or not the call succeeded; a
  // null pointer is accepted. The text has been converted into found by now.
  CoTaskMemFree(path);
  // Two empty strings would compare equal, so an empty answer here must not pass as the expected
  // fallback.
  EXPECT_FALSE(found.empty());
  return found;
}

TEST(EnvWindows, GetEnv) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  // Values are UTF-8 here but UTF-16 in the system: the last character of the non-ASCII case takes
  // four bytes, and a surrogate pair there. The largest case is 32000 letters and one two-byte
  // character, so 32001 UTF-16 units, just under the system's limit of 32767.
  const Case cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},  // set, but to nothing
      {"plain", "value"},
      {"separators", "a=b;c;\"d\" e"},
      {"non-ASCII", "Zo\xc3\xab \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"longer than the first buffer", std::string(300, 'x')},
      {"near the largest value", std::string(32000, 'y') + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("VELLUM_TEST_VAR", c.value);
    EXPECT_EQ(platform::getEnv("VELLUM_TEST_VAR"), c.value);
    // Windows matches names whatever their case.
    EXPECT_EQ(platform::getEnv("Vellum_Test_Var"), c.value);
  }
}

// %AppData%, when set to something, names the directory as it is, so that a
// user or a test may point a run elsewhere; without it the system's roaming
// AppData folder does.
TEST(EnvWindows, UserConfigDirIsAppData) {
  // Asked before any case changes the environment, so that the expected fallback does not depend
  // on the values being tried.
  const std::string roaming = knownFolder(FOLDERID_RoamingAppData);
  struct Case {
    const char* name;
    const char* variable;  // the name it is set under
    std::optional<std::string> value;
    std::string want;
  };
  // Unlike $XDG_CONFIG_HOME on POSIX, a relative path is accepted, and its trailing backslash
  // stays. Only an empty or unset variable falls back to the system's folder.
  const Case cases[] = {
      {"set", "AppData", "C:\\Users\\u\\AppData\\Roaming", "C:\\Users\\u\\AppData\\Roaming"},
      {"as Windows spells it", "APPDATA", "C:\\Users\\u\\AppData\\Roaming", "C:\\Users\\u\\AppData\\Roaming"},
      {"non-ASCII", "AppData", "C:\\Users\\Zo\xc3\xab\\AppData\\Roaming", "C:\\Users\\Zo\xc3\xab\\AppData\\Roaming"},
      {"taken as it is", "AppData", "relative\\dir\\", "relative\\dir\\"},
      {"empty", "AppData", "", roaming},
      {"unset", "AppData", std::nullopt, roaming},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.variable, c.value);
    auto dir = platform::userConfigDir();
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, c.want);
  }
}

// An empty USERPROFILE counts as unset, and both give the system's profile folder rather than an
// error.
TEST(EnvWindows, HomeDirIsUserProfile) {
  const std::string profile = knownFolder(FOLDERID_Profile);
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  const Case cases[] = {
      {"C:\\Users\\u", "C:\\Users\\u"},
      {"D:\\Profiles\\\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", "D:\\Profiles\\\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"},
      {"", profile},
      {std::nullopt, profile},
  };
  for (const auto& c : cases) {
    // The label keeps the unset case apart from the empty one in a failure's trace.
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("USERPROFILE", c.value);
    auto home = platform::homeDir();
    ASSERT_TRUE(home) << home.error().text();
    EXPECT_EQ(*home, c.want);
  }
}

TEST(EnvWindows, JoinPath) {
  EXPECT_EQ(platform::pathSeparator(), '\\');
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  // A backslash goes in unless the first part is empty or already ends in a backslash, slash or
  // colon. So "C:/a/" keeps its own slash, and "C:" with "b" stays relative to the drive.
  const Case cases[] = {
      {"C:\\a", "b", "C:\\a\\b"},
      {"C:\\a\\", "b", "C:\\a\\b"},
      {"C:/a/", "b", "C:/a/b"},
      {"C:\\", "b", "C:\\b"},
      {"C:", "b", "C:b"},  // the drive's current directory takes no separator
      {"\\\\server\\share", "x", "\\\\server\\share\\x"},
      {"relative", "b", "relative\\b"},
      {"", "b", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
  EXPECT_EQ(platform::joinPath(platform::joinPath("C:\\cfg", "vellum"), "config.json"), "C:\\cfg\\vellum\\config.json");
}

}  // namespace
