// The pinned identity keys file and authorized_keys rendering.

#include "akc/akc.h"

#include <gtest/gtest.h>

#include "keyset/test_support.h"
#include "platform/files.h"
#include "util/text.h"
#include "util/utf16.h"

namespace {

using keyset_test::at;
using keyset_test::pubKey;
using keyset_test::pubLine;
using keyset_test::sshEntry;
using testutil::TempDir;

// Goes through a real file, since LoadPinned takes a path. The name is fixed, so a later call in
// the same test replaces the earlier text.
util::Result<akc::PinMap> loadText(const TempDir& dir, const std::string& text) {
  const std::string path = dir.file("pinned");
  keyset_test::writeText(path, text);
  return akc::LoadPinned(path);
}

// Blank lines and comments, also indented ones, are skipped, and blanks around the handle and the
// key do not count. Handles keep their case, so "alice" and "Alice" are two entries.
TEST(AkcPinned, LoadsHandlesInFileOrder) {
  TempDir dir;
  const std::string id = pubLine("identity_ed25519.pub");  // carries a comment
  const std::string laptop = pubLine("laptop_ed25519.pub");
  const std::string second = pubLine("second_ed25519.pub");
  const std::string file =
      "# pinned identity keys\n"
      "\n"
      "alice " +
      id + "\n" + "   # bob " + laptop + "\n" + "bob   " + laptop + "\n" + "\t alice " + second + "  \n" + "Alice " +
      second + "\n" + "alice " + id;  // duplicate, no final line feed
  // The keys of a handle stay in file order and a repeated key is kept, so alice has three. The
  // commented-out line adds nothing to bob, who has one.
  const akc::PinMap want = {
      {"alice", {pubKey("identity_ed25519.pub"), pubKey("second_ed25519.pub"), pubKey("identity_ed25519.pub")}},
      {"bob", {pubKey("laptop_ed25519.pub")}},
      {"Alice", {pubKey("second_ed25519.pub")}},
  };
  auto pins = loadText(dir, file);
  ASSERT_TRUE(pins.has_value()) << pins.error().text();
  EXPECT_EQ(*pins, want);

  // Windows line ends load the same.
  std::string crlf;
  // Puts a carriage return before each line feed. The text has no final line feed, so the load
  // below adds the last line end itself.
  for (char c : file) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  pins = loadText(dir, crlf + "\r\n");
  ASSERT_TRUE(pins.has_value()) << pins.error().text();
  EXPECT_EQ(*pins, want);

  // A file without a single pin loads as an empty map and is not an error.
  for (const std::string empty : {"", "\n\n", "# only\n  # comments\r\n\t\n"}) {
    pins = loadText(dir, empty);
    ASSERT_TRUE(pins.has_value()) << pins.error().text();
    EXPECT_TRUE(pins->empty());
  }
}

TEST(AkcPinned, Errors) {
  TempDir dir;
  const std::string laptop = pubLine("laptop_ed25519.pub");
  // The first space in this line is the one after the key type, so the loader takes "alice", the
  // tab and the type for the handle. What is left for the key parser is afterSpace, the key data
  // without its type, and that fails.
  const std::string tabbed = "alice\t" + laptop;
  const std::string afterSpace = tabbed.substr(tabbed.find(' ') + 1);
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"no space", "# c\n\nalice\n", "akc: pinned keys line 3: expected '<handle> <key>'"},
      {"handle only, blanks trimmed", "alice   \nbob " + laptop, "akc: pinned keys line 1: expected '<handle> <key>'"},
      {"tab separated", "# c\nbob " + laptop + "\n" + tabbed + "\n",
       "akc: pinned keys line 3: " + keyset::ParseAuthorizedKey(afterSpace).error().text()},
      {"bad key", "# c\r\n# d\r\nalice ssh-ed25519 AAAA\r\nalice\r\n",
       "akc: pinned keys line 3: " + keyset::ParseAuthorizedKey("ssh-ed25519 AAAA").error().text()},
      {"first bad line wins", "alice x\nbob\n",
       "akc: pinned keys line 1: " + keyset::ParseAuthorizedKey("x").error().text()},
  };
  for (const auto& c : cases) {
    auto pins = loadText(dir, c.text);
    EXPECT_EQ(pins ? "" : pins.error().text(), c.want) << c.name;
  }
  // Fixes the parser's own prefix once, because the table above would follow any change of that
  // wording.
  EXPECT_TRUE(keyset::ParseAuthorizedKey(afterSpace).error().text().starts_with("keyset: bad public key line: "));

  // The cause must survive the wrapping, so that a caller can still tell a missing file from an
  // unreadable one.
  const std::string missing = dir.file("missing");
  auto pins = akc::LoadPinned(missing);
  ASSERT_FALSE(pins.has_value());
  EXPECT_EQ(pins.error().text(), "akc: reading pinned keys: " + platform::readFile(missing).error().text());
  EXPECT_TRUE(platform::isNotFound(pins.error()));
}

