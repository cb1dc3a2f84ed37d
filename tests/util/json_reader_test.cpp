// The readers of the program's own JSON files: parse failures in either
// wording, objects required, members read by name and type, and the type
// names that messages use.

#include "util/json_reader.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

namespace {

// Both wordings are asked of one parser in turn, so a failed parse must leave it fit for the next.
// The default wording is the parser library's own; the sentence wording is asked for by the third
// argument.
TEST(ParseJSON, AFailureIsWordedAsTheReaderAsks) {
  const struct {
    const char* name;
    std::string text;
    std::string parser;
    std::string sentence;
  } cases[] = {
      {"empty", "", "Empty: no JSON found", "unexpected end of JSON input"},
      {"blanks", " \r\n\t", "Empty: no JSON found", "unexpected end of JSON input"},
      {"cut short", "{\"a\": 1,",
       "The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.",
       "invalid JSON: missing or superfluous commas, braces, keys or values"},
      {"two documents", "{} {}",
       "The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.",
       "invalid JSON: missing or superfluous commas, braces, keys or values"},
      {"a bad atom", "nul", "Problem while parsing an atom starting with the letter 'n'",
       "problem while parsing an atom starting with the letter 'n'"},
      {"not UTF-8", "\"\xff\"", "The input is not valid UTF-8", "the input is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::JSONParser parser;
    auto asIs = util::parseJSON(parser, c.text);
    ASSERT_FALSE(asIs.has_value());
    EXPECT_EQ(asIs.error().text(), c.parser);
    auto plain = util::parseJSON(parser, c.text, util::JSONSyntaxWords::sentence);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().text(), c.sentence);
  }
}

TEST(ParseJSON, ReadsTheTextWithoutItsPadding) {
  // A view into a larger buffer: the parser must stop at its end.
  const std::string buffer = R"({"a": "one"}{"b")";
  util::JSONParser parser;
  // The view covers the 12 bytes of the first object. Reading on into the unfinished second one
  // would turn this success into a parse failure.
  auto root = util::parseJSON(parser, std::string_view(buffer).substr(0, 12));
  ASSERT_TRUE(root) << root.error().text();
  // This value must be read before the next parse, because elements point into the parser's
  // document and that parse overwrites it.
  EXPECT_EQ(std::string_view((*root)["a"].get_string().value()), "one");
  // A second document on the same parser replaces the first.
  auto again = util::parseJSON(parser, "[1, 2]");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->get_array().value().size(), 2u);
}

TEST(JSONObject, RequiresAnObject) {
  util::JSONParser parser;
  auto root = util::parseJSON(parser, R"({"o": {"k": 1}, "a": [], "n": null})");
  ASSERT_TRUE(root);
  auto o = util::jsonObject((*root)["o"].value(), "not it");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->size(), 1u);
  // An empty array and a null are both refused, and the caller's message comes back word for word,
  // with nothing added about the type found.
  for (const char* key : {"a", "n"}) {
    auto other = util::jsonObject((*root)[key].value(), "users[\"x\"]: not an object");
    ASSERT_FALSE(other.has_value()) << key;
    EXPECT_EQ(other.error().text(), "users[\"x\"]: not an object");
  }
}

TEST(JSONTypeName, NamesEachTypeWithTheCallersWordForBooleans) {
  util::JSONParser parser;
  // The three numbers have three element types in simdjson: -1 is signed, 18446744073709551615
  // (the largest 64-bit unsigned value) is unsigned, and 1.5 is a double. All must be called
  // "number".
  auto root = util::parseJSON(parser, R"([{}, [], "s", -1, 18446744073709551615, 1.5, true, false, null])");
  ASSERT_TRUE(root);
  const char* want[] = {"object", "array", "string", "number", "number", "number", "bool", "bool", "null"};
  simdjson::dom::array values;
  ASSERT_EQ(root->get_array().get(values), simdjson::SUCCESS);
  std::size_t i = 0;
  for (const simdjson::dom::element v : values) {
    // The index moves on here, so a failure message prints the position counted from 1.
    const std::string_view w = want[i++];
    EXPECT_EQ(util::jsonTypeName(v.type(), "bool"), w) << i;
    EXPECT_EQ(util::jsonTypeName(v.type(), "boolean"), w == "bool" ? "boolean" : w) << i;
  }
  // Without this count, an array that yielded too few values would pass unnoticed.
  EXPECT_EQ(i, std::size(want));
}

