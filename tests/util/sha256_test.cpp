#include "util/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Vector {
  std::string name;
  std::string data;
  std::string hex;
};

// The vectors of FIPS 180-2, and bytes that are no text; each hex value as
// `sha256sum` prints it.
std::vector<Vector> vectors() {
  return {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"NUL and high bytes", std::string("\0\xff\x80", 3),
       "f742b965f156c10374bc23aea96e3a8aff8facd6fc079defeaa30219ad86f211"},
  };
}

TEST(Sha256Hex, Vectors) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(util::sha256Hex(v.data), v.hex);
  }
}

// One object for a run of texts, as the log's entries are hashed: each text
// gets its own hash (nothing of the one before carries over), written in
// exactly kDigits bytes.
TEST(Sha256Hex, OneObjectHashesTextAfterText) {
  util::Sha256Hex hasher;
  for (int round = 0; round < 2; ++round) {
    for (const auto& v : vectors()) {
      SCOPED_TRACE(v.name);
      std::string out(util::Sha256Hex::kDigits + 2, '#');
      hasher.hash(v.data, out.data() + 1);
      EXPECT_EQ(out, "#" + v.hex + "#");
    }
  }
}

}  // namespace
