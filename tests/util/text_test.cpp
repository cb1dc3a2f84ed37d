/*
 * Checks the text helpers against fixed byte strings: quoting, escaping for a terminal, trimming
 * and splitting, hex, unsigned parsing and UTF-8 coding. The two escaping tests walk a table of
 * inputs and wanted outputs and print the failing input as hex, since the raw bytes may be control
 * characters or invalid UTF-8. The tests share nothing but the row type, so they can run in any
 * order.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// std::string rather than const char*, so that a row can hold a NUL: built with length 8,
// "nul\0byte" keeps all its bytes, where a plain literal would end after "nul".
struct Case {
  std::string in;
  std::string want;
};

TEST(Quote, Table) {
  const Case cases[] = {
      {"", R"("")"},
      {"Login", R"("Login")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0byte", 8), R"("nul\x00byte")"},
      {"\x1b[31mred", R"("\x1b[31mred")"},
      {"\x7f", R"("\x7f")"},
      {"\x01\x1f", R"("\x01\x1f")"},
      // Invalid UTF-8: each bad byte on its own, lower-case hex.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated three-byte sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate half
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      // Non-printable code points.
      {"\xc2\x85", R"("\u0085")"},              // NEL (C1 control)
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space
      {"\xe2\x80\xae", R"("\u202e")"},          // right-to-left override
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      // Printable UTF-8 stays as it is.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\x94 \xe2\x86\x92 \xe2\x9c\x93", "\"\xe2\x80\x94 \xe2\x86\x92 \xe2\x9c\x93\""},
      {"\xf0\x9f\x94\x91", "\"\xf0\x9f\x94\x91\""},  // emoji
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself
      {"publishgpg", R"("publishgpg")"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::quote(c.in), c.want) << "input bytes: " << util::hexLower(c.in);
}

TEST(SanitizeForTerminal, EscapesWhatATerminalActsOnOnly) {
  // Some literals are split in two because a \x escape takes every hex digit after it: joined to
  // "evil", "\xae" would swallow the e.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"say \"hi\" \\o/", "say \"hi\" \\o/"},  // quotes and backslashes untouched
      {"\x1b]0;title\x07", "\\x1b]0;title\\a"},
      {"line\nbreak\r", "line\\nbreak\\r"},
      {"\xe2\x80\xae"
       "evil",
       "\\u202eevil"},
      {"bad\xff", "bad\\xff"},
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},  // C1 control sequence introducer
      {"Gr\xc3\xbc\xc3\x9f"
       "e \xf0\x9f\x94\x91",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xf0\x9f\x94\x91"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::sanitizeForTerminal(c.in), c.want) << util::hexLower(c.in);
}

TEST(Text, TrimSpaceAndFields) {
  EXPECT_EQ(util::trimSpace("  \t ssh-ed25519 AAAA c \r\n"), "ssh-ed25519 AAAA c");
  EXPECT_EQ(util::trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(util::trimSpace(" \n "), "");
  EXPECT_EQ(util::trimSpace("a\xff "), "a\xff");  // an invalid byte is not space
  // A run of blanks separates once and blanks at the ends give no empty field, so three fields
  // remain.
  const auto f = util::fields("  a  b\tc\n");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "a");
  EXPECT_EQ(f[1], "b");
  EXPECT_EQ(f[2], "c");
  EXPECT_TRUE(util::fields(" \t ").empty());
}

TEST(Text, HexAndUint) {
  EXPECT_EQ(util::hexLower(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(util::hexUpper(std::string("\x00\xab\xff", 3)), "00ABFF");
  std::uint64_t v = 7;
  EXPECT_TRUE(util::parseUint64("18446744073709551615", v));
  EXPECT_EQ(v, UINT64_MAX);
  // The fifth entry is UINT64_MAX plus one, which must fail rather than wrap to 0.
  for (const char* bad : {"", "-1", "+1", "1 ", "18446744073709551616", "0x10"}) {
    EXPECT_FALSE(util::parseUint64(bad, v)) << bad;
  }
}

TEST(Text, RunesRoundTrip) {
  // Covers each encoded length: one byte for A, then two, three and four, up to the last code
  // point.
  for (char32_t r : {U'A', U'\u00e9', U'\u2014', U'\U0001f511', U'\U0010ffff'}) {
    std::string s;
    util::appendUTF8(s, r);
    const util::Rune back = util::decodeRune(s, 0);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.value, r);
    EXPECT_EQ(back.size, s.size());
  }
  // The letter, the three-byte dash and the invalid byte count as one each.
  EXPECT_EQ(util::runeCount("a\xe2\x80\x94\xff"), 3u);
}

}  // namespace
