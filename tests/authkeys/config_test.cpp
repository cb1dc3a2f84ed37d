// The system configuration file: what each line means, and the whole error
// for each kind of mistake, naming the file and the line.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "authkeys/config.h"
#include "util/text.h"
#include "util/utf16.h"

namespace {

using namespace std::chrono_literals;
using authkeys::Account;
using authkeys::Config;
using authkeys::ParseConfig;

const std::string kPath = "/etc/vellum/authorized-keys.conf";
const std::string kRequired = "server https://keys.example.org\npinned /etc/vellum/pinned\n";

// What kRequired parses to: the two required values, with every other field left at the default
// that Config gives it. The cases below change only the fields that their text sets.
Config base() {
  Config c;
  c.Server = "https://keys.example.org";
  c.PinnedPath = "/etc/vellum/pinned";
  return c;
}

TEST(ParseConfig, ReadsEveryKeyword) {
  struct Case {
    const char* name;
    std::string text;
    Config want;
  };
  Config defaults = base();
  Config all = base();
  all.CacheDir = "/srv/cache";
  // From "1m30s": 60 s and 30 s. The timeout below comes from "1.5s", so a fraction of a second
  // must survive parsing.
  all.MaxAge = 90s;
  all.Timeout = 1500ms;
  // The handles come from the user line, the pattern from the from line and the last text from the
  // options line, all joined under the local account name. The trailing comment and the blanks
  // before it are not part of the options.
  all.Accounts["deploy"] = Account{{"alice", "bob"}, "10.0.0.0/8,192.168.1.*", "restrict,pty"};
  // An account with a user line alone has an empty pattern and empty options.
  all.Accounts["ops"] = Account{{"carol"}, "", ""};
  Config quoted = base();
  quoted.Accounts["deploy"] = Account{{"alice"}, "", "command=\"echo # not a comment\",no-pty"};
  // A bare 0 is accepted without a unit, while "timeout 5" in the next test is refused for lacking
  // one.
  Config zero = base();
  zero.MaxAge = 0s;
  // The handles keep the order of their first mention: "alice bob alice" gives alice, bob.
  Config once = base();
  once.Accounts["deploy"] = Account{{"alice", "bob"}, "", ""};

  const std::vector<Case> cases = {
      {"the required keywords alone: the defaults", kRequired, defaults},
      {"every keyword, comments, blank lines, tabs and any case",
       "# vellum-authorized-keys\n\n"
       "server   https://keys.example.org   # the directory service\n"
       "PINNED\t/etc/vellum/pinned\n"
       "  cache /srv/cache\n"
       "Max-Age 1m30s\n"
       "timeout 1.5s\n"
       "user deploy alice bob\n"
       "user ops carol\n"
       "from deploy 10.0.0.0/8,192.168.1.*\n"
       "options deploy restrict,pty   # no port forwarding\n"
       "   # an indented comment\n",
       all},
      {"a # inside double quotes belongs to the options",
       kRequired + "user deploy alice\noptions deploy command=\"echo # not a comment\",no-pty\n", quoted},
      {"max-age 0: always ask the service", kRequired + "max-age 0\n", zero},
      {"CR LF line ends", "server https://keys.example.org\r\npinned /etc/vellum/pinned\r\n", defaults},
      {"a handle named twice counts once", kRequired + "user deploy alice bob alice\n", once},
      {"a # inside a word is no comment", "server https://keys.example.org/#x\npinned /etc/vellum/pinned\n",
       [] {
         // A # starts a comment at the start of a line or after a blank. In "org/#x" it follows a
         // slash, so it stays in the value.
         Config c = base();
         c.Server = "https://keys.example.org/#x";
         return c;
       }()},
  };
  // The assertion inside the loop ends the whole test at the first text that fails to parse, so
  // later cases do not run then; the trace names the case that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseConfig(c.text, kPath);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// The texts are compared whole, so any change to the wording, the quoting or the line count of an
// error in the parser has to be made here too.
TEST(ParseConfig, NamesTheFileAndLineOfEachMistake) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string at = kPath + " line ";
  const std::vector<Case> cases = {
      {"unknown keyword", kRequired + "sever https://x.example\n", at + "3: unknown keyword \"sever\""},
      {"keyword without a value", "server\n", at + "1: server: missing value"},
      {"two values", "server https://a.example https://b.example\n", at + "1: server: takes one value"},
      {"keyword given twice", kRequired + "cache /a\ncache /b\n", at + "4: cache given twice (first on line 3)"},
      {"server that is no URL", "server keys.example.org\n",
       at + "1: server: not an http or https URL: \"keys.example.org\""},
      {"server of another scheme", "server ftp://keys.example.org\n",
       at + "1: server: not an http or https URL: \"ftp://keys.example.org\""},
      {"relative pinned file", "pinned pinned\n", at + "1: pinned: not an absolute path: \"pinned\""},
      {"relative cache", "cache cache\n", at + "1: cache: not an absolute path: \"cache\""},
      {"bad duration", kRequired + "max-age 5x\n", at + "3: max-age: time: unknown unit \"x\" in duration \"5x\""},
      {"duration without a unit", kRequired + "timeout 5\n", at + "3: timeout: time: missing unit in duration \"5\""},
      {"negative max-age", kRequired + "max-age -1m\n", at + "3: max-age: \"-1m\" must be zero or more"},
      {"zero timeout", kRequired + "timeout 0s\n", at + "3: timeout: \"0s\" must be more than zero"},
      {"user without a handle", kRequired + "user deploy\n", at + "3: user: expected 'user LOCAL HANDLE...'"},
      {"user alone", kRequired + "user\n", at + "3: user: expected 'user LOCAL HANDLE...'"},
      {"invalid handle", kRequired + "user deploy Alice\n", at + "3: user: invalid handle \"Alice\""},
      {"handle with a path in it", kRequired + "user deploy ../../etc\n", at + "3: user: invalid handle \"../../etc\""},
      {"one account on two user lines", kRequired + "user deploy alice\nuser deploy bob\n",
       at + "4: user deploy given twice (first on line 3)"},
      {"from without a pattern", kRequired + "user deploy alice\nfrom deploy\n",
       at + "4: from: expected 'from LOCAL PATTERN'"},
      {"from with two patterns", kRequired + "user deploy alice\nfrom deploy 10.0.0.1 10.0.0.2\n",
       at + "4: from: expected 'from LOCAL PATTERN'"},
      {"from with double quotes", kRequired + "user deploy alice\nfrom deploy \"10.0.0.1\"\n",
       at + "4: from: a pattern holds no double quote"},
      {"from with a quote left open", kRequired + "user deploy alice\nfrom deploy 10.0.0.1\"\n",
       at + "4: unterminated double quote"},
      {"from twice for an account", kRequired + "user deploy alice\nfrom deploy 10.0.0.1\nfrom deploy 10.0.0.2\n",
       at + "5: from deploy given twice (first on line 4)"},
      {"from for an account without a user line", kRequired + "from deploy 10.0.0.1\n",
       at + "3: from deploy: no user line for deploy"},
      {"options without text", kRequired + "user deploy alice\noptions deploy\n",
       at + "4: options: expected 'options LOCAL TEXT'"},
      {"options with a bare blank", kRequired + "user deploy alice\noptions deploy restrict, pty\n",
       at + "4: options: a blank outside double quotes would end the options field"},
      {"options with a quote left open", kRequired + "user deploy alice\noptions deploy command=\"true\n",
       at + "4: unterminated double quote"},
      {"options for an account without a user line", kRequired + "user ops carol\noptions deploy restrict\n",
       at + "4: options deploy: no user line for deploy"},
      {"a control character", kRequired + "user deploy alice\x1b[2J\n", at + "3: control character"},
      {"a carriage return inside a line", "server https://keys.example.org\rpinned /x\n", at + "1: control character"},
      {"no server", "pinned /etc/vellum/pinned\n", kPath + ": no server line"},
      {"no pinned file", "server https://keys.example.org\n",
       kPath + ": no pinned line (login access is never granted on trust on first use)"},
      {"an empty file", "", kPath + ": no server line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseConfig(c.text, kPath);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// As Windows editors save the file: a UTF-8 byte-order mark at its start is
// no part of the first line; UTF-16 is refused, naming the file.
TEST(ParseConfig, EditorEncodings) {
  const std::string mark(testutil::kUTF8Mark);
  // The first line is a comment, so a mark left in place would hide its # and turn the line into
  // an unknown keyword. Its CR LF end, followed by the LF ends of kRequired, also shows that one
  // file may mix both.
  const std::string plain = "# vellum-authorized-keys\r\n" + kRequired;
  // The encoding is refused for the file as a whole, so the error has no line number.
  const std::string refused = kPath + " is UTF-16; save it as UTF-8";
  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: reads as kRequired does
  } cases[] = {
      {"plain", plain, ""},
      {"UTF-8 mark", mark + plain, ""},
      {"UTF-8 mark before a keyword", mark + kRequired, ""},
      // Elsewhere the mark is part of the line, as before.
      {"UTF-8 mark on line 2", "# c\n" + mark + kRequired,
       kPath + " line 2: unknown keyword " + util::quote(mark + "server")},
      {"UTF-16LE", testutil::utf16(plain, testutil::Endian::little), refused},
      {"UTF-16BE", testutil::utf16(plain, testutil::Endian::big), refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseConfig(c.text, kPath);
    if (!c.error.empty()) {
      // A text accepted by mistake shows up as "parsed" in the failure message, and error() is not
      // called on a result that holds a value.
      EXPECT_EQ(got ? "parsed" : got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // The comment line and the mark leave no trace: the result equals that of the two required
    // lines alone.
    EXPECT_EQ(*got, base());
  }
}

}  // namespace
