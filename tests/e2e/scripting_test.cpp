// What scripts and schedulers use: --json on ls, verify and watch --once,
// -q on watch, -v's request log, and sync --port. The built program against
// the local directory service; each JSON document is read with simdjson and
// held against the text output of the same run without --json.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "e2e/crafted_keyset.h"
#include "e2e/harness.h"
#include "translog/translog.h"

namespace {

using namespace e2e;
using namespace e2e::crafted;
namespace dom = simdjson::dom;

// One parsed document; the elements live as long as it does.
class JSONDoc {
 public:
  // Throws on text that is not exactly one JSON document, so a second document or stray words
  // after the first fail the test. The text is copied into padded_ because simdjson reads some
  // bytes past the end of its input.
  explicit JSONDoc(const std::string& text) : padded_(text) {
    if (parser_.parse(padded_).get(root_) != simdjson::SUCCESS) throw std::runtime_error("not JSON: " + text);
  }
  dom::element root() const { return root_; }

 private:
  // The tape and the decoded strings that root_ points into belong to parser_, so an element kept
  // after the JSONDoc is gone would dangle.
  simdjson::padded_string padded_;
  dom::parser parser_;
  dom::element root_;
};

// A missing member, a member of another type and an e that is no object all end in the same
// exception, which fails the running test. The result is a copy, so it may outlive the document.
std::string str(dom::element e, const char* key) {
  std::string_view v;
  if (e[key].get(v) != simdjson::SUCCESS) throw std::runtime_error(std::string("no string member ") + key);
  return std::string(v);
}

bool boolean(dom::element e, const char* key) {
  bool v = false;
  if (e[key].get(v) != simdjson::SUCCESS) throw std::runtime_error(std::string("no boolean member ") + key);
  return v;
}

// The unsigned read also refuses negative and fractional numbers, so -1 or 1.5 throws instead of
// being converted.
std::uint64_t number(dom::element e, const char* key) {
  std::uint64_t v = 0;
  if (e[key].get(v) != simdjson::SUCCESS) throw std::runtime_error(std::string("no number member ") + key);
  return v;
}

// A member whose value is null still counts as present; an e that is no object gives false.
bool has(dom::element e, const char* key) { return e[key].error() == simdjson::SUCCESS; }

// Keeps the order of the document, so comparing the result with a list fixes the order of the
// members and also fails on an extra one. Throws when e is not an object.
std::vector<std::string> keysOf(dom::element e) {
  std::vector<std::string> out;
  for (const auto field : dom::object(e)) out.emplace_back(field.key);
  return out;
}

// The text output that the document stands for, rebuilt from its members:
// the panel, the profile lines, the key table (ASCII values only).
std::string panelOf(dom::element doc) {
  std::string out;
  for (dom::element f : dom::array(doc["findings"])) out += (boolean(f, "ok") ? "✓ " : "✗ ") + str(f, "text") + "\n";
  return out;
}

// The order of the blocks is the order of the text output: identities, domains, possession,
// hardware. A document without "profile" gives an empty string.
std::string profileOf(dom::element doc) {
  if (!has(doc, "profile")) return "";
  const dom::element p = doc["profile"];
  std::string out;
  for (dom::element id : dom::array(p["identities"])) {
    out += "✓ " + str(id, "provider") + " identity verified: " + str(id, "ref") + "\n";
  }
  for (dom::element d : dom::array(p["verified_domains"])) {
    out += "✓ " + std::string(std::string_view(d)) + " verified via DNS\n";
  }
  if (boolean(p, "possession_verified")) out += "✓ private-key possession verified\n";
  if (boolean(p, "hardware_attested")) out += "✓ hardware-backed key attested\n";
  return out;
}

// Widths are minimums: "laptop" is filled up to 16 columns, while a longer label would be printed
// whole and push the rest to the right. Active and expired keys come first, then the revoked ones.
std::string tableOf(dom::element keyset) {
  std::string out;
  for (dom::element k : dom::array(keyset["keys"])) {
    out += fmt::format("{:<16} {:<12} {:<10} {}\n", str(k, "label"), str(k, "type"), str(k, "status"),
                       str(k, "fingerprint"));
  }
  // The first ten characters of the time are its date as written: "2025-11-30T23:30:00-01:00"
  // gives 2025-11-30, although it is already 1 December in UTC.
  for (dom::element r : dom::array(keyset["revoked"])) {
    // The table's date is the day in the offset the time carries.
    out += fmt::format("{:<16} {:<12} revoked {}", str(r, "label"), "", str(r, "revoked_at").substr(0, 10));
    // A revocation without a reason has no such member, and its line ends after the date with no
    // empty brackets.
    if (has(r, "reason")) out += " (" + str(r, "reason") + ")";
    out += "\n";
  }
  return out;
}

// The fields stand in the order of the JSON members, which is also the order the initializers in
// aliceKeys() rely on.
struct KeyWant {
  std::string kind, label, type, state, status, fingerprint;
};

// The size is asserted before the loop because want is indexed by position. A failed ASSERT leaves
// this helper only; the calling test goes on.
void expectKeys(dom::element keyset, const std::vector<KeyWant>& want) {
  const dom::array keys = keyset["keys"];
  ASSERT_EQ(keys.size(), want.size());
  std::size_t i = 0;
  for (dom::element k : keys) {
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(keysOf(k), (std::vector<std::string>{"kind", "label", "type", "state", "status", "fingerprint"}));
    EXPECT_EQ(str(k, "kind"), want[i].kind);
    EXPECT_EQ(str(k, "label"), want[i].label);
    EXPECT_EQ(str(k, "type"), want[i].type);
    EXPECT_EQ(str(k, "state"), want[i].state);
    EXPECT_EQ(str(k, "status"), want[i].status);
    EXPECT_EQ(str(k, "fingerprint"), want[i].fingerprint);
    ++i;
  }
}

// gtest builds a new fixture for every test, so each test has its own server, keys and published
// keyset, and a test may replace alice's keyset without disturbing the next one.
class Scripting : public testing::Test {
 protected:
  // Signs and publishes alice's keyset at sequence 1, then sets her profile. The key pairs have to
  // be made first, because the draft and its entries are built from them.
  void SetUp() override {
    id = std::make_unique<KeyPair>(makeKey(keys, "id"));
    laptop = std::make_unique<KeyPair>(makeKey(keys, "laptop"));
    phone = std::make_unique<KeyPair>(makeKey(keys, "phone"));
    old = std::make_unique<KeyPair>(makeKey(keys, "old"));
    alice = draft("alice", 1, *id);
    // One key without an expiry, one that is valid until 2099 and one that has expired. The
    // expired one ends at 23:04:05-08:00, which is 2020-01-02 in UTC, yet aliceKeys() wants
    // "expired 2020-01-01": the day is read in the offset as written.
    alice.Keys = {sshEntry(*laptop, "laptop"), sshEntry(*phone, "phone", at("2099-05-06T10:00:00+02:00")),
                  sshEntry(*old, "old", at("2020-01-01T23:04:05-08:00"))};
    // The first revocation has a label and a reason, the second has neither. The two show that an
    // empty label stays in the JSON as a member while an empty reason is left out.
    alice.Revoked = {revocation("SHA256:stolenstolenstolenstolenstolenstolenstole", "stolen",
                                "2025-11-30T23:30:00-01:00", "lost on a train"),
                     revocation("SHA256:bareabareabareabareabareabareabareabareabar", "", "2026-01-02T00:00:00Z", "")};
    publish(srv, alice, *id);
    // The unverified domain and the false hardware_attested are there to be absent from the
    // output: the profile text expected further down names neither.
    setProfile(srv, R"({"handle":"alice",
      "identities":[{"provider":"github","ref":"alice-gh","last_checked_at":"2026-01-01T00:00:00Z"}],
      "domains":[{"domain":"alice.example","verified":true},{"domain":"not-yet.example","verified":false}],
      "possession_verified":true,"hardware_attested":false})");
  }

