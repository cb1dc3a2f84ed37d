/*
 * Tests command-line parsing at two levels: FlagSet, which registers typed flags and parses up to
 * the first positional, and cli::parseFlags, which accepts flags and positionals in any order and
 * returns the positionals. Registering a flag yields a pointer through which its parsed value is
 * read later, so the tests build a set, parse, then look through the pointers. Parsed values stay
 * in the set, which is why the table tests make a new one for each row. Diagnostics and help go to
 * standard error, so that stream is captured around each parseFlags call and compared as well.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The flags of two real commands: publish (values only) and watch (a boolean).
struct Flags {
  // Has to stay the first member: members are initialised in declaration order, and the
  // initialisers below register their flags on it. The pointers refer to values that belong to
  // this set.
  cli::FlagSet set{"publish"};
  std::string* label = set.String("label", "", "key label");
  util::Duration* expires = set.Duration("expires", 0s, "expiry");
  std::string* keyFile = set.String("key-file", "", "private key");
  // Its default is not zero, unlike that of expires. The error table uses it for a number without
  // a unit.
  util::Duration* interval = set.Duration("interval", 5min, "poll interval");
  bool* once = set.Bool("once", false, "check once");
};

// The expected results follow from two steps. Arguments are first divided: one that starts with a
// dash takes the next argument along unless it contains "=" or is named in boolFlags, and the rest
// are positional. The flag part is then parsed until something ends it. So in "-- --label x
// key.pub" the "--" takes "--label" along, x and key.pub are positional, and no label is set.
TEST(ParseFlags, Table) {
  struct Case {
    Strings args;
    // Names without dashes. It has to agree with the flags registered through Bool, since it
    // decides whether the argument after a flag belongs to that flag.
    std::set<std::string> boolFlags;
    Strings positional;
    std::string label;
    // These defaults equal the ones registered in Flags, so a row that leaves them out also
    // asserts that the flag was not changed.
    util::Duration expires = 0s;
    bool once = false;
  };
  const std::set<std::string> watch = {"once"};
  // Two rows show what boolFlags is for. With "once" listed, "--once alice" gives the positional
  // alice. Without it, alice is filed with the flags, the parser sets once, meets alice and stops,
  // and in "--once alice --label w k" only k is returned and label stays empty.
  const Case cases[] = {
      // Flags before, between or after the positionals; one or two dashes; "=".
      {{"--label", "work", "key.pub"}, {}, {"key.pub"}, "work"},
      {{"key.pub", "--label", "work"}, {}, {"key.pub"}, "work"},
      {{"--label=work", "key.pub"}, {}, {"key.pub"}, "work"},
      {{"-label", "work", "key.pub"}, {}, {"key.pub"}, "work"},
      {{"-label=work", "key.pub"}, {}, {"key.pub"}, "work"},
      {{"a", "--label", "w", "b", "--expires", "2160h", "c"}, {}, {"a", "b", "c"}, "w", 2160h},
      {{"--label=a=b"}, {}, {}, "a=b"},
      {{"--label="}, {}, {}, ""},
      {{"--label", "x", "--label", "y"}, {}, {}, "y"},  // the last one wins
      {{"--label", ""}, {}, {}, ""},
      {{"", "--label", "w"}, {}, {""}, "w"},  // the empty string is positional
      // A value-taking flag swallows whatever follows.
      {{"--label", "--expires", "1h"}, {}, {"1h"}, "--expires"},
      {{"--label", "-"}, {}, {}, "-"},
      {{"--expires", "-5m", "k"}, {}, {"k"}, "", -5min},
      {{"--expires=0", "k"}, {}, {"k"}, ""},
      // Boolean flags: alone, or "=true"/"=false"; the handle stays positional.
      {{"alice", "--once"}, watch, {"alice"}, "", 0s, true},
      {{"--once", "alice"}, watch, {"alice"}, "", 0s, true},
      {{"--once=false", "alice"}, watch, {"alice"}, "", 0s, false},
      {{"-once=true", "alice"}, watch, {"alice"}, "", 0s, true},
      {{"--once=1", "--once=F", "alice"}, watch, {"alice"}, "", 0s, false},
      {{"--once=T"}, watch, {}, "", 0s, true},
      // A boolean flag missing from boolFlags takes the next argument as its
      // value, so the parser stops there: the handle is lost, later flags too.
      {{"--once", "alice"}, {}, {}, "", 0s, true},
      {{"--once", "alice", "--label", "w", "k"}, {}, {"k"}, "", 0s, true},
      // "--" and "-" end flag parsing; the argument after them is taken as
      // their value, later flags are ignored, positionals are still returned.
      {{"--", "--label", "x", "key.pub"}, {}, {"x", "key.pub"}, ""},
      {{"a", "-", "--label", "w", "b"}, {}, {"a", "w", "b"}, ""},
      {{"--label", "w", "--", "x", "--expires", "1h", "k"}, {}, {"k"}, "w"},
      {{"--once", "--", "--once=false"}, watch, {}, "", 0s, true},
      {{"key.pub", "--"}, {}, {"key.pub"}, ""},
  };
  for (const auto& c : cases) {
    Flags f;
    // Only one capture can be active at a time, so it is ended right after the call. An ASSERT
    // that returned in between would leave it running into the next test.
    testing::internal::CaptureStderr();
    auto pos = cli::parseFlags(f.set, c.args, c.boolFlags);
    const std::string err = testing::internal::GetCapturedStderr();
    std::string shown;
    // The brackets make empty arguments visible: {"", "--label", "w"} is shown as [][--label][w].
    for (const auto& a : c.args) shown += "[" + a + "]";
    ASSERT_TRUE(pos) << shown << ": " << pos.error().text();
    EXPECT_EQ(*pos, c.positional) << shown;
    EXPECT_EQ(*f.label, c.label) << shown;
    EXPECT_EQ(*f.expires, c.expires) << shown;
    EXPECT_EQ(*f.once, c.once) << shown;
    // A successful parse prints nothing, even where later flags were ignored after "--" or "-".
    EXPECT_EQ(err, "") << shown;
  }
}

// The messages name a flag with one dash however it was typed, as "--bogus" gives "-bogus". Bad
// syntax is the exception and quotes the argument as given. An empty value is legal for a string
// flag but not for a boolean, so "--once=" fails while "--label=" passes in the table above.
TEST(ParseFlags, Errors) {
  struct Case {
    Strings args;
    std::set<std::string> boolFlags;
    std::string error;
  };
  const std::set<std::string> watch = {"once"};
  const Case cases[] = {
      {{"--bogus", "key.pub"}, {}, "flag provided but not defined: -bogus"},
      {{"key.pub", "-x=1"}, {}, "flag provided but not defined: -x"},
      {{"--Label", "w"}, {}, "flag provided but not defined: -Label"},  // names are case-sensitive
      {{"--label"}, {}, "flag needs an argument: -label"},
      {{"k", "--expires"}, {}, "flag needs an argument: -expires"},
      {{"--expires", "soon"}, {}, "invalid value \"soon\" for flag -expires: time: invalid duration \"soon\""},
      {{"--expires", "7d"}, {}, "invalid value \"7d\" for flag -expires: time: unknown unit \"d\" in duration \"7d\""},
      {{"--interval=10"}, {}, "invalid value \"10\" for flag -interval: time: missing unit in duration \"10\""},
      {{"--once=maybe", "alice"}, watch, "invalid boolean value \"maybe\" for -once: parse error"},
      {{"--once="}, watch, "invalid boolean value \"\" for -once: parse error"},
      {{"---label", "w"}, {}, "bad flag syntax: ---label"},
      {{"--=w"}, {}, "bad flag syntax: --=w"},
      {{"-=w"}, {}, "bad flag syntax: -=w"},
      // The first bad flag decides; later ones are not looked at.
      {{"--bogus", "--once=maybe"}, watch, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    Flags f;
    testing::internal::CaptureStderr();
    auto pos = cli::parseFlags(f.set, c.args, c.boolFlags);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(pos) << c.error;
    EXPECT_EQ(pos.error().text(), c.error);
    // Callers tell a help request from a mistake by this type, not by the text, so an ordinary
    // flag error must not carry it.
    EXPECT_EQ(pos.error().find<cli::HelpRequested>(), nullptr);
    // The one-line diagnostic, then the summary, on standard error.
    EXPECT_EQ(err, c.error + "\n" + f.set.Usage()) << c.error;
  }
}

TEST(ParseFlags, HelpPrintsSummaryAndFails) {
  for (const char* spelling : {"-h", "-help", "--help", "--h"}) {
    // The help flag stands alone, after a positional, and after a flag that already has its value.
    // In the last list w is the value of --label, so the spelling behind it is read as a flag;
    // directly after --label it would be swallowed as the label.
    for (const Strings& args : {Strings{spelling}, Strings{"key.pub", spelling}, Strings{"--label", "w", spelling}}) {
      Flags f;
      testing::internal::CaptureStderr();
      auto pos = cli::parseFlags(f.set, args, {});
      const std::string err = testing::internal::GetCapturedStderr();
      ASSERT_FALSE(pos) << spelling;
      EXPECT_EQ(pos.error().text(), "flag: help requested");
      EXPECT_NE(pos.error().find<cli::HelpRequested>(), nullptr);
      // Help prints the summary alone, without the diagnostic line that comes before it for other
      // errors.
      EXPECT_EQ(err, f.set.Usage()) << spelling;
    }
  }
  // After "--" nothing is parsed, a help flag included.
  Flags f;
  testing::internal::CaptureStderr();
  // The "--" takes x along as its value, and -h is filed with the flags but lies beyond the point
  // where parsing ends. That leaves no positional at all, which is why the result is empty instead
  // of holding x.
  auto pos = cli::parseFlags(f.set, {"--", "x", "-h"}, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(pos) << pos.error().text();
  EXPECT_TRUE(pos->empty());
}

// Covers the layout rules: a backquoted word in the help text replaces the type name and loses its
// quotes, a one-letter boolean keeps its help on the same line, and further help lines get the
// same indent. A default is shown only when it is not the type's zero value, so "", false and 0s
// are left out, and strings are shown quoted.
TEST(FlagSet, UsageSummary) {
  cli::FlagSet set("watch");
  set.Duration("interval", 5min, "time between checks");
  set.Bool("once", false, "check once and exit with status 3 on a change");
  set.String("pinned", "", "pinned identity keys `FILE`");
  set.String("server", "https://k.example", "service base URL");
  set.Bool("v", true, "verbose");
  set.Duration("wait", 0s, "extra wait\nsecond line");
  EXPECT_EQ(set.Usage(),
            "Usage of watch:\n"
            "  -interval duration\n"
            "    \ttime between checks (default 5m0s)\n"
            "  -once\n"
            "    \tcheck once and exit with status 3 on a change\n"
            "  -pinned FILE\n"
            "    \tpinned identity keys FILE\n"
            "  -server string\n"
            "    \tservice base URL (default \"https://k.example\")\n"
            "  -v\tverbose (default true)\n"
            "  -wait duration\n"
            "    \textra wait\n"
            "    \tsecond line\n");
  // A set without flags still prints its heading.
  EXPECT_EQ(cli::FlagSet("ls").Usage(), "Usage of ls:\n");
  EXPECT_EQ(set.name(), "watch");
}

// The plain parser does no sorting of arguments. "pos" ends the first call, so -s keeps its
// default "d"; in the second call "-" ends parsing after x is stored, and y is never reached.
TEST(FlagSet, ParseStopsAtFirstPositional) {
  cli::FlagSet set("t");
  std::string* s = set.String("s", "d", "");
  bool* b = set.Bool("b", false, "");
  ASSERT_TRUE(set.Parse({"-b", "pos", "-s", "x"}));
  EXPECT_TRUE(*b);
  EXPECT_EQ(*s, "d");
  ASSERT_TRUE(set.Parse({"-s", "x", "-", "-s", "y"}));
  EXPECT_EQ(*s, "x");
}

// The statement of a death test runs in a child process, so each set is built inside it and the
// abort doesn't end the test run. The pattern is matched against what the child writes to standard
// error.
TEST(FlagSetDeathTest, DuplicateOrMalformedNamesAreProgrammingErrors) {
  EXPECT_DEATH(
      {
        cli::FlagSet set("t");
        set.String("label", "", "");
        set.Bool("label", false, "");
      },
      "check failed");
  // A name containing "=" could not be told apart on the command line: "-a=b" reads as flag a with
  // the value b.
  EXPECT_DEATH(
      {
        cli::FlagSet set("t");
        set.String("a=b", "", "");
      },
      "check failed");
}

}  // namespace
