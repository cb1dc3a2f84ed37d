// writeFileAtomic reports its steps, in order, each at the moment it names:
// before the rename the target is untouched beside a temporary file, after it
// the target holds the new contents and nothing is left beside it. The crash
// tests (atomic_replace_linux_test.cpp) stop the process at these steps, so
// they are only as good as the steps' placement, checked here on every
// platform.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/atomic_replace_hook.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

using platform::AtomicReplaceStep;

std::filesystem::path fsPath(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

// What the directory looked like when a step was reported.
struct Seen {
  AtomicReplaceStep step;
  std::string path;
  std::string target;               // the target's contents, "<missing>" when there is none
  std::vector<std::string> others;  // the names beside it
  friend bool operator==(const Seen&, const Seen&) = default;
};

const char* stepName(AtomicReplaceStep step) {
  switch (step) {
    case AtomicReplaceStep::written: return "written";
    case AtomicReplaceStep::synced: return "synced";
    case AtomicReplaceStep::renamed: return "renamed";
  }
  return "?";
}

void PrintTo(const Seen& s, std::ostream* os) {
  *os << stepName(s.step) << " " << s.path << " holding " << testing::PrintToString(s.target) << " beside "
      << testing::PrintToString(s.others);
}

std::vector<std::string> namesBeside(const std::string& dir, const std::string& name) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fsPath(dir), ec)) {
    const std::u8string n = entry.path().filename().u8string();
    if (std::string s(n.begin(), n.end()); s != name) names.push_back(s);
  }
  return names;
}

// The temporary file's random part, so that the cases can name what they expect.
std::vector<std::string> withoutRandomPart(std::vector<std::string> names) {
  for (auto& n : names) {
    if (const auto at = n.find(".tmp-"); at != std::string::npos) n = n.substr(0, at + 5) + "*";
  }
  return names;
}

TEST(AtomicReplace, ReportsEachStepWithTheFileAsItIsThen) {
  const struct {
    const char* name;
    std::optional<std::string> before;  // none: no file yet
    bool dirExists;
    bool succeeds;
    std::vector<std::pair<AtomicReplaceStep, std::string>> steps;  // each step and the target then
  } cases[] = {
      {"replaces a file",
       "old contents\n",
       true,
       true,
       {{AtomicReplaceStep::written, "old contents\n"},
        {AtomicReplaceStep::synced, "old contents\n"},
        {AtomicReplaceStep::renamed, "the new, longer contents\n"}}},
      {"creates a file",
       std::nullopt,
       true,
       true,
       {{AtomicReplaceStep::written, "<missing>"},
        {AtomicReplaceStep::synced, "<missing>"},
        {AtomicReplaceStep::renamed, "the new, longer contents\n"}}},
      {"fails in a missing directory", std::nullopt, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    const std::string dir = c.dirExists ? tmp.path() : tmp / "missing";
    const std::string target = dir + "/state.json";
    if (c.before) {
      ASSERT_TRUE(platform::writeFile(target, *c.before, 0600));
    }

    std::vector<Seen> seen;
    {
      platform_test::StepHook hook([&](AtomicReplaceStep step, const std::string& path) {
        seen.push_back({step, path, platform::readFile(target).value_or("<missing>"),
                        withoutRandomPart(namesBeside(dir, "state.json"))});
      });
      const auto st = platform::writeFileAtomic(target, "the new, longer contents\n", 0600);
      EXPECT_EQ(st.has_value(), c.succeeds) << (st ? "" : st.error().text());
    }

    std::vector<Seen> want;
    for (const auto& [step, contents] : c.steps) {
      // One temporary file beside the target until the rename, none after it.
      std::vector<std::string> others;
      if (step != AtomicReplaceStep::renamed) others.push_back("state.json.tmp-*");
      want.push_back({step, target, contents, others});
    }
    EXPECT_EQ(seen, want);
    EXPECT_EQ(namesBeside(dir, "state.json"), std::vector<std::string>{});
  }
}

}  // namespace
