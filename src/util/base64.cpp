#include "util/base64.h"

#include <array>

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
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    if (padding == Padding::with) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> base64Decode(std::string_view in, Padding padding) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  std::size_t i = 0;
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
      out += static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
      out += static_cast<char>(((quad[1] & 15) << 4) | (quad[2] >> 2));
      out += static_cast<char>(((quad[2] & 3) << 6) | quad[3]);
      continue;
    }
    // A short final quantum: padded (pads > 0) or, without padding, the end.
    if (n < 2) return fail(corrupt(i));
    if (pads == 0 && padding == Padding::with) return fail(corrupt(i));
    // Unused low bits must be zero, so that every text decodes one way only.
    if ((n == 2 && (quad[1] & 15) != 0) || (n == 3 && (quad[2] & 3) != 0)) return fail(corrupt(last));
    out += static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
    if (n == 3) out += static_cast<char>(((quad[1] & 15) << 4) | (quad[2] >> 2));
    break;
  }
  return out;
}

}  // namespace util
