#pragma once
// Standard base64 (RFC 4648 alphabet A-Z a-z 0-9 + /), with and without "="
// padding. Decoding is strict: no white space, no stray characters.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

enum class Padding { with, without };

std::string base64Encode(std::string_view in, Padding padding = Padding::with);
// `spareCapacity`: room kept past the decoded bytes, for a reader that needs
// to read past a document's end (a JSON parser reading it in place).
// `storage`: memory to decode into, when it is large enough; `in` must not
// view it.
Result<std::string> base64Decode(std::string_view in, Padding padding = Padding::with, std::size_t spareCapacity = 0,
                                 std::string storage = {});

}  // namespace util
