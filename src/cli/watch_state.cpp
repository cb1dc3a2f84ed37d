#include "cli/watch_state.h"

#include <simdjson.h>

#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/text.h"
#include "verify/verify.h"

namespace cli {

watchState decodeWatchState(std::string_view text) {
  watchState state;
  util::JSONParser parser;
  auto root = util::parseJSON(parser, text);
  if (!root) return state;
  simdjson::dom::object object;
  if (root->get_object().get(object) != simdjson::SUCCESS) return state;
  for (auto field : object) {
    if (field.key == "sequence") {
      std::uint64_t seq = 0;
      if (field.value.get_uint64().get(seq) == simdjson::SUCCESS) state.Sequence = seq;
    } else if (field.key == "hash") {
      std::string_view hash;
      if (field.value.get_string().get(hash) == simdjson::SUCCESS) state.Hash = std::string(hash);
    }
  }
  return state;
}

std::string encodeWatchState(const watchState& state) {
  return "{\"sequence\":" + std::to_string(state.Sequence) + ",\"hash\":" + util::jsonString(state.Hash) + "}";
}

std::string hashPrefix(std::string_view hash) { return verify::HashPrefix(hash); }

}  // namespace cli