  // "state" is the bare word for programs and "status" the wording of the table, with the date in
  // it. Reads the key pairs, so it can be called only once SetUp has run.
  std::vector<KeyWant> aliceKeys() const {
    return {{"ssh", "laptop", "ED25519", "active", "active", laptop->fingerprint},
            {"ssh", "phone", "ED25519", "active", "active (until 2099-05-06)", phone->fingerprint},
            {"ssh", "old", "ED25519", "expired", "expired 2020-01-01", old->fingerprint}};
  }

  DevServer srv{std::vector<std::string>{"--test-hooks"}};
  // Declared before the key pairs, so the directory is removed after they are destroyed.
  TempDir keys{"vellum-scripting-keys"};
  // Null until SetUp fills them, since makeKey needs the directory above.
  std::unique_ptr<KeyPair> id, laptop, phone, old;
  keyset::Keyset alice;
};

// verify --json: the same verdict, status and standard error as the text,
// and members from which the text can be rebuilt line for line.
TEST_F(Scripting, VerifyJSONSaysWhatThePanelSays) {
  KeyPair carolId = makeKey(keys, "carol-id");
  keyset::Keyset carol = draft("carol", 1, carolId);
  // Issued ten days ago and ended three days ago, so the keyset is correctly signed but past its
  // date.
  carol.IssuedAt = nowSeconds().add(-std::chrono::hours(240));
  carol.ValidUntil = nowSeconds().add(-std::chrono::hours(72));
  publish(srv, carol, carolId);

  struct Case {
    std::string name;
    std::string fault;
    std::string handle;
    std::string verdict;
    int status;
    // For the verified case an empty value is meant literally: standard error must be empty.
    std::string err;  // empty: the error line is the document's "error"
    std::vector<std::string> failedLines;
  };
  // "failed" and "refused" both exit with 1 but differ in shape. A failed run goes through to the
  // end and still carries profile and keyset; a refused one stops early and has "error" in their
  // place.
  const std::vector<Case> cases = {
      {"every check passes", "none", "alice", "verified", 0, "", {}},
      {"log head differs",
       "head-mismatch",
       "alice",
       "failed",
       1,
       "error: verification finished with failures\n",
       {"log head does not match the served keyset (split view?)"}},
      {"empty log",
       "empty-log",
       "alice",
       "failed",
       1,
       "error: verification finished with failures\n",
       {"no transparency log entries found"}},
      {"expired keyset", "none", "carol", "refused", 1, "", {}},
      {"no keyset", "none", "nobody", "refused", 1, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every round, "none" included, so the fault of one case does not reach the next.
    srv.setFault(c.fault);
    // A home for each run, so nothing the text run may leave behind can change what the JSON run
    // says.
    Sandbox textReader, jsonReader;
    configure(textReader, srv);
    configure(jsonReader, srv);
    const RunResult text = textReader.vellum({"verify", c.handle});
    const RunResult json = jsonReader.vellum({"verify", "--json", c.handle});
    EXPECT_EQ(json.status, c.status);
    EXPECT_EQ(text.status, c.status);
    EXPECT_EQ(json.err, text.err);

    const JSONDoc doc(json.out);
    const dom::element d = doc.root();
    EXPECT_EQ(str(d, "format"), "vellum-json/v1");
    EXPECT_EQ(str(d, "command"), "verify");
    EXPECT_EQ(str(d, "server"), srv.url());
    EXPECT_EQ(str(d, "handle"), c.handle);
    EXPECT_EQ(str(d, "verdict"), c.verdict);
    // The member has to be there even when there is nothing to warn of, because the conversion to
    // an array throws if it is missing.
    EXPECT_EQ(dom::array(d["warnings"]).size(), 0u);
    std::vector<std::string> failed;
    for (dom::element f : dom::array(d["findings"])) {
      if (!boolean(f, "ok")) failed.push_back(str(f, "text"));
    }

    if (c.verdict == "refused") {
      EXPECT_EQ(keysOf(d), (std::vector<std::string>{"format", "command", "server", "handle", "verdict", "error",
                                                     "findings", "warnings"}));
      // The document's "error" is the line on standard error without its "error: " prefix and
      // newline.
      EXPECT_EQ(json.err, "error: " + str(d, "error") + "\n");
      // What the panel printed before the refusal, and nothing else.
      EXPECT_EQ(text.out, panelOf(d));
      // Carol's keyset is served and then rejected, which leaves one failed finding; the expiry is
      // reported under the signature line. For nobody there is nothing to check, so no finding
      // fails and the 404 is the whole story.
      if (c.handle == "carol") {
        ASSERT_EQ(failed.size(), 1u);
        // Tests for a prefix: rfind with position 0 can match at the start only. The words after
        // it are not fixed here.
        EXPECT_EQ(failed[0].rfind("keyset signature INVALID: ", 0), 0u) << failed[0];
      } else {
        EXPECT_EQ(failed.size(), 0u);
        EXPECT_EQ(str(d, "error"), "server: no keyset for nobody (HTTP 404)");
      }
      continue;
    }
    EXPECT_EQ(json.err, c.err);
    EXPECT_EQ(failed, c.failedLines);
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"format", "command", "server", "handle", "verdict", "findings",
                                                   "warnings", "profile", "keyset"}));
    // Every byte of the text must come out of the document: panel, profile, one blank line, table.
    // This holds for the failed verdicts too, since those runs still print the keyset.
    EXPECT_EQ(text.out, panelOf(d) + profileOf(d) + "\n" + tableOf(d["keyset"]));
    // Fixed as a literal as well, because the comparison above would still hold if the text and
    // the document both dropped a line.
    EXPECT_EQ(profileOf(d),
              "✓ github identity verified: alice-gh\n✓ alice.example verified via DNS\n"
              "✓ private-key possession verified\n");
    const dom::element ks = d["keyset"];
    EXPECT_EQ(number(ks, "sequence"), 1u);
    EXPECT_EQ(str(ks, "valid_until"), util::formatRFC3339Seconds(alice.ValidUntil));
    expectKeys(ks, aliceKeys());
  }
  srv.setFault("none");
}

