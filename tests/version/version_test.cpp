/*
 * Checks how the version line is built up. Three table tests feed fixed inputs to versionFrom,
 * commitFrom and format, which choose a version, choose a short commit and join the two, so their
 * results do not depend on how the test was built. The last test calls the public functions on
 * this very binary and therefore asks what was configured before it expects a value.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>

namespace {

using version::detail::BuildInfo;
using version::detail::commitFrom;
using version::detail::format;
using version::detail::versionFrom;

// A commit is joined with "+" when the version has a hyphen, has no "+" yet and does not already
// contain the commit minus its "-dirty" ending. So "0.3.0-dev.1a2b3c4d" with "1a2b3c4d-dirty"
// stays unchanged.
TEST(Version, FormatTable) {
  struct Case {
    const char* version;
    const char* commit;
    const char* want;
  };
  const Case cases[] = {
      {"0.3.0-dev", "", "0.3.0-dev"},                               // no commit
      {"0.3.0-dev", "1a2b3c4d", "0.3.0-dev+1a2b3c4d"},              // pre-release gets the commit
      {"0.3.0-dev", "1a2b3c4d-dirty", "0.3.0-dev+1a2b3c4d-dirty"},  // "-dirty" appended whole
      {"1.2.0", "1a2b3c4d", "1.2.0"},                               // release: no hyphen
      {"1.2.0", "1a2b3c4d-dirty", "1.2.0"},
      {"0.3.0-dev+build7", "1a2b3c4d", "0.3.0-dev+build7"},      // already has "+"
      {"0.3.0-dev.1a2b3c4d", "1a2b3c4d", "0.3.0-dev.1a2b3c4d"},  // already has the commit
      {"0.3.0-dev.1a2b3c4d", "1a2b3c4d-dirty", "0.3.0-dev.1a2b3c4d"},
      {"0.3.0-1a2b3c4d-dirty", "1a2b3c4d-dirty", "0.3.0-1a2b3c4d-dirty"},
      {"0.3.0-dev", "-dirty", "0.3.0-dev"},  // bare commit empty: contained
      {"0.3.0-rc1", "dirty", "0.3.0-rc1+dirty"},
      {"", "1a2b3c4d", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c.version, c.commit), c.want) << c.version << " " << c.commit;
}

// Non-empty build text comes first, then the module version unless it is absent, empty or
// "(devel)", then the fallback. The leading "v" is dropped after that choice, which is why build
// text "v" ends up empty instead of reaching the fallback.
TEST(Version, VersionTable) {
  const BuildInfo devel{"(devel)", {}};
  const BuildInfo module{"v1.4.2", {}};
  struct Case {
    const char* buildText;
    std::optional<BuildInfo> info;
    const char* want;
  };
  const Case cases[] = {
      {"", std::nullopt, "0.3.0-dev"},
      {"", devel, "0.3.0-dev"},
      {"", BuildInfo{"", {}}, "0.3.0-dev"},
      {"", module, "1.4.2"},
      {"", BuildInfo{"2.0.0", {}}, "2.0.0"},
      {"", BuildInfo{"v", {}}, ""},      // only "v": becomes empty
      {"", BuildInfo{"vv1", {}}, "v1"},  // one "v" only
      {"v0.4.0", module, "0.4.0"},       // build text wins
      {"0.4.0-rc1", devel, "0.4.0-rc1"},
      {"v", devel, ""},
      {"V1.0", devel, "V1.0"},  // case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(versionFrom(c.buildText, c.info), c.want) << c.buildText;
}

// A revision is cut to eight characters before "-dirty" is added, and a shorter one such as "abc"
// is kept whole. A configured commit is returned as it stands, even when the build info says the
// tree was modified.
TEST(Version, CommitTable) {
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    const char* buildCommit;
    std::optional<BuildInfo> info;
    const char* want;
  };
  const Case cases[] = {
      {"deadbeef", std::nullopt, "deadbeef"},
      {"deadbeef", BuildInfo{"(devel)", {{"vcs.revision", rev}, {"vcs.modified", "true"}}}, "deadbeef"},
      {"", std::nullopt, ""},
      {"", BuildInfo{"(devel)", {}}, ""},
      {"", BuildInfo{"(devel)", {{"vcs.revision", rev}}}, "01234567"},
      {"", BuildInfo{"(devel)", {{"vcs.revision", rev}, {"vcs.modified", "false"}}}, "01234567"},
      {"", BuildInfo{"(devel)", {{"vcs.revision", rev}, {"vcs.modified", "true"}}}, "01234567-dirty"},
      {"", BuildInfo{"(devel)", {{"vcs.modified", "true"}, {"vcs.revision", "abc"}}}, "abc-dirty"},
      {"", BuildInfo{"(devel)", {{"vcs.modified", "TRUE"}, {"vcs.revision", "abc"}}}, "abc"},  // exactly "true"
      {"", BuildInfo{"(devel)", {{"vcs.modified", "true"}}}, ""},  // dirty without a revision
      // The last of each setting wins.
      {"", BuildInfo{"(devel)", {{"vcs.revision", "aaaaaaaaaa"}, {"vcs.revision", "bbbbbbbbbb"}}}, "bbbbbbbb"},
      {"", BuildInfo{"(devel)", {{"vcs.revision", "abc"}, {"vcs.modified", "true"}, {"vcs.modified", "false"}}}, "abc"},
      {"", BuildInfo{"(devel)", {{"vcs.time", "2026-01-01T00:00:00Z"}, {"vcs.revision", "abc"}}}, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(commitFrom(c.buildCommit, c.info), c.want) << c.buildCommit;
}

TEST(Version, ThisBuild) {
  // A build from a source tree: module version "(devel)", so the version is
  // the configured text or the fallback, and the commit comes from git.
  const auto info = version::detail::buildInfo();
  // ASSERT stops the test here, because the next line dereferences the optional.
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->moduleVersion, "(devel)");
  // With configured text the result varies from build to build, so the fixed expectation holds for
  // the fallback alone.
  if (version::detail::buildVersionText().empty()) {
    EXPECT_EQ(version::Version(), "0.3.0-dev");
  }
  if (version::detail::buildCommit().empty()) {
    // The outer group is optional because a build without a git revision reports an empty commit.
    EXPECT_TRUE(std::regex_match(version::Commit(), std::regex("([0-9a-f]{8}(-dirty)?)?"))) << version::Commit();
  }
  // Both sides come from the same getters, so this holds whatever was configured.
  EXPECT_EQ(version::String(), format(version::Version(), version::Commit()));
  EXPECT_EQ(version::Long(), "vellum " + version::String() + " (" + version::detail::target() + ", " +
                                 version::detail::compiler() + ")");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(version::detail::target(), "linux/amd64");
#endif
  EXPECT_TRUE(std::regex_match(version::detail::compiler(), std::regex("(gcc|clang) [0-9]+\\.[0-9]+\\.[0-9]+")))
      << version::detail::compiler();
}

}  // namespace
