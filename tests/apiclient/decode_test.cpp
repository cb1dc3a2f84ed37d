// The log answer read flat (decodeLogFlat) against the same answer read into
// entry records (decodeLog): the same entries or the same error for every
// answer, whether the answer is in the service's plain layout, which is read
// where it lies, or anything else, which the JSON parser reads.

#include "apiclient/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "translog/translog.h"
#include "util/time.h"

namespace {

namespace ad = apiclient::detail;

util::Time at(const char* rfc3339) { return *util::parseRFC3339(rfc3339); }

translog::Entry entry(std::uint64_t seq, std::string handle, std::string keyset, std::string prev, util::Time time,
                      std::string hash) {
  return {seq, std::move(handle), std::move(keyset), std::move(prev), time, std::move(hash)};
}

// The body as the client holds an answer (with the spare room that lets the
// parser read it in place), or as a string of exactly its own size.
std::shared_ptr<const std::string> held(const std::string& text, bool padded) {
  auto body = std::make_shared<std::string>();
  if (padded) body->reserve(text.size() + ad::kAnswerPadding);
  body->assign(text);
  if (!padded) body->shrink_to_fit();
  return body;
}

// Whether every text of every entry lies in the body's own bytes.
bool viewsTheAnswer(const translog::Log& log, const std::string& body) {
  const auto inside = [&body](std::string_view s) {
    return s.empty() || (s.data() >= body.data() && s.data() + s.size() <= body.data() + body.size());
  };
  return std::all_of(log.begin(), log.end(), [&](const translog::EntryView& e) {
    return inside(e.Handle) && inside(e.KeysetHash) && inside(e.PrevHash) && inside(e.EntryHash);
  });
}

enum class Read { inPlace, throughParser };

// An answer and what it decodes to: its entries (read where they lie or
// through the parser), or the decode's whole error.
struct Case {
  std::string body;
  std::vector<translog::Entry> entries;
  Read read = Read::inPlace;
  std::string error{};
};

void expectBothReadersAgree(const Case& c) {
  const auto records = ad::decodeLog(c.body);
  for (const bool padded : {true, false}) {
    SCOPED_TRACE(padded ? "padded" : "not padded");
    const auto body = held(c.body, padded);
    const auto flat = ad::decodeLogFlat(body);
    if (!c.error.empty()) {
      ASSERT_FALSE(records);
      EXPECT_EQ(records.error().text(), c.error);
      ASSERT_FALSE(flat);
      EXPECT_EQ(flat.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(records) << records.error().text();
    EXPECT_EQ(*records, c.entries);
    ASSERT_TRUE(flat) << flat.error().text();
    EXPECT_EQ(flat->Entries(), c.entries);
    EXPECT_EQ(viewsTheAnswer(*flat, *body), c.read == Read::inPlace);
  }
}

TEST(DecodeLogFlat, SameEntriesAsTheRecords) {
  const util::Time zero;
  const util::Time t = at("2025-02-01T10:00:00.5Z");
  const std::vector<Case> cases = {
      // The service's own layout.
      {R"([{"seq":2,"handle":"alice","keyset_hash":"k2","prev_hash":"p2","time":"2025-02-01T10:00:00.5Z",)"
       R"("entry_hash":"e2"},{"seq":0,"handle":"alice","keyset_hash":"k0","prev_hash":"p0",)"
       R"("time":"2025-01-31T09:30:00Z","entry_hash":"e0"}])",
       {entry(2, "alice", "k2", "p2", t, "e2"), entry(0, "alice", "k0", "p0", at("2025-01-31T09:30:00Z"), "e0")}},
      // Space between any two tokens, members in any order, members that
      // match no field, a time in another offset.
      {" [ {\n \"entry_hash\" : \"e\" ,\t\"x\":5, \"y\":\"z\",\"seq\" :3 ,\"w\":null,"
       "\"time\":\"2025-02-01T11:00:00.5+01:00\"} ]\r\n",
       {entry(3, "", "", "", at("2025-02-01T11:00:00.5+01:00"), "e")}},
      // A repeated member: the last one counts, and null leaves the field.
      {R"([{"handle":"a","handle":"b","seq":1,"seq":2,"time":"2025-02-01T10:00:00.5Z","time":null,"seq":null}])",
       {entry(2, "b", "", "", t, "")}},
      {R"([{"seq":null,"handle":null,"keyset_hash":null,"prev_hash":null,"time":null,"entry_hash":null},{}])",
       {entry(0, "", "", "", zero, ""), entry(0, "", "", "", zero, "")}},
      // Hashes are texts: whatever they hold is kept as it is.
      {R"([{"keyset_hash":"not hex","prev_hash":"","entry_hash":"ZZ~\u007f"}])",
       {entry(0, "", "not hex", "", zero, "ZZ~\x7f")},
       Read::throughParser},
      {"[{\"keyset_hash\":\"not hex\",\"prev_hash\":\"\",\"entry_hash\":\"ZZ~\x7f\"}]",
       {entry(0, "", "not hex", "", zero, "ZZ~\x7f")}},
      // Sequence numbers up to the largest; 19 digits are read in place.
      {R"([{"seq":9999999999999999999,"handle":"h"},{"seq":0}])",
       {entry(9999999999999999999u, "h", "", "", zero, ""), entry(0, "", "", "", zero, "")}},
      {R"([{"seq":18446744073709551615,"handle":"h"}])",
       {entry(18446744073709551615u, "h", "", "", zero, "")},
       Read::throughParser},
      // Escapes, in values and in keys, come out unescaped.
      {R"([{"handle":"al\u0069ce","keyset_hash":"a\"b","prev_hash":"c\\d","entry_hash":"\/\n"}])",
       {entry(0, "alice", "a\"b", "c\\d", zero, "/\n")},
       Read::throughParser},
      {R"([{"\u0073eq":5,"handle":"x"}])", {entry(5, "x", "", "", zero, "")}, Read::throughParser},
      {"[{\"handle\":\"\xc3\xa5lice\"}]", {entry(0, "\xc3\xa5lice", "", "", zero, "")}, Read::throughParser},
      // Members of other kinds that match no field are ignored.
      {R"([{"seq":1,"handle":"h","more":true,"o":{"seq":7},"a":[1],"n":-1,"f":1.5,"e":1e3}])",
       {entry(1, "h", "", "", zero, "")},
       Read::throughParser},
      {R"([null,{"handle":"h"}])",
       {entry(0, "", "", "", zero, ""), entry(0, "h", "", "", zero, "")},
       Read::throughParser},
      {"[]", {}},
      {" [ ] \n", {}},
      {"null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    expectBothReadersAgree(c);
  }
}

TEST(DecodeLogFlat, SameErrorsAsTheRecords) {
  const std::string structure =
      "json: The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.";
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      // Wrong kinds of values.
      {R"([{"seq":1},{"seq":"1"}])", R"(json: cannot decode string into unsigned integer at "[1].seq")"},
      {R"([{"seq":-1}])", R"(json: number -1 out of range for "[0].seq")"},
      {R"([{"seq":1.0}])", R"(json: cannot decode number into unsigned integer at "[0].seq")"},
      {R"([{"seq":true}])", R"(json: cannot decode bool into unsigned integer at "[0].seq")"},
      {R"([{"handle":5}])", R"(json: cannot decode number into string at "[0].handle")"},
      {R"([{"keyset_hash":{}}])", R"(json: cannot decode object into string at "[0].keyset_hash")"},
      {R"([{"prev_hash":[]}])", R"(json: cannot decode array into string at "[0].prev_hash")"},
      {R"([{"entry_hash":false}])", R"(json: cannot decode bool into string at "[0].entry_hash")"},
      {R"([{"time":5}])", R"(json: cannot decode number into timestamp at "[0].time")"},
      {R"([{"time":"yesterday"}])", R"(json: "[0].time": parsing time "yesterday": not an RFC 3339 date-time)"},
      {R"([1])", R"(json: cannot decode number into log entry at "[0]")"},
      {R"(["x"])", R"(json: cannot decode string into log entry at "[0]")"},
      {R"({"seq":1})", R"(json: cannot decode object into array at "answer")"},
      {R"("[]")", R"(json: cannot decode string into array at "answer")"},
      // Not JSON, or not one JSON value.
      {R"([{"seq":18446744073709551616}])", "json: Problem while parsing a number"},
      {R"([{"seq":01}])", "json: Problem while parsing a number"},
      {"[{\"handle\":\"a\x01\"}]",
       "json: Within strings, some characters must be escaped, we found unescaped characters"},
      {"[{\"handle\":\"\xff\"}]", "json: The input is not valid UTF-8"},
      {R"([{"handle":"a\x"}])", "json: Problem while parsing a string"},
      {R"([{"seq":nul}])", "json: Problem while parsing an atom starting with the letter 'n'"},
      {R"([{"seq":1}] x)", structure},
      {R"([{"seq":1}][])", structure},
      {R"([{"seq":1},])", structure},
      {R"([{"seq":1,}])", structure},
      {R"([{"seq":1})", structure},
      {R"([{"seq" 1}])", structure},
      {"", "json: unexpected end of input"},
      {" \n", "json: unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    expectBothReadersAgree({c.body, {}, Read::inPlace, c.error});
  }
}

// Strings are looked through eight bytes at a time: whatever spoils the
// layout is seen at any place in a word, and the last bytes of the answer too.
TEST(DecodeLogFlat, WhatSpoilsTheLayoutAnywhereInAString) {
  const struct {
    std::string bytes;
    Read read;
    std::string error;
  } spoilers[] = {
      {"", Read::inPlace, ""},
      {"\x7f~ ", Read::inPlace, ""},
      {"\\u0041", Read::throughParser, ""},
      {"\xc3\xa5", Read::throughParser, ""},
      {"\x1f", Read::inPlace, "json: Within strings, some characters must be escaped, we found unescaped characters"},
      {"\xff", Read::inPlace, "json: The input is not valid UTF-8"},
  };
  for (const auto& spoiler : spoilers) {
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string handle = std::string(at, 'a') + spoiler.bytes + "bc";
      Case c{R"([{"seq":1,"handle":")" + handle + R"("}])", {}, spoiler.read, spoiler.error};
      if (spoiler.error.empty()) {
        const auto records = ad::decodeLog(c.body);
        ASSERT_TRUE(records) << c.body << ": " << records.error().text();
        c.entries = *records;
        ASSERT_EQ(c.entries.size(), 1u);
        EXPECT_EQ(c.entries[0].Handle.size(), handle.size() - (spoiler.bytes == "\\u0041" ? 5 : 0));
      }
      {
        SCOPED_TRACE(c.body);
        expectBothReadersAgree(c);
      }
      // The string runs to the answer's last byte, and is not closed.
      c.body = R"([{"handle":")" + handle;
      c.entries.clear();
      c.read = Read::inPlace;
      c.error = "json: A string is opened, but never closed.";
      SCOPED_TRACE(c.body);
      expectBothReadersAgree(c);
    }
  }
}

