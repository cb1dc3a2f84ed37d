#pragma once
// Standard base64 (RFC 4648 alphabet A-Z a-z 0-9 + /), with and without "="
// padding. Decoding is strict: no white space, no stray characters.

#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

enum class Padding { with, without };

std::string base64Encode(std::string_view in, Padding padding = Padding::with);
Result<std::string> base64Decode(std::string_view in, Padding padding = Padding::with);

}  // namespace util
