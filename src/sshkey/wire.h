#pragma once
// SSH wire encoding (RFC 4251): uint32 big-endian; string = uint32 length
// followed by that many bytes. Written by hand: the formats are small and exact.

#include <cstdint>
#include <string>
#include <string_view>

namespace sshkey {

void putUint32(std::string& out, std::uint32_t v);
void putString(std::string& out, std::string_view s);
// An SSH mpint from big-endian magnitude bytes (leading zeros removed, a zero
// byte added when the top bit is set).
void putMpint(std::string& out, std::string_view magnitude);

// Reads fields from a byte string; every read fails (returns false) instead of
// running past the end.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}
  bool readUint32(std::uint32_t& v);
  bool readByte(std::uint8_t& v);
  bool readString(std::string_view& s);
  // An mpint as big-endian magnitude bytes; negative values fail.
  bool readMpint(std::string_view& magnitude);
  bool empty() const { return data_.empty(); }
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

}  // namespace sshkey
