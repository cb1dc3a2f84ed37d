// Hand-written files as Windows editors save them, through the built
// program: a UTF-8 byte-order mark (Notepad) is read as the file without it,
// and UTF-16 (Windows PowerShell 5's ">") is refused, naming the file. The
// identity key's .pub (init), a login key's .pub (publish), the pinned keys
// file (verify --pinned) and the configuration.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "util/json_writer.h"
#include "util/text.h"
#include "util/utf16.h"

namespace {

using namespace e2e;
using testutil::Endian;
using testutil::utf16;

const std::string kMark(testutil::kUTF8Mark);

std::string keygen(const std::string& path, const std::string& comment) {
  const RunResult r = run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path});
  if (r.status != 0) throw std::runtime_error("ssh-keygen " + path + ": " + r.err);
  return std::string(util::trimSpace(readFile(path + ".pub")));
}

// "SHA256:…" of a .pub file, as ssh-keygen prints it.
std::string fingerprintOf(const std::string& pubPath) {
  const RunResult r = run("ssh-keygen", {"-l", "-f", pubPath});
  if (r.status != 0) throw std::runtime_error("ssh-keygen -l " + pubPath + ": " + r.err);
  return std::string(util::fields(r.out).at(1));
}

std::string refused(const std::string& name) { return "error: " + name + " is UTF-16; save it as UTF-8\n"; }

struct Step {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string err;  // the whole of standard error
};

void runSteps(const Sandbox& sb, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const RunResult r = sb.vellum(s.args);
    EXPECT_EQ(r.status, s.status) << r.out << r.err;
    EXPECT_EQ(r.err, s.err);
  }
}

TEST(EditorEncodings, PubPinnedAndConfigFiles) {
  DevServer srv{std::vector<std::string>{"--auto-approve", "--handle", "alice"}};
  Sandbox sb;
  ASSERT_EQ(sb.vellum({"login", "--server", srv.url()}).status, 0);

  // init: the identity key's .pub. The UTF-16 ones register nothing, so the
  // BOM'd one after them is the account's first identity key.
  const std::string identity = sb.home() + "/identity";
  const std::string identityLine = keygen(identity, "vellum-identity-alice");
  const std::string le = sb.home() + "/le", be = sb.home() + "/be";
  writeFile(le + ".pub", utf16(keygen(le, "le") + "\r\n", Endian::little));
  writeFile(be + ".pub", utf16(keygen(be, "be") + "\n", Endian::big));
  writeFile(identity + ".pub", kMark + identityLine + "\r\n");
  runSteps(sb, {
                   {"init, UTF-16LE .pub", {"init", "--identity-key", le}, 1, refused(le + ".pub")},
                   {"init, UTF-16BE .pub", {"init", "--identity-key", be}, 1, refused(be + ".pub")},
                   {"init, UTF-8 mark", {"init", "--identity-key", identity}, 0, ""},
               });
  // What was registered, signed and kept is the key line without the mark.
  EXPECT_NE(readFile(sb.configFile()).find("\"identity_pub\": " + util::jsonString(identityLine)), std::string::npos)
      << readFile(sb.configFile());

  // publish: a login key's .pub.
  const std::string login = sb.home() + "/login";
  const std::string loginLine = keygen(login, "laptop");
  const std::string loginFp = fingerprintOf(login + ".pub");
  const std::string bomPub = sb.home() + "/bom.pub", lePub = sb.home() + "/le16.pub", bePub = sb.home() + "/be16.pub",
                    laterPub = sb.home() + "/later.pub";
  writeFile(bomPub, kMark + loginLine + "\r\n");
  writeFile(lePub, utf16(loginLine + "\r\n", Endian::little));
  writeFile(bePub, utf16(loginLine, Endian::big));
  writeFile(laterPub, "\n" + kMark + loginLine + "\n");  // the mark after a blank line is no mark
  runSteps(sb, {
                   {"publish, UTF-16LE", {"publish", lePub, "--key-file", login}, 1, refused(lePub)},
                   {"publish, UTF-16BE", {"publish", bePub, "--key-file", login}, 1, refused(bePub)},
                   {"publish, mark after a blank line",
                    {"publish", laterPub, "--key-file", login},
                    1,
                    // As before: the marked first field is taken for options,
                    // and the key's base64 for its type.
                    "error: keyset: bad public key line: sshkey: unsupported key type " +
                        util::quote(util::fields(loginLine).at(1)) + "\n"},
               });
  const RunResult published = sb.vellum({"publish", bomPub, "--key-file", login});
  ASSERT_EQ(published.status, 0) << published.out << published.err;
  // The label is the comment: the line was read as ssh-keygen wrote it.
  EXPECT_NE(published.out.find("published \"laptop\" (" + loginFp + ")\n"), std::string::npos) << published.out;

  // verify --pinned: the pinned keys file.
  const std::string plainPins = sb.home() + "/pins", bomPins = sb.home() + "/bom-pins", lePins = sb.home() + "/le-pins",
                    bePins = sb.home() + "/be-pins", midPins = sb.home() + "/mid-pins";
  const std::string pins = "# pinned identity keys\r\nalice " + identityLine + "\r\n";
  writeFile(plainPins, pins);
  writeFile(bomPins, kMark + pins);
  writeFile(lePins, utf16(pins, Endian::little));
  writeFile(bePins, utf16(pins, Endian::big));
  // A mark that starts a later line stays part of its handle, which then
  // pins no one: nothing is trusted on a misread line.
  writeFile(midPins, "# pinned identity keys\n" + kMark + "alice " + identityLine + "\n");
  const RunResult plain = sb.vellum({"verify", "alice", "--pinned", plainPins});
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("(matches pinned key)\n"), std::string::npos) << plain.out;
  const RunResult bom = sb.vellum({"verify", "alice", "--pinned", bomPins});
  EXPECT_EQ(bom.status, 0) << bom.err;
  EXPECT_EQ(bom.out, plain.out);
  EXPECT_EQ(bom.err, plain.err);
  runSteps(sb, {
                   {"pinned, UTF-16LE",
                    {"verify", "alice", "--pinned", lePins},
                    1,
                    "error: akc: reading pinned keys: " + lePins + " is UTF-16; save it as UTF-8\n"},
                   {"pinned, UTF-16BE",
                    {"verify", "alice", "--pinned", bePins},
                    1,
                    "error: akc: reading pinned keys: " + bePins + " is UTF-16; save it as UTF-8\n"},
                   {"pinned, mark on line 2",
                    {"verify", "alice", "--pinned", midPins},
                    1,
                    "error: no pinned identity key for \"alice\" in " + midPins + "\n"},
               });

  // The configuration: with a mark it is read as without; in UTF-16 every
  // command that needs it stops, and the file is left as it is.
  const std::string config = readFile(sb.configFile());
  writeFile(sb.configFile(), kMark + config, 0600);
  const RunResult bomConfig = sb.vellum({"verify", "alice", "--pinned", plainPins});
  EXPECT_EQ(bomConfig.status, 0) << bomConfig.err;
  EXPECT_EQ(bomConfig.out, plain.out);
  for (const Endian order : {Endian::little, Endian::big}) {
    const std::string wide = utf16(config, order);
    writeFile(sb.configFile(), wide, 0600);
    runSteps(sb, {
                     {"config in UTF-16, verify", {"verify", "alice"}, 1, refused("config " + sb.configFile())},
                     {"config in UTF-16, publish", {"publish", bomPub}, 1, refused("config " + sb.configFile())},
                 });
    EXPECT_EQ(readFile(sb.configFile()), wide);
  }
}

}  // namespace
