// The configuration file and the gates: reading, writing and their errors.
// What depends on POSIX (the XDG directory rules, file modes, a file size
// limit in a forked child) and on ssh-keygen is in config_linux_test.cpp.

#include <gtest/gtest.h>

#include <string>

#include "cli/config.h"
#include "cli/config_fixture.h"
#include "platform/files.h"

namespace {

using clitest::Config;

// The em dash is spelled as its three UTF-8 bytes, so the expected text doesn't depend on the
// source encoding. The blank after \x94 also ends the escape, since a hex escape takes every hex
// digit that follows it.
const std::string kNotLoggedIn =
    "not logged in \xE2\x80\x94 run: vellum login --server https://your-key-server.example";
// anonClient's own message. It differs from the one above only in its first words, so the tests
// can tell which gate refused.
const std::string kNoServer =
    "no server configured \xE2\x80\x94 run: vellum login --server https://your-key-server.example";

// No writeRaw comes first, so not even the configuration directory exists. Loading still succeeds
// with five empty strings, and it is the gates that turn the empty fields into errors, each with
// its own text.
TEST_F(Config, MissingFileIsAnEmptyRecordAndIsNotCreated) {
  auto cfg = cli::loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Server, "");
  EXPECT_EQ(cfg->Token, "");
  EXPECT_EQ(cfg->Handle, "");
  EXPECT_EQ(cfg->IdentityKeyPath, "");
  EXPECT_EQ(cfg->IdentityPub, "");
  EXPECT_EQ(cli::requireAuth().error().text(), kNotLoggedIn);
  EXPECT_EQ(cli::anonClient().error().text(), kNoServer);
  // Checked after all three calls, and on the parent directory rather than on the file, so a
  // reader that merely created the directory would fail here too.
  EXPECT_EQ(platform::lookUp(dir_ / "cfg"), platform::Existence::missing);
}

// Corrupt means empty or blank input, broken syntax, invalid UTF-8, a top-level value that is not
// an object, or a known key holding the wrong type. A missing file is not in this group: it loads
// as an empty record, while a file of zero bytes is an error.
TEST_F(Config, CorruptFilesAreReportedAndLeftAlone) {
  struct Case {
    std::string bytes;
    // The bare reason, without the path. It is compared twice: as the tail of the full message and
    // as the whole text of the error's cause.
    std::string complaint;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{", "invalid JSON: missing or superfluous commas, braces, keys or values"},
      {"{\"server\": \"https://k.example\",}", "invalid JSON: missing or superfluous commas, braces, keys or values"},
      {"{} {}", "invalid JSON: missing or superfluous commas, braces, keys or values"},
      {"server = x", "invalid JSON: missing or superfluous commas, braces, keys or values"},
      {"nul", "problem while parsing an atom starting with the letter 'n'"},
      {"{\"server\": \"\xff\"}", "the input is not valid UTF-8"},
      {"[]", "cannot unmarshal array into the configuration object"},
      {"\"text\"", "cannot unmarshal string into the configuration object"},
      {"42", "cannot unmarshal number into the configuration object"},
      {"{\"server\": 5}", "cannot unmarshal number into field \"server\" of type string"},
      {"{\"token\": true}", "cannot unmarshal bool into field \"token\" of type string"},
      {"{\"handle\": [\"a\"]}", "cannot unmarshal array into field \"handle\" of type string"},
      {"{\"identity_pub\": {}}", "cannot unmarshal object into field \"identity_pub\" of type string"},
  };
  for (const auto& c : cases) {
    writeRaw(c.bytes);
    auto cfg = cli::loadConfig();
    ASSERT_FALSE(cfg) << c.bytes;
    EXPECT_EQ(cfg.error().text(), "config " + file() + " is corrupt: " + c.complaint) << c.bytes;
    // Has to be an ASSERT, because the next line dereferences the pointer. The cause is kept as a
    // separate error, so a caller can get at the reason without cutting up the message.
    ASSERT_NE(cfg.error().cause(), nullptr);
    EXPECT_EQ(cfg.error().cause()->text(), c.complaint);
    // The gates pass the same error on, and nothing repairs the file.
    EXPECT_EQ(cli::requireAuth().error().text(), cfg.error().text());
    EXPECT_EQ(cli::anonClient().error().text(), cfg.error().text());
    // readRaw gives "<missing>" when it can't read the file, so a deleted file fails this check as
    // well as a rewritten one.
    EXPECT_EQ(readRaw(), c.bytes);
  }
}

TEST_F(Config, ReadingMatchesKeysExactlyAndIgnoresOthers) {
  writeRaw(R"({
  "server": "https://keys.example",
  "Token": "wrong case is another key",
  "token": "t0k\u00e9n",
  "handle": null,
  "extra": {"nested": [1, 2, {"x": null}]},
  "identity_key_path": "C:\\Users\\me\\.ssh\\id_ed25519",
  "identity_pub": "ssh-ed25519 AAAA me@host",
  "server": "https://later.example"
})");
  auto cfg = cli::loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Server, "https://later.example");  // a repeated key: the last one wins
  EXPECT_EQ(cfg->Token, "t0k\xc3\xa9n");
  // A null counts as an absent key and leaves the field empty, whereas a number, bool, array or
  // object in such a field is reported as corrupt.
  EXPECT_EQ(cfg->Handle, "");
  EXPECT_EQ(cfg->IdentityKeyPath, "C:\\Users\\me\\.ssh\\id_ed25519");
  EXPECT_EQ(cfg->IdentityPub, "ssh-ed25519 AAAA me@host");

  // The extra keys are gone after the next save.
  ASSERT_TRUE(cli::saveConfig(*cfg));
  // Saving writes the record, not the text it was read from: "server" appears once with its last
  // value, the null handle becomes "", and the accented letter is written as plain UTF-8 instead
  // of an escape. Only the backslashes are escaped again.
  EXPECT_EQ(readRaw(),
            "{\n"
            "  \"server\": \"https://later.example\",\n"
            "  \"token\": \"t0k\xc3\xa9n\",\n"
            "  \"handle\": \"\",\n"
            "  \"identity_key_path\": \"C:\\\\Users\\\\me\\\\.ssh\\\\id_ed25519\",\n"
            "  \"identity_pub\": \"ssh-ed25519 AAAA me@host\"\n"
            "}");
}

