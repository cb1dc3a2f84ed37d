#pragma once
// Small pure rules of the commands that change the user's keyset (publish,
// revoke, refresh), kept apart so that they can be tested without a service.

#include <string>
#include <string_view>

#include "util/duration.h"
#include "util/time.h"

namespace cli {

// The label a key file gets when neither --label nor the key comment gives
// one: the last element of the path, whether it is written with "/" or "\",
// after any drive ("C:") or UNC volume ("\\host\share") prefix and trailing
// separators are removed, with one final ".pub" (case-sensitive) cut off.
std::string labelFromPath(std::string_view path);

// `d` rounded to the nearest whole hour, halves away from zero; saturates at
// the ends of the Duration range.
util::Duration roundToHour(util::Duration d);

// The shortened log entry hash of the success lines: its first 16 characters
// (code points), or the whole hash when it is shorter. Not yet made safe for a
// terminal.
std::string shortEntryHash(std::string_view entryHash);

}  // namespace cli
