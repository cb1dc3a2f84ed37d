#include "util/sha256.h"

#include <array>
#include <cstdint>

#include <botan/sha2_32.h>

namespace util {
namespace {

void hashInto(Botan::SHA_256& sha, std::string_view data, char* hex) {
  sha.update(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  std::array<std::uint8_t, 32> digest{};
  sha.final(digest.data());  // and resets it
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
}

}  // namespace

// The hash object itself rather than one looked up by name: the look-up
// costs more than hashing a log entry. (A thread-local object would spare
// the caller holding one, but its destructor crashes the Windows build at
// exit.)
struct Sha256Hex::State {
  Botan::SHA_256 sha;
};

Sha256Hex::Sha256Hex() : state_(std::make_unique<State>()) {}
Sha256Hex::~Sha256Hex() = default;

void Sha256Hex::hash(std::string_view data, char* hex) { hashInto(state_->sha, data, hex); }

std::string sha256Hex(std::string_view data) {
  Botan::SHA_256 sha;
  std::string hex(Sha256Hex::kDigits, '\0');
  hashInto(sha, data, hex.data());
  return hex;
}

}  // namespace util
