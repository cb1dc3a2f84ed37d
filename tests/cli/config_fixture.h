#pragma once
// The configuration tests' fixture: every test gets its own configuration
// directory and home, through the variables userConfigDir and homeDir read.

#include <cstdlib>

#include <gtest/gtest.h>

#include <string>

#include "platform/env.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace clitest {

// Sets a variable of this process's environment; null removes it.
inline void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  // The C runtime passes this on to the process environment, which the
  // platform layer reads. An empty value would remove the variable.
  _putenv_s(name, value == nullptr ? "" : value);
#else
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
#endif
}

class Config : public testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    setEnv("AppData", (dir_ / "cfg").c_str());
    setEnv("USERPROFILE", dir_.path().c_str());
#else
    setEnv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str());
    setEnv("HOME", dir_.path().c_str());
#endif
    setEnv("SSH_AUTH_SOCK", nullptr);
  }
  std::string vellumDir() const { return platform::joinPath(dir_ / "cfg", "vellum"); }
  std::string file() const { return platform::joinPath(vellumDir(), "config.json"); }
  void writeRaw(const std::string& bytes) const {
    ASSERT_TRUE(platform::mkdirAll(vellumDir(), 0700));
    ASSERT_TRUE(platform::writeFile(file(), bytes, 0600));
  }
  std::string readRaw() const { return platform::readFile(file()).value_or("<missing>"); }

  testutil::TempDir dir_;
};

}  // namespace clitest
