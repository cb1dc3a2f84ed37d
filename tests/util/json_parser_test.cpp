// The process's JSON parser is lent to one reader at a time: a reader that
// finds it lent gets its own, so that no document is overwritten while it is
// still being read.

#include "util/json_parser.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::string textAt(simdjson::dom::element root, const char* key) {
  std::string_view v;
  if (root[key].get_string().get(v) != simdjson::SUCCESS) return "?";
  return std::string(v);
}

TEST(JSONParser, ALentParserIsNotReusedUntilReturned) {
  util::JSONParser outer;
  simdjson::dom::element first;
  ASSERT_EQ(outer.get().parse(std::string_view(R"({"name":"first"})")).get(first), simdjson::SUCCESS);
  {
    // Further down the same thread, while the outer document is still read.
    util::JSONParser inner;
    EXPECT_NE(&inner.get(), &outer.get());
    simdjson::dom::element second;
    ASSERT_EQ(inner.get().parse(std::string_view(R"({"name":"second"})")).get(second), simdjson::SUCCESS);
    EXPECT_EQ(textAt(second, "name"), "second");
    // Moving a lent parser keeps it lent.
    util::JSONParser moved(std::move(inner));
    util::JSONParser third;
    EXPECT_NE(&third.get(), &moved.get());
  }
  EXPECT_EQ(textAt(first, "name"), "first");
}

TEST(JSONParser, ReturnedParserIsLentAgain) {
  simdjson::dom::parser* shared = nullptr;
  {
    util::JSONParser p;
    shared = &p.get();
  }
  util::JSONParser again;
  EXPECT_EQ(&again.get(), shared);
}

TEST(JSONParser, ThreadsEachReadTheirOwnDocument) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      const std::string name = "thread-" + std::to_string(t);
      const std::string text = R"({"name":")" + name + R"("})";
      for (int i = 0; i < 500; ++i) {
        util::JSONParser p;
        simdjson::dom::element root;
        if (p.get().parse(text).get(root) != simdjson::SUCCESS || textAt(root, "name") != name) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

}  // namespace
