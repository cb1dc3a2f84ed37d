/*
 * Checks base64 encoding and decoding in the standard alphabet, with and without padding. Known
 * vectors and round trips cover valid text, and one table of malformed inputs covers what the
 * decoder must refuse. That table is used twice, first with each input alone and then behind a
 * long valid prefix, so both runs must name the same fault at the matching offset.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(Base64, RFC4648Vectors) {
  struct Case {
    const char* in;
    const char* padded;
    const char* unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    // Padding is on unless the caller asks otherwise, for decoding as well as encoding.
    EXPECT_EQ(util::base64Encode(c.in), c.padded);
    EXPECT_EQ(util::base64Encode(c.in, util::Padding::without), c.unpadded);
    auto d = util::base64Decode(c.padded);
    ASSERT_TRUE(d) << c.padded;
    EXPECT_EQ(*d, c.in);
    auto u = util::base64Decode(c.unpadded, util::Padding::without);
    ASSERT_TRUE(u) << c.unpadded;
    EXPECT_EQ(*u, c.in);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // 37 leaves 1 when divided by 3, so the lengths 0, 37 and 74 leave 0, 1 and 2 bytes over, and
  // every kind of final group is met.
  for (std::size_t len = 0; len <= bytes.size(); len += 37) {
    const std::string part = bytes.substr(0, len);
    for (auto padding : {util::Padding::with, util::Padding::without}) {
      auto back = util::base64Decode(util::base64Encode(part, padding), padding);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, part);
    }
  }
  // These two bytes give the 6-bit values 62, 63 and 60, which reach the two characters where the
  // standard alphabet differs from the URL one.
  EXPECT_EQ(util::base64Encode("\xfb\xff"), "+/8=");
}

struct StrictCase {
  const char* in;
  util::Padding padding;
  const char* want;
};

// The offset is that of the first character that cannot stand, or the length of the text when it
// ends too soon, as for "Zg" at 2. Stray bits are blamed on the last data character: 'h' is 33,
// binary 100001, and its low four bits belong to no byte, so "Zh==" fails at 1.
const StrictCase kStrictCases[] = {
    {"Zg", util::Padding::with, "illegal base64 data at input byte 2"},       // padding missing
    {"Zg=", util::Padding::with, "illegal base64 data at input byte 3"},      // half the padding
    {"Zg==", util::Padding::without, "illegal base64 data at input byte 2"},  // padding not allowed
    {"Z===", util::Padding::with, "illegal base64 data at input byte 1"},
    {"=", util::Padding::with, "illegal base64 data at input byte 0"},
    {"Z", util::Padding::without, "illegal base64 data at input byte 1"},
    {"Zm9vY", util::Padding::without, "illegal base64 data at input byte 5"},
    {"Zg==Zg==", util::Padding::with, "illegal base64 data at input byte 4"},    // data after padding
    {"Zm9v\nYmFy", util::Padding::with, "illegal base64 data at input byte 4"},  // no white space
    {"Zm9v YmFy", util::Padding::with, "illegal base64 data at input byte 4"},
    {"Zm-v", util::Padding::with, "illegal base64 data at input byte 2"},  // URL alphabet
    {"Zm_v", util::Padding::with, "illegal base64 data at input byte 2"},
    {"Zh==", util::Padding::with, "illegal base64 data at input byte 1"},  // stray low bits
    {"Zm9=", util::Padding::with, "illegal base64 data at input byte 2"},
    {"Zh", util::Padding::without, "illegal base64 data at input byte 1"},
};

TEST(Base64, StrictDecoding) {
  for (const auto& c : kStrictCases) {
    auto d = util::base64Decode(c.in, c.padding);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().text(), c.want) << c.in;
  }
}

// Long texts are decoded a whole quantum at a time until the first one that
// is not plain data: the same faults behind a long valid prefix are refused
// at the same byte, counted from the start of the text.
TEST(Base64, StrictDecodingAfterALongPrefix) {
  std::string prefix;
  // 4000 characters that decode to 3000 bytes. The length is a multiple of 4, so what follows
  // starts on a fresh group and its offsets just move up by 4000: "Zg=" fails at 4003, not at 3.
  for (int i = 0; i < 1000; ++i) prefix += "Zm9v";
  for (const auto& c : kStrictCases) {
    auto d = util::base64Decode(prefix + c.in, c.padding);
    ASSERT_FALSE(d) << c.in;
    // Cuts the offset out of the expected message, so each want in the table must start with
    // exactly this text.
    const std::string at = std::string(c.want).substr(std::string("illegal base64 data at input byte ").size());
    EXPECT_EQ(d.error().text(), "illegal base64 data at input byte " + std::to_string(prefix.size() + std::stoul(at)))
        << c.in;
  }
  const std::pair<const char*, std::string> tails[] = {{"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}};
  for (const auto& [tail, bytes] : tails) {
    auto d = util::base64Decode(prefix + tail);
    ASSERT_TRUE(d) << tail;
    EXPECT_EQ(d->size(), 3000 + bytes.size()) << tail;
    // From 2997 on come the last "foo" of the prefix and the tail, which shows that nothing is
    // lost or doubled where they meet.
    EXPECT_EQ(d->substr(2997), "foo" + bytes) << tail;
  }
}

}  // namespace
