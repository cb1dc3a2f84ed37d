// The gate to standard error: what a QuietStderr hides, and the program's own
// text kept meanwhile and written in order.

#include "platform/stderr_gate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace {

// The library prints through the C runtime's stderr: while a QuietStderr
// lives that goes nowhere, and afterwards standard error is whole again.
TEST(StderrGate, HidesStandardErrorWhileItLives) {
  testing::internal::CaptureStderr();
  std::fputs("before|", stderr);
  {
    const platform::QuietStderr quiet;
    std::fputs("hidden", stderr);
    std::fprintf(stderr, "%s", "also hidden");
    std::fflush(stderr);
  }
  std::fputs("after", stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "before|after");
}

// Keys are read on another thread while the program goes on: its own text
// is kept while any QuietStderr lives and written in order after the last
// one, and what the library prints meanwhile still goes nowhere.
TEST(StderrGate, KeepsTheProgramsTextUntilTheLastEnds) {
  testing::internal::CaptureStderr();
  platform::writeStderr("one|");
  {
    const platform::QuietStderr outer;
    std::thread reader([] {
      const platform::QuietStderr inner;
      std::fputs("hidden", stderr);
      platform::writeStderr("two|");
    });
    reader.join();
    std::fputs("also hidden", stderr);
    platform::writeStderr("three|");
  }
  platform::writeStderr("four");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "one|two|three|four");
}

}  // namespace
