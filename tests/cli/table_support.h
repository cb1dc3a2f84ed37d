#pragma once
// Shared by the key table tests: times from RFC 3339 text and the table as
// printKeysetTable writes it.

#include <gtest/gtest.h>

#include <string>

#include "cli/commands.h"
#include "util/time.h"

namespace table_test {

inline util::Time at(const char* rfc3339) {
  auto t = util::parseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : util::Time{};
}

inline std::string table(const keyset::Keyset& ks) {
  testing::internal::CaptureStdout();
  cli::printKeysetTable(ks);
  return testing::internal::GetCapturedStdout();
}

}  // namespace table_test
