/*
 * Appends encoded fields to a caller's buffer and decodes them by eating a view from its front.
 * Strings and mpints rest on the uint32 length prefix in both directions. Decoded strings are
 * views into the input, which must outlive them, and a failed read leaves the reader where it
 * stood.
 */
#include "sshkey/wire.h"

namespace sshkey {

void putUint32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

void putString(std::string& out, std::string_view s) {
  putUint32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

void putMpint(std::string& out, std::string_view magnitude) {
  while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
  // A set top bit would read back as a negative number, so magnitude 80 goes out as 00 00 00 02 00
  // 80. Zero becomes an empty string, just its four-byte length.
  if (!magnitude.empty() && (static_cast<unsigned char>(magnitude.front()) & 0x80) != 0) {
    putUint32(out, static_cast<std::uint32_t>(magnitude.size() + 1));
    out.push_back('\0');
    out.append(magnitude);
    return;
  }
  putString(out, magnitude);
}

bool WireReader::readUint32(std::uint32_t& v) {
  if (data_.size() < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data());
  v = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  data_.remove_prefix(4);
  return true;
}

bool WireReader::readByte(std::uint8_t& v) {
  if (data_.empty()) return false;
  v = static_cast<std::uint8_t>(data_.front());
  data_.remove_prefix(1);
  return true;
}

bool WireReader::readString(std::string_view& s) {
  std::string_view saved = data_;
  std::uint32_t n = 0;
  if (!readUint32(n)) return false;
  // The prefix is already consumed here, so n is compared with the bytes after it. Input 00 00 00
  // 05 61 62 claims five bytes, holds two, and is put back whole.
  if (data_.size() < n) {
    data_ = saved;
    return false;
  }
  s = data_.substr(0, n);
  data_.remove_prefix(n);
  return true;
}

bool WireReader::readMpint(std::string_view& magnitude) {
  std::string_view saved = data_;
  std::string_view raw;
  if (!readString(raw)) return false;
  if (!raw.empty() && (static_cast<unsigned char>(raw.front()) & 0x80) != 0) {
    data_ = saved;
    return false;
  }
  while (!raw.empty() && raw.front() == '\0') raw.remove_prefix(1);
  magnitude = raw;
  return true;
}

}  // namespace sshkey
