#pragma once
// Reading the program's own JSON files (the configuration, the watch state,
// the trust store, the helper's cache, the devserver's state) on the
// process's one parser (util::JSONParser): the document parsed, an object
// required, members read by name and type. Each failure is worded as the
// reader words it, since the words are the file's users' to read and tests
// hold them fixed.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json_parser.h"

namespace simdjson::dom {
class array;
class element;
class object;
enum class element_type;
}  // namespace simdjson::dom

namespace util {

// How a document that is not JSON is described.
enum class JSONSyntaxWords {
  // The parser's own message ("Empty: no JSON found"), for the reader to put
  // in context.
  parser,
  // Lower-case, with no final full stop; an empty document is "unexpected
  // end of JSON input", a broken structure "invalid JSON: missing or
  // superfluous commas, braces, keys or values".
  sentence,
};

// `text` parsed on `parser`; the root and everything under it stay valid
// until the parser parses again or is destroyed. Never throws: a document
// that cannot be parsed, for want of memory too, is an error.
Result<simdjson::dom::element> parseJSON(JSONParser& parser, std::string_view text,
                                         JSONSyntaxWords words = JSONSyntaxWords::parser);

// `value` as an object, or the error `failure`.
Result<simdjson::dom::object> jsonObject(const simdjson::dom::element& value, std::string_view failure);

// The name of a value's JSON type in messages: "object", "array", "string",
// "number" (integer or not) or "null", and `boolean` for true and false,
// since the messages that callers keep fixed name it "bool" or "boolean".
std::string_view jsonTypeName(simdjson::dom::element_type type, std::string_view boolean);

// How a member that is missing or of another type is described.
enum class MemberWords {
  isNot,  // "\"sequence\" is not a whole number"
  bad,    // "bad sequence"
};

// One object's members, read by name (the first of a repeated name); members
// not asked for are ignored. A member that is missing or not of the type
// asked for is an error worded as `words` says, after `where` (where the
// object stands, such as "users[\"ann\"]: ").
class JSONMembers final {
 public:
  JSONMembers(const simdjson::dom::object& object, MemberWords words, std::string where = "");
  // It reads `object` where it stands.
  JSONMembers(const simdjson::dom::object&& object, MemberWords words, std::string where = "") = delete;

  bool has(std::string_view name) const;
  Result<std::string> string(std::string_view name) const;            // "a string"
  Result<std::uint64_t> uint64(std::string_view name) const;          // "a whole number", 0 to 2^64-1
  Result<simdjson::dom::object> object(std::string_view name) const;  // "an object"
  Result<simdjson::dom::array> array(std::string_view name) const;    // "an array"

  // The error for member `name` not being `kind` ("an RFC 3339 time"), for
  // the types a reader makes of what it read.
  Error mistyped(std::string_view name, std::string_view kind) const;

 private:
  const simdjson::dom::object& object_;
  MemberWords words_;
  std::string where_;
};

}  // namespace util
