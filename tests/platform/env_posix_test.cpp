/*
 * Checks which directory $XDG_CONFIG_HOME and $HOME lead to, which errors come back when they give
 * none, and how paths are joined with a slash. Each case first puts its values into the process's
 * environment through ScopedEnv and then calls the platform function, so the variables must be in
 * place before the call and stay so until the results are compared.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace {

using testutil::ScopedEnv;

TEST(Env, UserConfigDir) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;  // null: the error below
    // Compared only when want is null, and as the whole message, so a reworded error fails the
    // case.
    const char* error;
  };
  const Case cases[] = {
      {"/x/config", "/home/u", "/x/config", nullptr},
      {nullptr, "/home/u", "/home/u/.config", nullptr},
      {"", "/home/u", "/home/u/.config", nullptr},  // empty counts as unset
      {"relative/dir", "/home/u", nullptr, "path in $XDG_CONFIG_HOME is relative"},
      {nullptr, nullptr, nullptr, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {nullptr, "", nullptr, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = platform::userConfigDir();
    if (c.want != nullptr) {
      ASSERT_TRUE(dir) << dir.error().text();
      EXPECT_EQ(*dir, c.want);
    } else {
      ASSERT_FALSE(dir) << *dir;
      EXPECT_EQ(dir.error().text(), c.error);
    }
  }
}

TEST(Env, HomeAndVariables) {
  {
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(*platform::homeDir(), "/home/u");
  }
  {
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(platform::homeDir().error().text(), "$HOME is not defined");
  }
  // getEnv keeps a variable set to nothing apart from an unset one, though userConfigDir treats
  // the two alike.
  ScopedEnv set("VELLUM_TEST_VAR", "");
  EXPECT_EQ(platform::getEnv("VELLUM_TEST_VAR"), std::optional<std::string>(""));
  ScopedEnv unset("VELLUM_TEST_VAR", nullptr);
  EXPECT_EQ(platform::getEnv("VELLUM_TEST_VAR"), std::nullopt);
}

TEST(Env, JoinPath) {
  EXPECT_EQ(platform::pathSeparator(), '/');
  EXPECT_EQ(platform::joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(platform::joinPath("/a/", "b"), "/a/b");
  // An empty first part adds no separator, or the relative "b" would become "/b" at the root.
  EXPECT_EQ(platform::joinPath("", "b"), "b");
  EXPECT_EQ(platform::joinPath(platform::joinPath("/cfg", "vellum"), "config.json"), "/cfg/vellum/config.json");
}

}  // namespace
