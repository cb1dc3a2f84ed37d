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

// A path for the wide file functions. One of kLongPathFrom UTF-16 units or
// more (CreateDirectoryW takes no more than MAX_PATH less 12, the room it
// keeps for a file name) gets the "\\?\" form, which those functions take up
// to 32,767 units long: first made absolute with "\" separators and no "."
// or ".." parts, as Windows would read the short form (GetFullPathNameW),
// then "C:\…" becomes "\\?\C:\…" and "\\server\share\…" becomes
// "\\?\UNC\server\share\…". Shorter paths, paths already in a "\\?\" or
// "\\.\" form, and any the system cannot make absolute are only widened.
inline constexpr std::size_t kLongPathFrom = 260 - 12;
std::wstring widenPath(std::string_view utf8);

}  // namespace platform
