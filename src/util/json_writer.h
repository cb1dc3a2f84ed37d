#pragma once
// Writing JSON text by hand. No JSON library writes the exact layouts this
// program needs (the keyset payload, compact request bodies with sorted
// members), so the writers build text from these pieces.

#include <string>
#include <string_view>

namespace util {

// A JSON string literal: quotation mark, backslash and control characters
// escaped (\n \r \t \b \f, others as \u00xx); "<", ">", "&", U+2028 and U+2029
// as \u escapes; bytes that are not valid UTF-8 replaced by U+FFFD.
std::string jsonString(std::string_view s);

}  // namespace util
