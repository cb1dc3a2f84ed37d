// The watch command's state file is read leniently: whatever it holds, the
// reader takes what it can use and never fails.

#include "cli/watch_state.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WatchState, TakesWhatItCanUseFromAnyText) {
  const std::string hash(64, 'a');
  const struct {
    const char* name;
    std::string text;
    cli::watchState want;
  } cases[] = {
      {"as written", "{\"sequence\":4,\"hash\":\"" + hash + "\"}", {4, hash}},
      {"blanks, other members",
       "{ \"note\": [1, {}],\n \"hash\": \"x\\u00e9\", \"sequence\": 18446744073709551615 }\n",
       {18446744073709551615u, "x\xC3\xA9"}},
      {"a repeated member: the last counts", R"({"sequence":1,"hash":"a","sequence":2,"hash":"b"})", {2, "b"}},
      {"a mistyped repeat keeps the good one", R"({"sequence":1,"hash":"a","sequence":"2","hash":3})", {1, "a"}},
      {"the sequence a text", R"({"sequence":"4","hash":"h"})", {0, "h"}},
      {"the sequence negative", R"({"sequence":-4,"hash":"h"})", {0, "h"}},
      {"the sequence a fraction", R"({"sequence":4.5,"hash":"h"})", {0, "h"}},
      {"the hash a number", R"({"sequence":4,"hash":7})", {4, ""}},
      {"not an object", "[\"" + hash + "\"]", {}},
      {"null", "null", {}},
      {"empty", "", {}},
      {"cut short", "{\"sequence\":4,\"hash\":\"", {}},
      {"not UTF-8", "{\"sequence\":4,\"hash\":\"\xff\"}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli::decodeWatchState(c.text), c.want);
  }
}

TEST(WatchState, WhatIsWrittenReadsBackTheSame) {
  const cli::watchState states[] = {{}, {7, std::string(64, 'f')}, {1, "a\"b\\c\n\xC3\xA9"}};
  for (const auto& s : states) {
    const std::string text = cli::encodeWatchState(s);
    EXPECT_EQ(cli::decodeWatchState(text), s) << text;
  }
  EXPECT_EQ(cli::encodeWatchState({4, "ab"}), R"({"sequence":4,"hash":"ab"})");
}

}  // namespace