// As Windows editors save the file: Notepad's UTF-8 byte-order mark loads as
// the file without it, UTF-16 (PowerShell 5's ">") is refused by name.
TEST(AkcPinned, EditorEncodings) {
  using testutil::Endian;
  using testutil::kUTF8Mark;
  using testutil::utf16;
  TempDir dir;
  const std::string laptop = pubLine("laptop_ed25519.pub");
  const std::string second = pubLine("second_ed25519.pub");
  const std::string plain = "# pinned identity keys\r\nalice " + laptop + "\r\nbob " + second + "\r\n";
  const akc::PinMap want = {{"alice", {pubKey("laptop_ed25519.pub")}}, {"bob", {pubKey("second_ed25519.pub")}}};
  // A mark anywhere but at the start is part of the text, as it always was:
  // here of a handle that no real handle matches.
  const akc::PinMap markInHandle = {{"alice", {pubKey("laptop_ed25519.pub")}},
                                    {std::string(kUTF8Mark) + "bob", {pubKey("second_ed25519.pub")}}};
  const std::string path = dir.file("pinned");
  const std::string refused = "akc: reading pinned keys: " + path + " is UTF-16; save it as UTF-8";
  const struct {
    const char* name;
    std::string bytes;
    akc::PinMap want;
    std::string error;
  } cases[] = {
      {"plain", plain, want, ""},
      {"UTF-8 mark", std::string(kUTF8Mark) + plain, want, ""},
      {"UTF-8 mark before a pin on line 1", std::string(kUTF8Mark) + "alice " + laptop + "\nbob " + second, want, ""},
      {"UTF-8 mark alone", std::string(kUTF8Mark), {}, ""},
      {"UTF-8 mark in the middle", "alice " + laptop + "\n" + std::string(kUTF8Mark) + "bob " + second, markInHandle,
       ""},
      {"UTF-8 mark after a mark",
       std::string(kUTF8Mark) + std::string(kUTF8Mark) + "alice\n",
       {},
       "akc: pinned keys line 1: expected '<handle> <key>'"},
      {"UTF-16LE", utf16(plain, Endian::little), {}, refused},
      {"UTF-16BE", utf16(plain, Endian::big), {}, refused},
      {"UTF-16LE without a mark", utf16(plain, Endian::little, false), {}, refused},
  };
  for (const auto& c : cases) {
    keyset_test::writeText(path, c.bytes);
    auto pins = akc::LoadPinned(path);
    if (c.error.empty()) {
      ASSERT_TRUE(pins.has_value()) << c.name << ": " << pins.error().text();
      EXPECT_EQ(*pins, c.want) << c.name;
    } else {
      EXPECT_EQ(pins ? "loaded" : pins.error().text(), c.error) << c.name;
    }
  }
}

