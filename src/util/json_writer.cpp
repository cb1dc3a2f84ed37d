/*
 * Turns text into a quoted JSON literal, alternating between plain ASCII runs copied whole and
 * single characters that are decoded and then escaped or copied.
 */
#include "util/json_writer.h"

#include "util/text.h"

namespace util {

std::string jsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Runs of printable ASCII that needs no escape go in whole.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      // Bytes from 0x7F up also end a run, since they need decoding to be checked.
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
      // Moves on one byte only, so each undecodable byte gets its own replacement and a valid
      // character after it survives.
      i += 1;
      continue;
    }
    const char32_t c = r.value;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out.append(s.substr(i, r.size));
        }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

}  // namespace util
