// The configuration file as Windows editors save it: Notepad's UTF-8
// byte-order mark reads as the file without it; UTF-16 (PowerShell 5's ">")
// is refused, naming the file, and left as it is.

#include <gtest/gtest.h>

#include <string>

#include "cli/config.h"
#include "cli/config_fixture.h"
#include "util/utf16.h"

namespace {

using clitest::Config;
using testutil::Endian;
using testutil::utf16;

TEST_F(Config, EditorEncodings) {
  const std::string plain =
      "{\r\n  \"server\": \"https://keys.example\",\r\n  \"token\": \"t0k\",\r\n  \"handle\": \"alice\"\r\n}\r\n";
  const std::string mark(testutil::kUTF8Mark);
  const std::string refused = "config " + file() + " is UTF-16; save it as UTF-8";
  const std::string corrupt = "config " + file() + " is corrupt: ";
  const struct {
    const char* name;
    std::string bytes;
    std::string error;  // empty: reads as `plain` does
  } cases[] = {
      {"plain", plain, ""},
      {"UTF-8 mark", mark + plain, ""},
      // Elsewhere a mark is no JSON white space, as before.
      {"UTF-8 mark after a blank", " " + mark + plain,
       corrupt + "invalid JSON: missing or superfluous commas, braces, keys or values"},
      {"two UTF-8 marks", mark + mark + plain,
       corrupt + "invalid JSON: missing or superfluous commas, braces, keys or values"},
      {"UTF-16LE", utf16(plain, Endian::little), refused},
      {"UTF-16BE", utf16(plain, Endian::big), refused},
      {"UTF-16LE without a mark", utf16(plain, Endian::little, false), refused},
  };
  for (const auto& c : cases) {
    writeRaw(c.bytes);
    auto cfg = cli::loadConfig();
    if (!c.error.empty()) {
      EXPECT_EQ(cfg ? "loaded" : cfg.error().text(), c.error) << c.name;
      // The gates pass the same error on, and nothing rewrites the file.
      EXPECT_EQ(cli::requireAuth().error().text(), c.error) << c.name;
      EXPECT_EQ(readRaw(), c.bytes) << c.name;
      continue;
    }
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().text();
    EXPECT_EQ(cfg->Server, "https://keys.example") << c.name;
    EXPECT_EQ(cfg->Token, "t0k") << c.name;
    EXPECT_EQ(cfg->Handle, "alice") << c.name;
    EXPECT_TRUE(cli::requireAuth()) << c.name;
  }
}

}  // namespace
