/*
 * Lends out one process-wide parser through an atomic flag; whoever finds the flag set allocates a
 * private parser instead.
 */
#include "util/json_parser.h"

#include <atomic>
#include <utility>

#include <simdjson.h>

namespace util {
namespace {

std::atomic<bool> sharedLent{false};

simdjson::dom::parser& sharedParser() {
  static simdjson::dom::parser parser;
  return parser;
}

}  // namespace

JSONParser::JSONParser() {
  bool expected = false;
  // Acquire pairs with the destructor's release, so this holder sees the buffers as the previous
  // one left them.
  if (sharedLent.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
    parser_ = &sharedParser();
    lent_ = true;
  } else {
    own_ = std::make_unique<simdjson::dom::parser>();
    parser_ = own_.get();
  }
}

JSONParser::~JSONParser() {
  // A moved-from object has lent_ false and releases nothing.
  if (lent_) sharedLent.store(false, std::memory_order_release);
}

JSONParser::JSONParser(JSONParser&& other) noexcept
    : parser_(std::exchange(other.parser_, nullptr)),
      own_(std::move(other.own_)),
      lent_(std::exchange(other.lent_, false)) {}

}  // namespace util
