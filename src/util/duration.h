#pragma once
// Durations in the unit-suffixed form used on the command line: an optional
// sign and one or more decimal numbers, each with an optional fraction and a
// unit of "ns", "us" ("µs"), "ms", "s", "m" or "h"; "0" alone is zero.

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

using Duration = std::chrono::nanoseconds;

Result<Duration> parseDuration(std::string_view s);

// "72h0m0s", "1h30m0s", "1.5s", "100ms", "0s", "-5m0s".
std::string formatDuration(Duration d);

}  // namespace util
