// The usage text: its exact lines and columns.

#include <gtest/gtest.h>

#include <string>

#include "cli/dispatch.h"
#include "cli/usage_text.h"

namespace {

using clitest::kUsageLines;
using clitest::usageText;

TEST(Usage, ExactTextAndColumns) {
  ASSERT_EQ(kUsageLines.size(), 24u);
  EXPECT_EQ(cli::kUsage, usageText());
  EXPECT_EQ(cli::kUsage.back(), '\n');

  // Counting columns from 1: command names at 3, their arguments at 12 (one
  // blank after publish-gpg), descriptions at 34. Everything before column
  // 34 is ASCII, so byte offsets are columns minus one.
  struct Column {
    std::size_t line;
    const char* text;
    std::size_t column;
  };
  const Column columns[] = {
      {4, "login", 3},
      {4, "--server", 12},
      {4, "sign in", 34},
      {5, "init", 3},
      {5, "[--identity-key", 12},
      {6, "create/register", 34},
      {7, "publish", 3},
      {7, "PUBKEY.pub", 12},
      {8, "[--attestation FILE]", 12},
      {9, "add a key", 34},
      {10, "publish-gpg", 3},
      {10, "FINGERPRINT", 15},
      {11, "add a GPG key", 34},
      {12, "revoke", 3},
      {12, "LABEL|", 12},
      {13, "revoke an", 34},
      {14, "refresh", 3},
      {14, "re-sign", 34},
      {15, "ls", 3},
      {15, "[HANDLE]", 12},
      {15, "list keys", 34},
      {16, "verify", 3},
      {16, "HANDLE", 12},
      {17, "verify a keyset", 34},
      {18, "gpg", 3},
      {18, "HANDLE", 12},
      {19, "print verified", 34},
      {20, "sync", 3},
      {20, "HANDLE", 12},
      {20, "install", 34},
      {21, "watch", 3},
      {21, "HANDLE", 12},
      {22, "watch for", 34},
      {23, "version", 3},
      {23, "print version", 34},
  };
  for (const auto& c : columns) {
    EXPECT_EQ(kUsageLines[c.line].find(c.text) + 1, c.column) << kUsageLines[c.line];
  }
}

}  // namespace
