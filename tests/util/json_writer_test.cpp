/*
 * Checks the quoted JSON text made from raw strings, including HTML characters, control characters
 * and invalid UTF-8.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

namespace {

TEST(JSONString, Escapes) {
  struct Case {
    // A std::string, not a char pointer, so that a row can hold a NUL byte.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::jsonString(c.in), c.want);
}

}  // namespace
