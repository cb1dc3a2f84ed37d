#pragma once
// SHA-256 as lower-case hex: the hashes the transparency log and the trust
// records compare, and the names of files derived from a URL or a handle.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace util {

// SHA-256 of `data` as 64 lower-case hex digits (as hexLower writes them).
std::string sha256Hex(std::string_view data);

// One hash object for many texts in a row: a log answer holds thousands of
// entries, and making a hash object per entry costs more than hashing one.
// Used by one thread at a time.
class Sha256Hex final {
 public:
  static constexpr std::size_t kDigits = 64;

  Sha256Hex();
  ~Sha256Hex();
  Sha256Hex(const Sha256Hex&) = delete;
  Sha256Hex& operator=(const Sha256Hex&) = delete;

  // Writes the kDigits hex digits of SHA-256(data) to `hex`, nothing else; the
  // object is ready for the next text.
  void hash(std::string_view data, char* hex);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace util