enum class Kind { string, uint64, object, array };

// Drops the value and keeps only success or failure, so that one table can drive four readers with
// different result types. VELLUM_TRY returns the failure from this function; reaching the end
// means that the member was read.
util::Status read(const util::JSONMembers& m, Kind kind, std::string_view name) {
  switch (kind) {
    case Kind::string: VELLUM_TRY(m.string(name)); break;
    case Kind::uint64: VELLUM_TRY(m.uint64(name)); break;
    case Kind::object: VELLUM_TRY(m.object(name)); break;
    case Kind::array: VELLUM_TRY(m.array(name)); break;
  }
  return {};
}

TEST(JSONMembers, ReadsByNameAndTypeAndSaysWhatIsWrongInTheReadersWords) {
  util::JSONParser parser;
  auto root = util::parseJSON(
      parser, R"({"s": "text", "n": 18446744073709551615, "o": {"x": 1}, "a": [1, 2], "neg": -1, "frac": 1.5,
                  "null": null, "twice": "first", "twice": "second"})");
  ASSERT_TRUE(root);
  auto object = util::jsonObject(*root, "");
  ASSERT_TRUE(object);
  // Both readers look at the same object and differ only in wording and in the prefix, which this
  // one puts before each message.
  const util::JSONMembers isNot(*object, util::MemberWords::isNot, "users[\"ann\"]: ");
  const util::JSONMembers bad(*object, util::MemberWords::bad);

  EXPECT_EQ(*isNot.string("s"), "text");
  // Of two members with the same name, the first in the text is the one read.
  EXPECT_EQ(*isNot.string("twice"), "first");
  EXPECT_EQ(*isNot.uint64("n"), 18446744073709551615u);
  EXPECT_EQ(isNot.object("o")->size(), 1u);
  EXPECT_EQ(isNot.array("a")->size(), 2u);
  // Presence is independent of type: a null member is there, though reading it as a number fails
  // below.
  EXPECT_TRUE(isNot.has("null"));
  EXPECT_FALSE(isNot.has("missing"));

  const struct {
    const char* name;
    Kind kind;
    // The bare name serves twice, as the member to look up and as the end of the short message:
    // "neg" gives "bad neg".
    std::string member;
    std::string isNot;
  } cases[] = {
      {"a string missing", Kind::string, "missing", "\"missing\" is not a string"},
      {"a string a number", Kind::string, "n", "\"n\" is not a string"},
      {"a number negative", Kind::uint64, "neg", "\"neg\" is not a whole number"},
      {"a number a fraction", Kind::uint64, "frac", "\"frac\" is not a whole number"},
      {"a number null", Kind::uint64, "null", "\"null\" is not a whole number"},
      {"an object an array", Kind::object, "a", "\"a\" is not an object"},
      {"an array an object", Kind::array, "o", "\"o\" is not an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing member and one of the wrong type fail in the same words, so a reader of the
    // message cannot tell them apart.
    auto first = read(isNot, c.kind, c.member);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().text(), "users[\"ann\"]: " + c.isNot);
    auto second = read(bad, c.kind, c.member);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text(), "bad " + c.member);
  }
  // mistyped only builds the error and needs no such member: "since" is not in the document.
  EXPECT_EQ(isNot.mistyped("since", "an RFC 3339 time").text(), "users[\"ann\"]: \"since\" is not an RFC 3339 time");
  EXPECT_EQ(bad.mistyped("since", "an RFC 3339 time").text(), "bad since");
}

}  // namespace
