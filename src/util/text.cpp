/*
 * Walks byte strings as UTF-8, one code point at a time, and builds escaping, trimming, splitting
 * and counting on that walk. decodeRune is the shared step: it reports a size of at least 1 even
 * for a bad byte, so a loop that adds the size to its index moves forward and ends. quote and
 * sanitizeForTerminal both go through escape, which asks isPrintable which non-ASCII code points
 * may pass unchanged. Hex output, decimal parsing and URL normalising work on plain bytes. The
 * views returned by trimSpace and fields point into the caller's buffer, which must outlive them.
 */
#include "util/text.h"

#include <array>

namespace util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Takes a decoded code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes inside
// other characters. U+200B, just past the range in the default case, does not count as space.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

void appendEscapedRune(std::string& out, char32_t r) {
  if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  }
}

// The parameter is unsigned because a negative char would make c >> 4 a negative index into kHex.
void appendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Shared by quote and sanitizeForTerminal: escapes everything a terminal
// could act on; `quoting` adds the escapes for the quote and the backslash.
std::string escape(std::string_view s, bool quoting) {
  std::string out;
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    // Tests valid rather than the value, since a real U+FFFD in the input decodes to the same
    // value and is kept. One byte is escaped and decoding resumes at the next, so a good character
    // after a broken lead byte survives.
    if (!r.valid) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    const char32_t c = r.value;
    if (quoting && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c != 0x7F && (c < 0x80 || isPrintable(c))) {
      out.append(s.substr(i, r.size));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendHexByte(out, static_cast<unsigned char>(c));
          } else {
            appendEscapedRune(out, c);
          }
      }
    }
    i += r.size;
  }
  return out;
}

}  // namespace

// Requires i < s.size(), as s[i] is read unchecked. For E2 82 AC, need is 2 and r goes from 0x2 to
// 0x82 to 0x20AC, giving size 3.
Rune decodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t r = 0;
  char32_t min = 0;
  // C0 and C1 are left out because they could encode just values below 0x80, and leads above F4
  // because they would pass 0x10FFFF. Bytes 80 to BF cannot start a sequence.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (i + need >= s.size()) return {0xFFFD, 1, false};  // truncated sequence
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    r = (r << 6) | (b & 0x3F);
  }
  // min catches overlong forms that the lead byte alone does not reveal: E0 80 80 decodes to 0,
  // below 0x800. The upper bound catches F4 90 80 80, which is 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1, false};
  return {r, need + 1, true};
}

// Does not check r: a surrogate comes out as three bytes that decodeRune rejects, so callers must
// pass a valid code point.
void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i).size;
  return n;
}

// Works by exclusion: a code point below 0xF0000 that no test here names counts as printable,
// unassigned ones included.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
  if (r == 0xAD) return false;               // soft hyphen (format)
  // Spaces other than the ASCII one are refused, so U+00A0 or U+3000 shows up as an escape in
  // quoted text.
  if (r != ' ' && isUnicodeSpace(r)) return false;
  // Format characters that change how text is laid out or read.
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E)) return false;
  if ((r >= 0x2060 && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F)) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;                              // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;                              // private use
  // The mask matches the last two code points of each plane, for example 0x1FFFE and 0x1FFFF.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  if (r == 0x110BD || r == 0x110CD || (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A)) return false;
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;  // tags and variation selectors supplement
  if (r >= 0xF0000) return false;                  // supplementary private use
  return r <= 0x10FFFF;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  out += escape(s, true);
  out += '"';
  return out;
}

// Because backslashes stay as they are, a real newline and the two characters \n come out alike;
// the result is for display, not for decoding back.
std::string sanitizeForTerminal(std::string_view s) { return escape(s, false); }

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const Rune r = decodeRune(s, start);
    if (!r.valid || !isUnicodeSpace(r.value)) break;
    start += r.size;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    const Rune r = decodeRune(s, k);
    // The decoded character must end exactly at end. In "a", space, 0x80 the step back lands on
    // the space, whose size 1 does not reach end, so the stray byte stops the trimming and is
    // kept.
    if (!r.valid || k + r.size != end || !isUnicodeSpace(r.value)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means the scan is between fields. Runs of space therefore give no empty fields, and empty
  // or all-space input gives an empty list; invalid bytes belong to a field.
  std::size_t fieldStart = std::string_view::npos;
  while (i < s.size()) {
    const Rune r = decodeRune(s, i);
    const bool space = r.valid && isUnicodeSpace(r.value);
    if (space) {
      if (fieldStart != std::string_view::npos) {
        out.push_back(s.substr(fieldStart, i - fieldStart));
        fieldStart = std::string_view::npos;
      }
    } else if (fieldStart == std::string_view::npos) {
      fieldStart = i;
    }
    i += r.size;
  }
  if (fieldStart != std::string_view::npos) out.push_back(s.substr(fieldStart));
  return out;
}

std::string hexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string hexUpper(std::string_view bytes) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kUpper[c >> 4];
    out += kUpper[c & 0xF];
  }
  return out;
}

bool parseUint64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a digit 5 gives
    // exactly UINT64_MAX and passes, while a 6 lowers the limit to 1844674407370955160 and fails.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  // out is written on success alone, so a caller's value survives a failed parse.
  out = v;
  return true;
}

std::string normalizeServiceURL(std::string url) {
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace util
