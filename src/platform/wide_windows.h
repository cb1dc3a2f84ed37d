#pragma once
// UTF-8 (the program's text everywhere) to and from UTF-16 (what the wide
// Windows functions take), for the Windows platform files only.

#include <string>
#include <string_view>

namespace platform {

// Invalid UTF-8 becomes U+FFFD, as it would in any other conversion.
std::wstring widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

}  // namespace platform