// Checks the encoder without touching the disk. The server, token and handle are written even when
// empty, while the two identity members are left out independently of each other when empty. The
// rows also fix the two-blank indent, the member order and the absence of a final newline.
TEST_F(Config, EncodedLayout) {
  struct Case {
    // Filled by position: server, token, handle, identity key path, identity public key. All five
    // are strings, so swapping members in cliConfig would still compile and only shift the values.
    cli::cliConfig cfg;
    std::string want;
  };
  const Case cases[] = {
      {{}, "{\n  \"server\": \"\",\n  \"token\": \"\",\n  \"handle\": \"\"\n}"},
      {{"https://k.example", "tok", "alice", "", ""},
       "{\n  \"server\": \"https://k.example\",\n  \"token\": \"tok\",\n  \"handle\": \"alice\"\n}"},
      {{"s", "t", "h", "/home/a/.ssh/id", ""},
       "{\n  \"server\": \"s\",\n  \"token\": \"t\",\n  \"handle\": \"h\",\n  \"identity_key_path\": "
       "\"/home/a/.ssh/id\"\n}"},
      {{"s", "t", "h", "", "ssh-ed25519 AAAA"},
       "{\n  \"server\": \"s\",\n  \"token\": \"t\",\n  \"handle\": \"h\",\n  \"identity_pub\": \"ssh-ed25519 "
       "AAAA\"\n}"},
      {{"a\"b", "<&>", "tab\there", "", ""},
       "{\n  \"server\": \"a\\\"b\",\n  \"token\": \"\\u003c\\u0026\\u003e\",\n  \"handle\": \"tab\\there\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::encodeConfig(c.cfg), c.want);
}

TEST_F(Config, SaveErrorsComeBack) {
  ASSERT_TRUE(platform::mkdirAll(dir_ / "cfg", 0700));
  // The parent has to exist first, or this write would fail. A plain file now holds the name that
  // saveConfig needs for its directory, so the save stops at the mkdir step.
  ASSERT_TRUE(platform::writeFile(vellumDir(), "a file where the directory belongs", 0600));
  auto st = cli::saveConfig({"s", "t", "h", "", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + vellumDir() + ": not a directory");
}

// requireAuth needs both a server and a token; anonClient needs only a server. A token without a
// server therefore satisfies neither gate, and a server without a token satisfies just the second.
TEST_F(Config, GatesAndTheirClients) {
  struct Case {
    std::string server;
    std::string token;
    std::string authError;  // empty: requireAuth succeeds
    std::string anonError;  // empty: anonClient succeeds
    // Left empty where both gates refuse, since it is compared only when a client is returned.
    std::string base;
  };
  const Case cases[] = {
      {"", "", kNotLoggedIn, kNoServer, ""},
      {"", "tok", kNotLoggedIn, kNoServer, ""},
      {"https://keys.example", "", kNotLoggedIn, "", "https://keys.example"},
      {"https://keys.example", "tok", "", "", "https://keys.example"},
      {"https://keys.example/", "tok", "", "", "https://keys.example"},    // one "/" removed
      {"https://keys.example//", "tok", "", "", "https://keys.example/"},  // only one
      {"http://127.0.0.1:8080/base/", "tok", "", "", "http://127.0.0.1:8080/base"},
  };
  for (const auto& c : cases) {
    // Each row goes through the file: it is saved here and the gates load it again, so the row
    // also covers the round trip.
    ASSERT_TRUE(cli::saveConfig({c.server, c.token, "alice", "", ""}));
    auto auth = cli::requireAuth();
    if (c.authError.empty()) {
      ASSERT_TRUE(auth) << auth.error().text();
      EXPECT_EQ(auth->client.Base(), c.base);
      EXPECT_EQ(auth->client.Token(), c.token);
      EXPECT_EQ(auth->cfg.Server, c.server);
      EXPECT_EQ(auth->cfg.Handle, "alice");
    } else {
      ASSERT_FALSE(auth) << c.server;
      EXPECT_EQ(auth.error().text(), c.authError);
    }
    // Asked whatever requireAuth answered, because the row with a server but no token must fail
    // there and succeed here.
    auto anon = cli::anonClient();
    if (c.anonError.empty()) {
      ASSERT_TRUE(anon) << anon.error().text();
      EXPECT_EQ(anon->Base(), c.base);
      EXPECT_EQ(anon->Token(), c.token);  // a logged-in user's token goes along
    } else {
      ASSERT_FALSE(anon) << c.server;
      EXPECT_EQ(anon.error().text(), c.anonError);
    }
  }
}

}  // namespace
