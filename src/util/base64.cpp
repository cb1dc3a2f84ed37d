#include "util/base64.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> makeTable() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = makeTable();

Error corrupt(std::size_t at) { return Error(fmt::format("illegal base64 data at input byte {}", at)); }

}  // namespace

std::string base64Encode(std::string_view in, Padding padding) {
  std::string out((in.size() + 2) / 3 * 4, '\0');
  char* p = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (src[i] << 16) | (src[i + 1] << 8) | src[i + 2];
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    unsigned v = src[i] << 16;
    if (rest == 2) v |= src[i + 1] << 8;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    if (rest == 2) *p++ = kAlphabet[(v >> 6) & 63];
    if (padding == Padding::with) {
      *p++ = '=';
      if (rest == 1) *p++ = '=';
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

Result<std::string> base64Decode(std::string_view in, Padding padding, std::size_t spareCapacity, std::string storage) {
  // Written in place into room for every byte the text can hold, then cut to
  // what it held.
  std::string out = std::move(storage);
  out.clear();
  out.reserve(in.size() / 4 * 3 + 2 + spareCapacity);
  out.resize(in.size() / 4 * 3 + 2);
  char* p = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  // Whole quanta of four alphabet characters, the bulk of any text; the first
  // quantum with padding or anything else is left to the careful loop below,
  // from its start, so that errors name the same byte.
  for (; i + 4 <= in.size(); i += 4) {
    const int a = kTable[src[i]], b = kTable[src[i + 1]], c = kTable[src[i + 2]], d = kTable[src[i + 3]];
    if ((a | b | c | d) < 0) break;
    const unsigned v = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
                       (static_cast<unsigned>(c) << 6) | static_cast<unsigned>(d);
    *p++ = static_cast<char>(v >> 16);
    *p++ = static_cast<char>(v >> 8);
    *p++ = static_cast<char>(v);
  }
  while (i < in.size()) {
    int quad[4] = {0, 0, 0, 0};
    std::size_t n = 0;
    std::size_t pads = 0;
    std::size_t last = i;  // where the quantum's last data character stands
    for (; n < 4 && i < in.size(); ++i) {
      const char c = in[i];
      if (c == '=') {
        if (padding == Padding::without || n < 2) return fail(corrupt(i));
        // Padding must fill the rest of the quantum and end the input.
        pads = 4 - n;
        for (std::size_t k = 0; k < pads; ++k) {
          if (i + k >= in.size() || in[i + k] != '=') return fail(corrupt(i + k));
        }
        if (i + pads != in.size()) return fail(corrupt(i + pads));
        i += pads;
        break;
      }
      const int v = kTable[static_cast<unsigned char>(c)];
      if (v < 0) return fail(corrupt(i));
      last = i;
      quad[n++] = v;
    }
    if (n == 4) {
      *p++ = static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
      *p++ = static_cast<char>(((quad[1] & 15) << 4) | (quad[2] >> 2));
      *p++ = static_cast<char>(((quad[2] & 3) << 6) | quad[3]);
      continue;
    }
    // A short final quantum: padded (pads > 0) or, without padding, the end.
    if (n < 2) return fail(corrupt(i));
    if (pads == 0 && padding == Padding::with) return fail(corrupt(i));
    // Unused low bits must be zero, so that every text decodes one way only.
    if ((n == 2 && (quad[1] & 15) != 0) || (n == 3 && (quad[2] & 3) != 0)) return fail(corrupt(last));
    *p++ = static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
    if (n == 3) *p++ = static_cast<char>(((quad[1] & 15) << 4) | (quad[2] >> 2));
    break;
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

}  // namespace util
