/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. Parsing takes the sign
 * off first, then adds up number-and-unit pairs as an unsigned magnitude and applies the sign
 * last. Formatting also splits off the sign, then fills a buffer from its end towards its start,
 * so the smallest unit is written first and each helper hands back the new start.
 */
#include "util/duration.h"

#include <cstdint>

#include "util/text.h"

namespace util {
namespace {

Error invalid(std::string_view s) { return Error("time: invalid duration " + quote(s)); }

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};
// Both spellings of the micro unit are listed because units are compared byte by byte. No entry
// may be zero: the parser takes zero to mean an unknown unit.
constexpr Unit kUnits[] = {
    {"ns", 1ULL},           {"us", 1000ULL},      {"\xC2\xB5s", 1000ULL},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1000ULL},                                                // U+03BC GREEK SMALL LETTER MU
    {"ms", 1000000ULL},     {"s", 1000000000ULL}, {"m", 60ULL * 1000000000ULL}, {"h", 3600ULL * 1000000000ULL},
};

// Writes v into buf ending at w, with `prec` fractional digits, leaving out
// trailing zeros and the point when the fraction is zero. Returns the new start.
std::size_t fmtFrac(char* buf, std::size_t w, std::uint64_t v, int prec, std::uint64_t& rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    // Stays true from the first nonzero digit on, so only trailing zeros are lost: 1500 with prec
    // 3 skips two zeros, writes "5" and ".", and leaves 1 in rest, giving "1.5".
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

std::size_t fmtInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<Duration> parseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return fail(invalid(orig));
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return fail(invalid(orig));
    // Integer part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Checked before multiplying, so that the value never wraps around.
      if (whole > (1ULL << 63) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > (1ULL << 63)) overflow = true;
      ++i;
    }
    if (overflow) return fail(invalid(orig));
    const bool hadWhole = i > 0;
    s.remove_prefix(i);
    // Fraction.
    std::uint64_t frac = 0;
    double scale = 1;
    bool hadFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t k = 0;
      bool fracOverflow = false;
      while (k < s.size() && s[k] >= '0' && s[k] <= '9') {
        if (!fracOverflow) {
          if (frac > (UINT64_MAX / 10) / 2) {
            fracOverflow = true;  // further digits are below the resolution
          } else {
            frac = frac * 10 + static_cast<std::uint64_t>(s[k] - '0');
            // Grows with each digit kept, so frac / scale is the fraction: ".25" ends as 25 and
            // 100.
            scale *= 10;
          }
        }
        ++k;
      }
      hadFrac = k > 0;
      s.remove_prefix(k);
    }
    // Digits on one side of the point are enough: ".5s" and "5.s" pass, ".s" does not.
    if (!hadWhole && !hadFrac) return fail(invalid(orig));
    // Unit.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // The name runs up to the next digit or point, so "1h30m" splits after "h" and "ms" is never
    // taken for "m".
    if (u == 0) return fail(Error("time: missing unit in duration " + quote(orig)));
    const std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    for (const auto& candidate : kUnits) {
      if (candidate.name == unitName) unit = candidate.nanos;
    }
    if (unit == 0) return fail(Error("time: unknown unit " + quote(unitName) + " in duration " + quote(orig)));
    // Dividing the limit keeps the product below from wrapping.
    if (whole > (1ULL << 63) / unit) return fail(invalid(orig));
    std::uint64_t v = whole * unit;
    if (frac > 0) {
      // For "1.5h" this adds 5 * (3.6e12 / 10) = 1.8e12 to 3.6e12. The cast drops anything below a
      // nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > (1ULL << 63)) return fail(invalid(orig));
    }
    total += v;
    if (total > (1ULL << 63)) return fail(invalid(orig));
  }
  // The magnitude may be 2^63 here, which has no positive int64 form; taking one off before
  // negating and one after reaches INT64_MIN without signed overflow.
  if (neg) return Duration(-static_cast<std::int64_t>(total - 1) - 1);
  if (total > static_cast<std::uint64_t>(INT64_MAX)) return fail(invalid(orig));
  return Duration(static_cast<std::int64_t>(total));
}

std::string formatDuration(Duration d) {
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Adding one before negating keeps INT64_MIN from overflowing.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  if (u < 1000000000ULL) {
    // Below one second: a smaller unit, so that 1.5µs and 100ms read naturally.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The micro sign takes two bytes in UTF-8, stored in reading order.
      w -= 2;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::uint64_t rest = 0;
    w = fmtFrac(buf, w, u, prec, rest);
    w = fmtInt(buf, w, rest);
  } else {
    buf[--w] = 's';
    std::uint64_t rest = 0;
    w = fmtFrac(buf, w, u, 9, rest);
    // 5400 seconds leave 0 here and 90 minutes, which become 30 and 1 hour: "1h30m0s".
    w = fmtInt(buf, w, rest % 60);
    u = rest / 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return {buf + w, sizeof buf - w};
}

}  // namespace util
