/*
 * Wraps simdjson's DOM so that its error codes become util::Result failures in the words a reader
 * chose. A reader parses with parseJSON, takes the root through jsonObject and reads members
 * through JSONMembers, whose failed reads get their text from mistyped(). Elements, objects and
 * arrays handed out are views into the parser's document; strings and numbers are copies.
 */
#include "util/json_reader.h"

#include <simdjson.h>

#include <utility>

#include <fmt/format.h>

namespace util {
namespace {

std::string sentence(simdjson::error_code code) {
  switch (code) {
    case simdjson::EMPTY: return "unexpected end of JSON input";
    case simdjson::TAPE_ERROR: return "invalid JSON: missing or superfluous commas, braces, keys or values";
    default: break;
  }
  std::string text = simdjson::error_message(code);
  // Only a leading ASCII capital is lowered and one final full stop dropped, so that the message
  // reads on after a prefix such as "not JSON: ".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

Result<simdjson::dom::element> parseJSON(JSONParser& parser, std::string_view text, JSONSyntaxWords words) {
  // The parser copies the text into padded memory of its own, kept for the
  // next document; an empty view may have no bytes to point at.
  const char* bytes = text.empty() ? "" : text.data();
  simdjson::dom::element root;
  // The `true` asks for that padded copy, so callers need not leave spare bytes after `text`.
  if (const auto err = parser.get().parse(bytes, text.size(), true).get(root); err != simdjson::SUCCESS) {
    return fail(words == JSONSyntaxWords::sentence ? sentence(err) : std::string(simdjson::error_message(err)));
  }
  return root;
}

Result<simdjson::dom::object> jsonObject(const simdjson::dom::element& value, std::string_view failure) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return fail(std::string(failure));
  return object;
}

std::string_view jsonTypeName(simdjson::dom::element_type type, std::string_view boolean) {
  using T = simdjson::dom::element_type;
  // simdjson tells integers from doubles, but messages call them all "number". There is no default
  // case; a value outside the enumeration falls through to "value".
  switch (type) {
    case T::ARRAY: return "array";
    case T::OBJECT: return "object";
    case T::STRING: return "string";
    case T::INT64:
    case T::UINT64:
    case T::DOUBLE: return "number";
    case T::BOOL: return boolean;
    case T::NULL_VALUE: return "null";
  }
  return "value";
}

// Keeps a reference to `object`, not a copy, so the caller's variable must outlive this reader.
JSONMembers::JSONMembers(const simdjson::dom::object& object, MemberWords words, std::string where)
    : object_(object), words_(words), where_(std::move(where)) {}

// Tests presence, not type: a member that is null counts as there, and reading it as a string then
// fails.
bool JSONMembers::has(std::string_view name) const { return object_.at_key(name).error() == simdjson::SUCCESS; }

Result<std::string> JSONMembers::string(std::string_view name) const {
  std::string_view v;
  // A failed lookup carries its error through get_string(), so a missing member and one of another
  // type end in the same message.
  if (object_.at_key(name).get_string().get(v) != simdjson::SUCCESS) return fail(mistyped(name, "a string"));
  return std::string(v);
}

Result<std::uint64_t> JSONMembers::uint64(std::string_view name) const {
  std::uint64_t v = 0;
  // 7 is accepted; -1 and 7.0 are not, the first being negative and the second a double.
  if (object_.at_key(name).get_uint64().get(v) != simdjson::SUCCESS) return fail(mistyped(name, "a whole number"));
  return v;
}

Result<simdjson::dom::object> JSONMembers::object(std::string_view name) const {
  simdjson::dom::object v;
  // The object returned is valid only as long as the parser's document.
  if (object_.at_key(name).get_object().get(v) != simdjson::SUCCESS) return fail(mistyped(name, "an object"));
  return v;
}

Result<simdjson::dom::array> JSONMembers::array(std::string_view name) const {
  simdjson::dom::array v;
  if (object_.at_key(name).get_array().get(v) != simdjson::SUCCESS) return fail(mistyped(name, "an array"));
  return v;
}

// For "sequence" in users["ann"], isNot gives: users["ann"]: "sequence" is not a whole number; bad
// gives: users["ann"]: bad sequence, and leaves `kind` out.
Error JSONMembers::mistyped(std::string_view name, std::string_view kind) const {
  if (words_ == MemberWords::bad) return Error(fmt::format("{}bad {}", where_, name));
  return Error(fmt::format("{}\"{}\" is not {}", where_, name, kind));
}

}  // namespace util
