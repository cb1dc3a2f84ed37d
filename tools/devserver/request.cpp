/*
 * Turns a request body into string members that handlers can use. Body::parse builds the JSON
 * document and keeps its top-level object; optString and string then look members up through
 * member, where absent and null come out alike, and add the type check and the presence check.
 * need does the same for one object inside a list.
 */
#include "request.h"

namespace devserver {

util::Result<Body> Body::parse(std::string_view text) {
  Body b;
  // The parser owns the memory obj_ refers to, so it goes into the Body before parsing; a local
  // parser would leave obj_ dangling on return.
  b.parser_ = std::make_unique<simdjson::dom::parser>();
  simdjson::dom::element doc;
  if (auto err = b.parser_->parse(text.data(), text.size()).get(doc); err != simdjson::SUCCESS) {
    return util::fail(fmt::format("request body is not JSON: {}", simdjson::error_message(err)));
  }
  if (doc.get_object().get(b.obj_) != simdjson::SUCCESS) return util::fail("request body must be a JSON object");
  return b;
}

std::optional<simdjson::dom::element> Body::member(std::string_view key) const {
  simdjson::dom::element v;
  if (obj_.at_key(key).get(v) != simdjson::SUCCESS || v.is_null()) return std::nullopt;
  return v;
}

util::Result<std::optional<std::string>> Body::optString(std::string_view key) const {
  auto v = member(key);
  if (!v) return std::optional<std::string>();
  std::string_view s;
  if (v->get_string().get(s) != simdjson::SUCCESS) return util::fail(fmt::format("{} must be a string", key));
  return std::optional<std::string>(std::string(s));
}

util::Result<std::string> Body::string(std::string_view key) const {
  VELLUM_TRY_ASSIGN(std::optional<std::string> v, optString(key));
  if (!v) return util::fail(fmt::format("{} is required", key));
  return std::move(*v);
}

util::Status need(const simdjson::dom::object& o, std::string_view key, std::string& out, bool required) {
  simdjson::dom::element v;
  if (o.at_key(key).get(v) != simdjson::SUCCESS || v.is_null()) {
    if (required) return util::fail(fmt::format("{} is required", key));
    return {};
  }
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return util::fail(fmt::format("{} must be a string", key));
  // Copied, because s only views the parser's memory.
  out.assign(s);
  return {};
}

}  // namespace devserver