// Starts from the valid keyset for its handle and drops its keys, so a test sees no lines but
// those of the keys it adds.
keyset::Keyset aliceKeyset() {
  keyset::Keyset ks = keyset_test::validKeyset();
  ks.Keys.clear();
  return ks;
}

// The four keys cover a plain key, one that expires later, one of another type and one already
// expired. They are changed by index below, so the order of the push_back calls matters.
TEST(AkcRender, LinesOptionsAndOrder) {
  const std::string laptop = pubLine("laptop_ed25519.pub");
  const std::string second = pubLine("second_ed25519.pub");
  const std::string ecdsa = pubLine("ecdsa256.pub");
  const std::string rsa = pubLine("rsa3072.pub");
  const util::Time now = at("2026-03-07T09:00:00Z");

  keyset::Keyset ks = aliceKeyset();
  ks.Keys.push_back(sshEntry("laptop_ed25519.pub", "", "laptop"));
  ks.Keys.push_back(sshEntry("second_ed25519.pub", "", ""));
  ks.Keys[1].PublicKey = "  " + second + " desk@home extra words\n";  // stored comment is dropped
  ks.Keys[1].ExpiresAt = at("2026-03-07T10:05:00+01:00");             // 09:05 UTC
  ks.Keys.push_back(sshEntry("ecdsa256.pub", "", "phone"));
  ks.Keys.push_back(sshEntry("rsa3072.pub", "", "gone"));
  // One second before now, so this key is missing from the results below.
  ks.Keys[3].ExpiresAt = at("2026-03-07T08:59:59Z");

  using V = std::vector<std::string>;
  // Sorted as whole lines: "ecdsa…" < "expiry-time=…" < "ssh-ed25519…".
  EXPECT_EQ(akc::RenderKeys(ks, "", "", now), (V{
                                                  ecdsa + " alice/phone",
                                                  "expiry-time=\"20260307090500\" " + second + " alice",
                                                  laptop + " alice/laptop",
                                              }));

  // Options come in the order from, the caller's options, expiry-time. All lines share a long
  // prefix here, so the next byte decides: a space sorts before a comma, which moves the line with
  // the expiry to the end.
  EXPECT_EQ(akc::RenderKeys(ks, "no-pty,no-agent-forwarding", "10.0.0.0/8,!10.0.0.1", now),
            (V{
                "from=\"10.0.0.0/8,!10.0.0.1\",no-pty,no-agent-forwarding " + ecdsa + " alice/phone",
                "from=\"10.0.0.0/8,!10.0.0.1\",no-pty,no-agent-forwarding " + laptop + " alice/laptop",
                "from=\"10.0.0.0/8,!10.0.0.1\",no-pty,no-agent-forwarding,expiry-time=\"20260307090500\" " + second +
                    " alice",
            }));
  // A quote or a backslash in the source list is escaped, or it would end the quoted value early.
  // Index 0 is the ECDSA line, which sorts first.
  EXPECT_EQ(akc::RenderKeys(ks, "", "a\"b\\c", now)[0], "from=\"a\\\"b\\\\c\" " + ecdsa + " alice/phone");
  EXPECT_EQ(akc::RenderKeys(ks, "restrict", "", now)[2],
            "restrict,expiry-time=\"20260307090500\" " + second + " alice");

  // Expiry exactly now still renders; everything expired renders nothing.
  EXPECT_EQ(akc::RenderKeys(ks, "", "", at("2026-03-07T09:05:00Z")).size(), 3u);
  // One second past its expiry the second key goes too, which leaves the laptop and the ECDSA key.
  EXPECT_EQ(akc::RenderKeys(ks, "", "", at("2026-03-07T09:05:01Z")).size(), 2u);
  for (auto& k : ks.Keys) k.ExpiresAt = at("2026-01-01T00:00:00Z");
  EXPECT_TRUE(akc::RenderKeys(ks, "", "", now).empty());
  EXPECT_TRUE(akc::RenderKeys(aliceKeyset(), "", "", now).empty());

  // Bytes compare unsigned: UTF-8 sorts after ASCII.
  keyset::Keyset labels = aliceKeyset();
  // Added in the reverse of the expected order, with one key for all, so that the label alone
  // decides. The first byte of "é" is 0xC3, which a signed comparison would put before "Z".
  for (const char* label : {"\u00e9t\u00e9", "zoo", "Zoo", ""}) {
    labels.Keys.push_back(sshEntry("laptop_ed25519.pub", "", label));
  }
  EXPECT_EQ(akc::RenderKeys(labels, "", "", now),
            (V{laptop + " alice", laptop + " alice/Zoo", laptop + " alice/zoo", laptop + " alice/\u00e9t\u00e9"}));
}

