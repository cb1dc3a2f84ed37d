#pragma once
// Reading JSON request bodies: an object whose members are read by key, and
// lists of objects whose members are strings. Every failure names the member
// and is answered as a bad request.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "util/error.h"

namespace devserver {

// A JSON request body. Absent and null members count as missing; a member of
// another type is an error.
class Body {
 public:
  static util::Result<Body> parse(std::string_view text);

  std::optional<simdjson::dom::element> member(std::string_view key) const;
  util::Result<std::optional<std::string>> optString(std::string_view key) const;
  // A member that must be present, as a string.
  util::Result<std::string> string(std::string_view key) const;

 private:
  // Held by pointer: obj_ points into the parser's memory, which thus stays
  // where it is when a Body moves.
  std::unique_ptr<simdjson::dom::parser> parser_;
  simdjson::dom::object obj_;
};

// The string member `key` of `o` into `out`; absent or null is an error when
// `required`, else leaves `out` as it is.
util::Status need(const simdjson::dom::object& o, std::string_view key, std::string& out, bool required = true);

// The list of objects `key` (absent or null: none), each read into a T by
// `fill`, whose errors are prefixed with "key[i]".
template <class T, class Fill>
util::Status readList(const Body& body, std::string_view key, std::vector<T>& out, Fill fill) {
  auto v = body.member(key);
  if (!v) return {};
  simdjson::dom::array arr;
  if (v->get_array().get(arr) != simdjson::SUCCESS) return util::fail(fmt::format("{} must be a list or null", key));
  std::size_t i = 0;
  for (const simdjson::dom::element e : arr) {
    simdjson::dom::object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) return util::fail(fmt::format("{}[{}] must be an object", key, i));
    T item;
    if (auto st = fill(o, item); !st) return util::failWrap(fmt::format("{}[{}]", key, i), st.error());
    out.push_back(std::move(item));
    ++i;
  }
  return {};
}

}  // namespace devserver