std::string entryText(std::uint64_t seq, const std::string& handle) {
  const std::string hash(64, 'a');
  return R"({"seq":)" + std::to_string(seq) + R"(,"handle":")" + handle + R"(","keyset_hash":")" + hash +
         R"(","prev_hash":")" + hash + R"(","time":"2025-01-31T09:30:00Z","entry_hash":")" + hash + R"("})";
}

// A long answer: one escape anywhere sends the whole of it through the parser,
// and entries longer than the first still all fit.
TEST(DecodeLogFlat, LongAnswers) {
  const util::Time t = at("2025-01-31T09:30:00Z");
  const std::string hash(64, 'a');
  const auto answer = [&](std::size_t n, std::size_t escaped, Read read) {
    Case c;
    c.read = read;
    c.body = "[{}";
    c.entries.push_back(entry(0, "", "", "", util::Time(), ""));
    for (std::size_t i = 1; i < n; ++i) {
      const std::string handle = "user-" + std::to_string(i);
      c.body += "," + entryText(i, i == escaped ? "user-\\u0030" + std::to_string(i).substr(1) : handle);
      c.entries.push_back(
          entry(i, i == escaped ? "user-0" + std::to_string(i).substr(1) : handle, hash, hash, t, hash));
    }
    c.body += "]";
    return c;
  };
  expectBothReadersAgree(answer(3000, 0, Read::inPlace));
  expectBothReadersAgree(answer(3000, 2047, Read::throughParser));
  expectBothReadersAgree(answer(3000, 2999, Read::throughParser));
}

}  // namespace