TEST(AkcRender, KeyTextAndComment) {
  // The key without a comment. Cutting 12 characters below removes "ssh-ed25519", which has 11,
  // and the blank after it.
  const std::string laptop = pubKey("laptop_ed25519.pub").authorizedKey();
  const std::string second = pubLine("second_ed25519.pub");
  // The second field alone, the base64 data, to be planted in front of the laptop key.
  const std::string secondB64(util::fields(second)[1]);
  const util::Time now = at("2026-03-07T09:00:00Z");
  const struct {
    const char* name;
    std::string publicKey;
    std::string label;
    std::string want;  // empty: nothing rendered
  } cases[] = {
      {"two fields", laptop, "", laptop + " alice"},
      {"tabs and runs of blanks", " ssh-ed25519\t\t" + laptop.substr(12) + "   c ", "x y", laptop + " alice/x y"},
      {"a text that is no key is left out", "  lonely \n", "l", ""},
      // Labels are rendered as they are; the installer refuses control characters.
      {"label with a line feed", laptop, "a\nssh-ed25519 AAAA evil", laptop + " alice/a\nssh-ed25519 AAAA evil"},
      {"label in Unicode", laptop, "B\u00fcro \u2014 \U0001F511", laptop + " alice/B\u00fcro \u2014 \U0001F511"},
      // The key parser reads the laptop key from these texts (a first field
      // that is no key type is taken for options), so the line must carry
      // the laptop key and nothing else of the text: a splitter that also
      // breaks at other white space would find the second key first.
      {"form feed before a second key", "ssh-ed25519\f" + secondB64 + " " + laptop, "", laptop + " alice"},
      {"vertical tab before a second key", "ssh-ed25519\v" + secondB64 + " " + laptop, "", laptop + " alice"},
      {"carriage return before a second key", "ssh-ed25519\r" + secondB64 + " " + laptop, "", laptop + " alice"},
      {"line feed before a second key", "ssh-ed25519\n" + secondB64 + " " + laptop, "", laptop + " alice"},
      {"no-break space before a second key", "ssh-ed25519\u00a0" + secondB64 + " " + laptop, "", laptop + " alice"},
      {"ideographic space before a second key", "ssh-ed25519\u3000" + secondB64 + " " + laptop, "", laptop + " alice"},
      // Options in the stored text never reach the line.
      {"command option", "command=\"/bin/sh -c \\\"id; id\\\"\" " + laptop + " c", "", laptop + " alice"},
      {"several options", "restrict,pty,from=\"*\" " + laptop, "w", laptop + " alice/w"},
  };
  for (const auto& c : cases) {
    keyset::Keyset ks = aliceKeyset();
    // Built by hand because these texts are not plain key files. No expiry is set, so no line
    // carries an expiry-time option.
    keyset::Key k;
    k.PublicKey = c.publicKey;
    k.Label = c.label;
    ks.Keys.push_back(k);
    const auto lines = akc::RenderKeys(ks, "", "", now);
    if (c.want.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
      continue;
    }
    // Stops the test before lines[0] is read when nothing was rendered. It also shows that a label
    // with a line feed still counts as one entry.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], c.want) << c.name;
  }
}

}  // namespace
