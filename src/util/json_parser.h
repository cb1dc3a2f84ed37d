#pragma once
// One JSON parser for the process, lent to one reader at a time. A parser
// keeps its buffers at the size of the largest document it has read, so the
// next large document goes into memory that is already mapped (the keyset
// payload after the answer that carried it) rather than into fresh pages. A
// reader that finds it lent out, to another thread or to a document still
// being read further up its own thread, gets a parser of its own.

#include <memory>

namespace simdjson::dom {
class parser;
}

namespace util {

class JSONParser final {
 public:
  JSONParser();
  ~JSONParser();
  JSONParser(JSONParser&& other) noexcept;
  JSONParser& operator=(JSONParser&&) = delete;
  JSONParser(const JSONParser&) = delete;
  JSONParser& operator=(const JSONParser&) = delete;

  // simdjson's DOM parser; its documents live until the next parse.
  simdjson::dom::parser& get() { return *parser_; }

 private:
  simdjson::dom::parser* parser_ = nullptr;
  std::unique_ptr<simdjson::dom::parser> own_;
  bool lent_ = false;  // this one holds the shared parser
};

}  // namespace util
