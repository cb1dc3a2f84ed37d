#pragma once
// Text helpers shared by every namespace: %q quoting, terminal-safe display,
// trimming, UTF-8 decoding and hexadecimal.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// %q: double quotes; \" and \\; \a \b \f \n \r \t \v; other control bytes and
// bytes of invalid UTF-8 as \xHH; non-printable code points as \uXXXX (or
// \UXXXXXXXX); printable UTF-8 kept as it is.
std::string quote(std::string_view s);

// Text from a peer shown on a terminal: control characters and other
// non-printable code points escaped as %q would (without the surrounding
// quotes, and leaving quotes and backslashes alone); everything else,
// Unicode included, unchanged.
std::string sanitizeForTerminal(std::string_view s);

// True when the code point is printable (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool isPrintable(char32_t r);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length,
// or {0xFFFD, 1} for an invalid or truncated sequence (overlong forms and
// surrogates count as invalid).
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};
Rune decodeRune(std::string_view s, std::size_t i);
void appendUTF8(std::string& out, char32_t r);
// Number of code points (an invalid byte counts as one).
std::size_t runeCount(std::string_view s);

// White space at both ends removed: ASCII space, \t \n \v \f \r, U+0085,
// U+00A0 and the other Unicode space characters.
std::string_view trimSpace(std::string_view s);
// Fields separated by runs of white space (as trimSpace defines it).
std::vector<std::string_view> fields(std::string_view s);

std::string hexLower(std::string_view bytes);
std::string hexUpper(std::string_view bytes);

// Decimal unsigned 64-bit integer: digits only, no sign, no overflow.
bool parseUint64(std::string_view s, std::uint64_t& out);

// A directory service's one name: its base URL with one trailing "/"
// removed, as the API client joins paths to it. It keys everything a reader
// remembers of the service, so that "http://host/" and "http://host" are the
// same service.
std::string normalizeServiceURL(std::string url);

}  // namespace util