TEST_F(Scripting, LsJSON) {
  Sandbox sb;
  // The handle goes into the configuration for the case that gives none on the command line.
  configure(sb, srv, "alice");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string handle;
    bool published;
  };
  // The flag is taken before and after the handle, and "@alice" is reported as "alice". A handle
  // without a keyset is an answer here, with status 0 and "published" false, whereas verify
  // refuses it with status 1.
  const std::vector<Case> cases = {
      {"named handle", {"ls", "--json", "@alice"}, "alice", true},
      {"configured handle", {"ls", "--json"}, "alice", true},
      {"no keyset", {"ls", "nobody", "--json"}, "nobody", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = sb.vellum(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The parser would accept a document without a final newline, so the newline is checked on the
    // raw output.
    ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
    const JSONDoc doc(r.out);
    const dom::element d = doc.root();
    EXPECT_EQ(str(d, "format"), "vellum-json/v1");
    EXPECT_EQ(str(d, "command"), "ls");
    EXPECT_EQ(str(d, "handle"), c.handle);
    EXPECT_EQ(boolean(d, "published"), c.published);
    if (!c.published) {
      EXPECT_EQ(keysOf(d), (std::vector<std::string>{"format", "command", "server", "handle", "published"}));
      continue;
    }
    const dom::element ks = d["keyset"];
    EXPECT_EQ(keysOf(ks), (std::vector<std::string>{"sequence", "valid_until", "keys", "revoked"}));
    expectKeys(ks, aliceKeys());
    const dom::array revoked = ks["revoked"];
    ASSERT_EQ(revoked.size(), 2u);
    // The time keeps its -01:00 offset and is not turned into UTC. The second entry below still
    // has "label", which is empty, but no "reason".
    EXPECT_EQ(keysOf(revoked.at(0)), (std::vector<std::string>{"label", "fingerprint", "revoked_at", "reason"}));
    EXPECT_EQ(str(revoked.at(0), "revoked_at"), "2025-11-30T23:30:00-01:00");
    EXPECT_EQ(str(revoked.at(0), "reason"), "lost on a train");
    EXPECT_EQ(keysOf(revoked.at(1)), (std::vector<std::string>{"label", "fingerprint", "revoked_at"}));
    EXPECT_EQ(str(revoked.at(1), "fingerprint"), "SHA256:bareabareabareabareabareabareabareabareabar");
    // The table says the same.
    EXPECT_EQ(sb.vellum({"ls", "alice"}).out, tableOf(ks));
  }
}

// watch --once with --json and -q, step by step on one watch state.
TEST_F(Scripting, WatchJSONAndQuiet) {
  Sandbox sb;
  configure(sb, srv);
  const std::string state = sb.configHome() + "/vellum/watch-alice.json";
  // The hash is taken over the payload, not the signature, so signing alice once more gives the
  // hash of the keyset SetUp published.
  const std::string h1 = translog::HashPayload(sign(alice, *id).Payload);
  // A copy, so alice stays at sequence 1 and can be stored again at the end. The second keyset
  // drops the last entry, "old".
  keyset::Keyset next = alice;
  next.Sequence = 2;
  next.Keys.pop_back();
  const keyset::Signed second = sign(next, *id);
  const std::string h2 = translog::HashPayload(second.Payload);
  // The first step starts from a state that holds alice's current keyset.
  ASSERT_EQ(sb.vellum({"watch", "alice", "--once"}).status, 0);

  // An empty change marks a step whose whole output is compared with out; otherwise the output is
  // parsed and out is ignored.
  struct Step {
    std::string name;
    std::vector<std::string> args;
    bool publishSecond;  // before the step
    bool forget;         // remove the state file before the step
    int status;
    std::string out;     // the text, when not JSON
    std::string change;  // the JSON's "change", when JSON
    std::string hash;    // and its "hash", whose keyset has sequence 1 (h1) or 2 (h2)
  };
  // The line shows the first 16 characters of each hash, while the JSON carries both in full.
  const std::string changed =
      "⚠ keyset for @alice CHANGED: sequence 1 → 2 (" + h1.substr(0, 16) + "… → " + h2.substr(0, 16) + "…)\n";
  // The order matters, as each step starts from the state file and the served keyset that the one
  // before it left. Three steps see h1 unchanged, the fourth publishes sequence 2, and the last
  // three forget the state and meet h2 as a first check. Quiet also silences the JSON document
  // when nothing changed, but not the change line, and status 3 marks the change.
  const std::vector<Step> steps = {
      {"unchanged, quiet", {"--once", "-q"}, false, false, 0, "", "", ""},
      {"unchanged, JSON", {"--once", "--json"}, false, false, 0, "", "unchanged", h1},
      {"unchanged, JSON and quiet", {"--once", "--json", "--quiet"}, false, false, 0, "", "", ""},
      {"changed, quiet: the line still comes", {"--once", "-q"}, true, false, 3, changed, "", ""},
      {"first check, quiet", {"--once", "--quiet"}, false, true, 0, "", "", ""},
      {"first check, JSON", {"--once", "--json"}, false, true, 0, "", "first", h2},
      {"first check, JSON and quiet", {"--once", "--json", "-q"}, false, true, 0, "", "", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.publishSecond) store(srv, "alice", second);
    // Without the state file the next run has nothing to compare with and reports a first check.
    if (s.forget) std::filesystem::remove(state);
    std::vector<std::string> args = {"watch", "alice"};
    args.insert(args.end(), s.args.begin(), s.args.end());
    const RunResult r = sb.vellum(args);
    EXPECT_EQ(r.status, s.status) << r.err;
    EXPECT_EQ(r.err, "");
    if (s.change.empty()) {
      EXPECT_EQ(r.out, s.out);
      continue;
    }
    const JSONDoc doc(r.out);
    const dom::element d = doc.root();
    EXPECT_EQ(str(d, "format"), "vellum-json/v1");
    EXPECT_EQ(str(d, "command"), "watch");
    EXPECT_EQ(str(d, "server"), srv.url());
    EXPECT_EQ(str(d, "handle"), "alice");
    EXPECT_EQ(str(d, "change"), s.change);
    EXPECT_EQ(str(d, "hash"), s.hash);
    EXPECT_EQ(number(d, "sequence"), s.hash == h1 ? 1u : 2u);
    // A first check has no earlier state, so the two "previous" members are absent rather than
    // null or zero.
    if (s.change == "first") {
      EXPECT_EQ(keysOf(d),
                (std::vector<std::string>{"format", "command", "server", "handle", "change", "sequence", "hash"}));
    } else {
      EXPECT_EQ(keysOf(d), (std::vector<std::string>{"format", "command", "server", "handle", "change", "sequence",
                                                     "hash", "previous_sequence", "previous_hash"}));
      // For an unchanged keyset the previous values are present and equal to the current ones.
      EXPECT_EQ(number(d, "previous_sequence"), number(d, "sequence"));
      EXPECT_EQ(str(d, "previous_hash"), s.hash);
    }
    // Compared byte for byte, which fixes the format of the state on disk. In the first-check step
    // the file was removed just before, so this also shows that the run wrote it again.
    EXPECT_EQ(readFile(state), fmt::format("{{\"sequence\":{},\"hash\":\"{}\"}}", number(d, "sequence"), s.hash));
  }

  // A change in a document, with the state it was compared with.
  store(srv, "alice", sign(alice, *id));
  // The last step recorded sequence 2 although it printed nothing, and the server now serves
  // sequence 1 again. Going back to a lower number counts as a change like any other: status 3,
  // from h2 to h1.
  const RunResult r = sb.vellum({"watch", "alice", "--once", "--json"});
  EXPECT_EQ(r.status, 3);
  const JSONDoc doc(r.out);
  EXPECT_EQ(str(doc.root(), "change"), "changed");
  EXPECT_EQ(number(doc.root(), "previous_sequence"), 2u);
  EXPECT_EQ(str(doc.root(), "previous_hash"), h2);
  EXPECT_EQ(str(doc.root(), "hash"), h1);

  // Without --once the command would keep running, so the combination is refused at once, with
  // nothing on standard output.
  const RunResult loop = sb.vellum({"watch", "alice", "--json"});
  EXPECT_EQ(loop.status, 1);
  EXPECT_EQ(loop.out, "");
  EXPECT_EQ(loop.err, "error: --json needs --once\n");
}

// -v: one line per request on standard error, nothing else changed, and
// never the token or a password.
TEST_F(Scripting, VerboseLogsEachRequestWithoutTheToken) {
  const std::string token = "tok-e2e-verbose-7f3a91";
  const std::string password = "pw-e2e-verbose-c0ffee";
  // Nothing is started on this port, so the request sent there gets no answer.
  const int closed = freePort();
  // Fetched directly from the server, to hold the byte count in the log against the real size of
  // the body.
  const std::string keysetBytes = std::to_string(srv.get("/v1/users/alice/keyset").body.size());
  // The case that uses this URL expects the plain base URL in the log, so the user name has to be
  // gone as well as the password.
  const std::string withPassword = "http://reader:" + password + "@127.0.0.1:" + std::to_string(srv.port());

  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Each request: the URL logged and its status ("" for no answer).
    std::vector<std::pair<std::string, std::string>> requests;
    int status;
  };
  const std::string base = srv.url();
  const std::string closedURL = "http://127.0.0.1:" + std::to_string(closed);
  // The requests are listed in the order they are sent, and the comparison fails on a missing,
  // extra or swapped one. ls and watch need the keyset alone, sync --dry-run adds the log and the
  // checkpoint, verify and gpg the user's profile too. A 404 for the keyset ends verify after one
  // request.
  const std::vector<Case> cases = {
      {"verify",
       {"verify", "alice", "-v"},
       {{base + "/v1/users/alice/keyset", "200"},
        {base + "/v1/users/alice/log", "200"},
        {base + "/v1/log/checkpoint", "200"},
        {base + "/v1/users/alice", "200"}},
       0},
      {"verify --json",
       {"verify", "--verbose", "alice", "--json"},
       {{base + "/v1/users/alice/keyset", "200"},
        {base + "/v1/users/alice/log", "200"},
        {base + "/v1/log/checkpoint", "200"},
        {base + "/v1/users/alice", "200"}},
       0},
      {"ls", {"ls", "--verbose"}, {{base + "/v1/users/alice/keyset", "200"}}, 0},
      {"watch", {"watch", "alice", "--once", "-v"}, {{base + "/v1/users/alice/keyset", "200"}}, 0},
      {"sync --dry-run",
       {"sync", "alice", "host.invalid", "--dry-run", "-v"},
       {{base + "/v1/users/alice/keyset", "200"},
        {base + "/v1/users/alice/log", "200"},
        {base + "/v1/log/checkpoint", "200"}},
       0},
      {"gpg",
       {"gpg", "alice", "-v"},
       {{base + "/v1/users/alice/keyset", "200"},
        {base + "/v1/users/alice/log", "200"},
        {base + "/v1/log/checkpoint", "200"},
        {base + "/v1/users/alice", "200"}},
       1},  // alice publishes no GPG key
      {"a 404", {"verify", "nobody", "-v"}, {{base + "/v1/users/nobody/keyset", "404"}}, 1},
      {"no answer", {"verify", "alice", "-v", "--server", closedURL}, {{closedURL + "/v1/users/alice/keyset", ""}}, 1},
      {"a password in the URL",
       {"ls", "alice", "-v", "--server", withPassword},
       {{base + "/v1/users/alice/keyset", "200"}},
       0},
  };
  // The groups are the URL, the status and the byte count. The duration has no group, since it
  // differs between runs.
  const std::regex answered(R"(vellum: GET (\S+) → ([0-9]+), ([0-9]+) bytes, [0-9]+ ms)");
  const std::regex unanswered(R"(vellum: GET (\S+) → no answer \(.+\), [0-9]+ ms)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> quiet;
    // The same command without its verbose flag gives the output that the verbose run is measured
    // against.
    for (const std::string& a : c.args) {
      if (a != "-v" && a != "--verbose") quiet.push_back(a);
    }
    // Each run in a home of its own: the first run of watch says more.
    Sandbox plainHome, verboseHome;
    configureServer(plainHome, srv.url(), token, "alice");
    configureServer(verboseHome, srv.url(), token, "alice");
    const RunResult plain = plainHome.vellum(quiet);
    const RunResult r = verboseHome.vellum(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, plain.out);
    // Both strings are looked for in both streams and in every case, including those that never
    // use the password.
    for (const std::string& secret : {token, password}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos);
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
    // The log's lines, then what the run says without -v.
    std::vector<std::pair<std::string, std::string>> logged;
    std::string rest;
    std::size_t pos = 0;
    while (pos < r.err.size()) {
      const std::size_t end = r.err.find('\n', pos);
      const std::string line = r.err.substr(pos, end - pos);
      // A last line without a newline makes find return npos; the position then jumps to the end
      // and the loop stops.
      pos = end == std::string::npos ? r.err.size() : end + 1;
      std::smatch m;
      // The matches point into line, so they are copied into logged before line goes out of scope.
      if (std::regex_match(line, m, answered)) {
        logged.emplace_back(m[1], m[2]);
        if (m[1] == base + "/v1/users/alice/keyset") {
          EXPECT_EQ(m[3], keysetBytes);
        }
      } else if (std::regex_match(line, m, unanswered)) {
        logged.emplace_back(m[1], "");
      } else {
        // A log line in the wrong form lands here too, and then makes the comparison with the
        // plain run fail.
        rest += line + "\n";
      }
    }
    // The transport's own words may carry how long a connection took
    // ("after 0 ms"), which differs from run to run.
    const std::regex elapsed(R"(after [0-9]+ ms)");
    EXPECT_EQ(std::regex_replace(rest, elapsed, "after N ms"), std::regex_replace(plain.err, elapsed, "after N ms"));
    EXPECT_EQ(logged, c.requests) << r.err;
  }
}

