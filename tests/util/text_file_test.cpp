// Hand-written files as editors save them: a UTF-8 byte-order mark at the
// start is dropped, UTF-16 is refused with the file's name.

#include "util/text_file.h"

#include <gtest/gtest.h>

#include <string>

#include "util/text.h"

namespace {

using namespace std::string_literals;

TEST(HandWrittenText, Table) {
  // Joined with + where the text after it starts with b, because a hex escape takes in each hex
  // digit that follows: "\xBFb" would be one oversized escape. The case that puts FF before "abc"
  // is split for the same reason.
  const std::string mark = "\xEF\xBB\xBF";
  // The name given to handWrittenText opens the message, so the caller chooses how the file is
  // described.
  const std::string refused = "config /c/config.json is UTF-16; save it as UTF-8";
  const struct {
    const char* name;
    std::string bytes;
    std::string want;   // the text, when it is accepted
    // Empty means accepted. The text cannot decide this, since a file holding only the UTF-8 mark
    // is accepted with an empty text.
    std::string error;  // else the whole error
  } cases[] = {
      {"plain", "alice ssh-ed25519 AAAA\n", "alice ssh-ed25519 AAAA\n", ""},
      {"empty", "", "", ""},
      {"UTF-8 mark", "\xEF\xBB\xBF{\"server\": \"x\"}\r\n", "{\"server\": \"x\"}\r\n", ""},
      {"UTF-8 mark alone", "\xEF\xBB\xBF", "", ""},
      {"only the first of two marks goes", "\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx", ""},
      {"mark in the middle stays", "a\n" + mark + "b\n", "a\n" + mark + "b\n", ""},
      {"mark after a blank stays", " \xEF\xBB\xBFx", " \xEF\xBB\xBFx", ""},
      {"part of a mark stays", "\xEF\xBBx", "\xEF\xBBx", ""},
      {"Latin-1 and UTF-8 text", "caf\xE9 caf\xC3\xA9", "caf\xE9 caf\xC3\xA9", ""},
      {"a NUL further in is not UTF-16", "{\"a\": 1}\0\0"s, "{\"a\": 1}\0\0"s, ""},
      {"UTF-16LE with its mark", "\xFF\xFE{\0\n\0}\0"s, "", refused},
      {"UTF-16BE with its mark", "\xFE\xFF\0{\0\n\0}"s, "", refused},
      {"UTF-16LE mark alone", "\xFF\xFE", "", refused},
      {"UTF-16LE without a mark", "{\0\"\0s\0e\0r\0v\0e\0r\0\"\0"s, "", refused},
      {"UTF-16BE without a mark", "\0#\0 \0p\0i\0n\0s"s, "", refused},
      {"one UTF-16LE character", "a\0"s, "", refused},
      {"a mark's first byte alone", "\xFF"s + "abc", "\xFF"s + "abc", ""},
      {"NULs that are no UTF-16", "\0\0\0\0"s, "\0\0\0\0"s, ""},
      {"ASCII then a NUL pair broken", "a\0bc"s, "a\0bc"s, ""},
  };
  for (const auto& c : cases) {
    auto got = util::handWrittenText(c.bytes, "config /c/config.json");
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      // The bytes are also printed in hex, because a mark left in or dropped by mistake does not
      // show in printed text.
      EXPECT_EQ(std::string(*got), c.want) << c.name << ": " << util::hexLower(std::string(*got));
    } else {
      EXPECT_EQ(got ? "accepted" : got.error().text(), c.error) << c.name;
    }
  }
}

}  // namespace
