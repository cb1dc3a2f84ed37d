#pragma once
// Files that people write by hand (the pinned keys, .pub files, the
// configuration), as editors on Windows save them: Notepad starts a UTF-8
// file with a byte-order mark, and Windows PowerShell 5's ">" writes UTF-16.
// Files the program or the service wrote are read as they are.

#include <string_view>

#include "util/error.h"

namespace util {

// The text of a hand-written file whose bytes are `bytes`: without the UTF-8
// byte-order mark (EF BB BF) that starts it, if one does; a mark anywhere
// else stays. A UTF-16 file fails with "NAME is UTF-16; save it as UTF-8":
// one that starts with a UTF-16 byte-order mark (FF FE or FE FF), or whose
// first characters are ASCII with a NUL byte beside each, as UTF-16 without
// a mark writes them. The view points into `bytes`.
Result<std::string_view> handWrittenText(std::string_view bytes, std::string_view name);

}  // namespace util