// sync --port: ssh is given "-p N" before the host; a port that is no port
// is refused before anything is fetched or started.
TEST_F(Scripting, SyncPort) {
  Sandbox sb;
  configure(sb, srv);
  TempDir bin{"vellum-scripting-bin"};
  const std::string argsFile = bin.file("ssh-args");
  // Stands in for ssh: writes its arguments to a file, one to a line, and then reads its input to
  // the end so that the program can write the whole script without hitting a closed pipe. An
  // argument with a space stays on one line, which is how "sh -s" shows up as a single argument.
  writeFile(bin.file("ssh"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + argsFile + "\ncat > /dev/null\n", 0755);
  RunOptions withWrapper;
  // The directory goes in front, so this ssh is found before a real one, and the rest of PATH
  // stays for the tools the script calls.
  withWrapper.env = {{"PATH", bin.path() + ":" + std::string(std::getenv("PATH"))}};

  struct Case {
    std::vector<std::string> flags;
    std::string sshArgs;  // empty: refused, ssh not started
    std::string err;
  };
  // Both ends of the range are tried from both sides: 1 and 65535 pass, 0 and 65536 do not. "0022"
  // reaches ssh as 22, so the number is parsed and written anew rather than handed on. "-22" is
  // taken as the value of --port, not as another flag, and a number too long for an integer gets
  // the same message as a word.
  const std::vector<Case> cases = {
      {{}, "deploy@host.example\nsh -s\n", ""},
      {{"--port", "2222"}, "-p\n2222\ndeploy@host.example\nsh -s\n", ""},
      {{"--port=65535"}, "-p\n65535\ndeploy@host.example\nsh -s\n", ""},
      {{"-port", "1"}, "-p\n1\ndeploy@host.example\nsh -s\n", ""},
      {{"--port", "0022"}, "-p\n22\ndeploy@host.example\nsh -s\n", ""},
      {{"--port", "0"}, "", "error: invalid port \"0\": must be a number from 1 to 65535\n"},
      {{"--port", "65536"}, "", "error: invalid port \"65536\": must be a number from 1 to 65535\n"},
      {{"--port", "99999999999999999999999"},
       "",
       "error: invalid port \"99999999999999999999999\": must be a number from 1 to 65535\n"},
      {{"--port", "22x"}, "", "error: invalid port \"22x\": must be a number from 1 to 65535\n"},
      {{"--port", "-22"}, "", "error: invalid port \"-22\": must be a number from 1 to 65535\n"},
      {{"--port", " 22"}, "", "error: invalid port \" 22\": must be a number from 1 to 65535\n"},
      {{"--port", "ssh"}, "", "error: invalid port \"ssh\": must be a number from 1 to 65535\n"},
  };
  const std::string note =
      "note: verifying TOFU (no --pinned file) — the signature was checked, but the identity key is trusted on "
      "first use\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.empty() ? "no --port" : c.flags.back());
    // Removes what the previous case wrote; otherwise a refused run would seem to have started
    // ssh.
    std::filesystem::remove(argsFile);
    std::vector<std::string> args = {"sync", "alice", "deploy@host.example"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult r = sb.vellum(args, withWrapper);
    if (c.sshArgs.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
      EXPECT_FALSE(std::filesystem::exists(argsFile));
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, note);
    // Two keys out of three: the expired "old" is not synced.
    EXPECT_EQ(r.out, "✓ synced @alice → deploy@host.example (2 keys, managed block)\n");
    EXPECT_EQ(readFile(argsFile), c.sshArgs);
  }
}

// refresh -q: nothing printed when --if-needed finds nothing to do; a
// re-sign is still reported.
TEST(ScriptingRefresh, QuietWhenThereIsNothingToDo) {
  DevServer srv{std::vector<std::string>{"--auto-approve", "--handle", "alice"}};
  Sandbox sb;
  sb.signInWithKeyFile(srv);
  const std::string config = readFile(sb.configFile());
  const std::string tokenKey = "\"token\": \"";
  // The token runs from just after the opening quote of its value to the next quote. It is read
  // here so that the loop can check that it never shows up on standard error.
  const auto from = config.find(tokenKey) + tokenKey.size();
  const std::string token = config.substr(from, config.find('"', from) - from);
  ASSERT_FALSE(token.empty());

  struct Case {
    std::vector<std::string> args;
    std::string outStart;  // empty: nothing at all
    std::size_t requests;  // logged with -v
  };
  // The cases share one home and run in order, so the sequence goes up to 2 and then 3. A requests
  // count of 0 means that nothing was logged, not that nothing was sent: without -v the log is
  // silent. With it, a check that finds nothing to do takes one request and a re-sign two.
  const std::vector<Case> cases = {
      {{"refresh", "--if-needed", "-q"}, "", 0},
      {{"refresh", "--if-needed", "--quiet", "-v"}, "", 1},
      {{"refresh", "--if-needed"}, "keyset valid until ", 0},
      // Less than 200 hours left: a re-sign, which -q does not hide.
      {{"refresh", "--if-needed", "-q", "--min-remaining", "200h"}, "✓ keyset re-signed: sequence 2, valid until ", 0},
      {{"refresh", "--quiet", "--verbose"}, "✓ keyset re-signed: sequence 3, valid until ", 2},
  };
  const std::regex logged(R"(vellum: (GET|POST) \S+ → 200, [0-9]+ bytes, [0-9]+ ms\n)");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const RunResult r = sb.vellum(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.outStart.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      // The date at the end of the line varies, so the start is compared, and the count makes sure
      // that no second line follows.
      EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    }
    std::string err = r.err;
    std::size_t requests = 0;
    // Cuts log lines off the front, one each round, and stops at the first text that is no log
    // line, which the next check then reports. The suffix becomes a new string before err is
    // overwritten, so the matches are not read after the text they point into has changed.
    for (std::smatch m; std::regex_search(err, m, logged) && m.position(0) == 0; err = m.suffix()) ++requests;
    EXPECT_EQ(err, "");
    EXPECT_EQ(requests, c.requests) << r.err;
    EXPECT_EQ(r.err.find(token), std::string::npos);
  }
}

}  // namespace
