// Which holders of a lock file exclude which: readers share the lock, a writer
// holds it alone. Two opens of one file in one process conflict exactly as two
// processes do (flock and LockFileEx lock per open file), so one process shows it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/lock.h"
#include "support/temp_dir.h"

namespace {

using platform::FileLock;
using platform::LockMode;
using namespace std::chrono_literals;

TEST(FileLock, ReadersShareAndAWriterHoldsItAlone) {
  struct Case {
    const char* name;
    LockMode held;
    LockMode wanted;
    bool granted;
  };
  const Case cases[] = {
      {"reader beside a reader", LockMode::shared, LockMode::shared, true},
      {"writer beside a reader", LockMode::shared, LockMode::exclusive, false},
      {"reader beside a writer", LockMode::exclusive, LockMode::shared, false},
      {"writer beside a writer", LockMode::exclusive, LockMode::exclusive, false},
  };
  testutil::TempDir tmp;
  const std::string path = platform::joinPath(tmp.path(), "state.lock");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = FileLock::acquire(path, 0ms, c.held);
    ASSERT_TRUE(first) << first.error().text();
    auto second = FileLock::acquire(path, 0ms, c.wanted);
    EXPECT_EQ(second.has_value(), c.granted);
    if (!c.granted) {
      ASSERT_FALSE(second);
      EXPECT_TRUE(platform::isLockHeld(second.error()));
      EXPECT_EQ(second.error().text(), "lock " + path + ": held by another process for 0 seconds");
    }
  }
}

TEST(FileLock, AWriterGetsTheLockOnceTheReadersLetGo) {
  testutil::TempDir tmp;
  const std::string path = platform::joinPath(tmp.path(), "state.lock");
  {
    auto a = FileLock::acquire(path, 0ms, LockMode::shared);
    auto b = FileLock::acquire(path, 0ms, LockMode::shared);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(FileLock::acquire(path, 0ms));
  }
  EXPECT_TRUE(FileLock::acquire(path, 0ms));
}

}  // namespace
