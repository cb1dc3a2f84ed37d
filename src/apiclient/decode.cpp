#include "apiclient/decode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <simdjson.h>

#include "util/base64.h"
#include "util/json_parser.h"
#include "util/json_reader.h"
#include "util/text.h"
#include "util/time.h"

namespace apiclient::detail {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

util::Status mismatch(std::string_view path, const char* want, const element& v) {
  return util::fail(fmt::format("json: cannot decode {} into {} at {}", util::jsonTypeName(v.type(), "bool"), want,
                                util::quote(path)));
}

// Where a value stands in the answer: "identities[2].ref", "[0].seq", empty for
// the whole answer. Spelled out only for an error message, so that a long
// list costs no text per entry.
class Path {
 public:
  Path() = default;
  Path(const Path& parent, std::string_view key) : parent_(&parent), key_(key) {}
  Path(const Path& parent, std::size_t index) : parent_(&parent), index_(index), isIndex_(true) {}

  std::string text() const {
    if (parent_ == nullptr) return "";
    std::string up = parent_->text();
    if (isIndex_) return fmt::format("{}[{}]", up, index_);
    return up.empty() ? std::string(key_) : up + "." + std::string(key_);
  }

 private:
  const Path* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool isIndex_ = false;
};

// The whole answer is named as such.
std::string orAnswer(const Path& path) {
  std::string text = path.text();
  return text.empty() ? "answer" : text;
}

// The per-field readers below leave the field alone for null, as the decoding
// rules make null count as absent.

// A view of the parsed string, valid while the parser holds this document.
util::Status readString(const element& v, const Path& path, std::string_view& out) {
  if (v.is_null()) return {};
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return mismatch(path.text(), "string", v);
  out = s;
  return {};
}

util::Status readString(const element& v, const Path& path, std::string& out) {
  std::string_view s;
  VELLUM_TRY(readString(v, path, s));
  if (!v.is_null()) out.assign(s);
  return {};
}

util::Status readInt64(const element& v, const Path& path, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.type() == element_type::INT64) {
    out = v.get_int64().value_unsafe();
    return {};
  }
  if (v.type() == element_type::UINT64) {
    return util::fail(
        fmt::format("json: number {} out of range for {}", v.get_uint64().value_unsafe(), util::quote(path.text())));
  }
  return mismatch(path.text(), "integer", v);
}

util::Status readUint64(const element& v, const Path& path, std::uint64_t& out) {
  if (v.is_null()) return {};
  if (v.type() == element_type::UINT64) {
    out = v.get_uint64().value_unsafe();
    return {};
  }
  if (v.type() == element_type::INT64) {
    const std::int64_t n = v.get_int64().value_unsafe();
    if (n < 0) return util::fail(fmt::format("json: number {} out of range for {}", n, util::quote(path.text())));
    out = static_cast<std::uint64_t>(n);
    return {};
  }
  return mismatch(path.text(), "unsigned integer", v);
}

util::Status readBool(const element& v, const Path& path, bool& out) {
  if (v.is_null()) return {};
  bool b = false;
  if (v.get_bool().get(b) != simdjson::SUCCESS) return mismatch(path.text(), "bool", v);
  out = b;
  return {};
}

util::Status readTime(const element& v, const Path& path, util::Time& out) {
  if (v.is_null()) return {};
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return mismatch(path.text(), "timestamp", v);
  auto t = util::parseRFC3339(s);
  if (!t) return util::failWrap(fmt::format("json: {}", util::quote(path.text())), t.error());
  out = *t;
  return {};
}

// Calls `field(key, value, path)` for every member of an object; null leaves
// the record empty.
template <class Fn>
util::Status readObject(const element& v, const Path& path, const char* want, Fn&& field) {
  if (v.is_null()) return {};
  object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return mismatch(orAnswer(path), want, v);
  for (const auto kv : obj) {
    VELLUM_TRY(field(kv.key, kv.value, Path(path, kv.key)));
  }
  return {};
}

// Replaces the list, as a decoded array does; null leaves it empty.
template <class T, class Fn>
util::Status readList(const element& v, const Path& path, std::vector<T>& out, Fn&& item) {
  if (v.is_null()) return {};
  simdjson::dom::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return mismatch(orAnswer(path), "array", v);
  std::vector<T> items;
  items.reserve(arr.size());
  std::size_t i = 0;
  for (const element e : arr) {
    items.emplace_back();
    VELLUM_TRY(item(e, Path(path, i), items.back()));
    ++i;
  }
  out = std::move(items);
  return {};
}

// A parsed answer, with the parser that holds it while it is read. (One
// parser per thread would need no lending, but a thread-local object with a
// destructor crashes the Windows build at exit.)
struct document {
  util::JSONParser parser;
  element root;
};

static_assert(kAnswerPadding >= simdjson::SIMDJSON_PADDING);

// `inPlace`: the bytes past the body's end are readable, as the parser needs;
// otherwise it reads a padded copy.
util::Result<document> parse(std::string_view body, bool inPlace = false) {
  if (util::trimSpace(body).empty()) return util::fail("json: unexpected end of input");
  util::JSONParser parser;
  // A parser that must grow grows to the largest answer at once, so that a
  // large answer after a smaller one reuses the memory it has paged in. When
  // that fails, parsing sizes it for this answer alone or says why it cannot.
  if (body.size() > parser.get().capacity()) {
    [[maybe_unused]] const auto grown = parser.get().allocate(std::max(body.size(), kMaxAnswerBytes));
  }
  element root;
  if (const auto err = parser.get().parse(body.data(), body.size(), !inPlace).get(root); err != simdjson::SUCCESS) {
    return util::fail(fmt::format("json: {}", simdjson::error_message(err)));
  }
  return document{std::move(parser), root};
}

bool hasPadding(const std::string& body) { return body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING; }

template <class T, class Fn>
util::Result<T> decodeRecord(std::string_view body, const char* want, Fn&& field, bool inPlace = false) {
  VELLUM_TRY_ASSIGN(auto doc, parse(body, inPlace));
  T out{};
  VELLUM_TRY(readObject(doc.root, Path(), want, [&](std::string_view key, const element& v, const Path& path) {
    return field(out, key, v, path);
  }));
  return out;
}

// An Entry, or an EntryView whose texts view the parsed answer: one set of
// rules for both.
template <class E>
util::Status readEntry(const element& v, const Path& path, E& e) {
  return readObject(v, path, "log entry", [&](std::string_view key, const element& f, const Path& p) {
    if (key == "seq") return readUint64(f, p, e.Seq);
    if (key == "handle") return readString(f, p, e.Handle);
    if (key == "keyset_hash") return readString(f, p, e.KeysetHash);
    if (key == "prev_hash") return readString(f, p, e.PrevHash);
    if (key == "time") return readTime(f, p, e.Time);
    if (key == "entry_hash") return readString(f, p, e.EntryHash);
    return util::Status{};
  });
}

}  // namespace

util::Result<DeviceCodeResp> decodeDeviceCode(std::string_view body) {
  return decodeRecord<DeviceCodeResp>(
      body, "device code answer",
      [](DeviceCodeResp& r, std::string_view key, const element& v, const Path& p) -> util::Status {
        if (key == "device_code") return readString(v, p, r.DeviceCode);
        if (key == "user_code") return readString(v, p, r.UserCode);
        if (key == "verification_uri") return readString(v, p, r.VerificationURI);
        if (key == "interval") return readInt64(v, p, r.Interval);
        if (key == "expires_in") return readInt64(v, p, r.ExpiresIn);
        return {};
      });
}

util::Result<DeviceTokenAnswer> decodeDeviceToken(std::string_view body) {
  return decodeRecord<DeviceTokenAnswer>(
      body, "device token answer",
      [](DeviceTokenAnswer& r, std::string_view key, const element& v, const Path& p) -> util::Status {
        if (key == "status") return readString(v, p, r.Status);
        if (key == "token") return readString(v, p, r.Token);
        return {};
      });
}

util::Result<AccountAnswer> decodeAccount(std::string_view body) {
  return decodeRecord<AccountAnswer>(
      body, "account answer",
      [](AccountAnswer& r, std::string_view key, const element& v, const Path& p) -> util::Status {
        if (key == "handle") return readString(v, p, r.Handle);
        return {};
      });
}

util::Result<ChallengeResp> decodeChallenge(std::string_view body) {
  return decodeRecord<ChallengeResp>(
      body, "challenge answer",
      [](ChallengeResp& r, std::string_view key, const element& v, const Path& p) -> util::Status {
        if (key == "fingerprint") return readString(v, p, r.Fingerprint);
        if (key == "challenge") return readString(v, p, r.Challenge);
        if (key == "namespace") return readString(v, p, r.Namespace);
        if (key == "pgp_message") return readString(v, p, r.PGPMessage);
        return {};
      });
}

util::Result<PublishResp> decodePublish(std::string_view body) {
  return decodeRecord<PublishResp>(
      body, "publish answer",
      [](PublishResp& r, std::string_view key, const element& v, const Path& p) -> util::Status {
        if (key == "sequence") return readUint64(v, p, r.Sequence);
        if (key == "log_seq") return readUint64(v, p, r.LogSeq);
        if (key == "entry_hash") return readString(v, p, r.EntryHash);
        return {};
      });
}

namespace {

// `storage`, when given, is the answer's own memory, which the payload takes
// over once the answer has been read.
util::Result<KeysetAnswer> decodeKeysetAnswer(std::string_view body, bool inPlace, std::string* storage) {
  VELLUM_TRY_ASSIGN(auto doc, parse(body, inPlace));
  KeysetAnswer r{};
  // The payload is decoded from the parsed answer itself once the rest has
  // been read: it can be megabytes, and its text is needed no further.
  std::optional<std::string_view> payload;
  VELLUM_TRY(readObject(doc.root, Path(), "keyset answer",
                        [&](std::string_view key, const element& v, const Path& p) -> util::Status {
                          if (key == "payload_b64") {
                            if (v.is_null()) return {};
                            std::string_view text;
                            if (v.get_string().get(text) != simdjson::SUCCESS) return mismatch(p.text(), "string", v);
                            payload = text;
                            return {};
                          }
                          if (key == "signature") return readString(v, p, r.Signature);
                          if (key == "sequence") return readUint64(v, p, r.Sequence);
                          return {};
                        }));
  if (payload) {
    r.Payload = util::base64Decode(*payload, util::Padding::with, keyset::kParsePadding,
                                   storage != nullptr ? std::move(*storage) : std::string());
  }
  return r;
}

}  // namespace

util::Result<KeysetAnswer> decodeKeyset(std::string_view body) { return decodeKeysetAnswer(body, false, nullptr); }
util::Result<KeysetAnswer> decodeKeyset(std::string& body) { return decodeKeysetAnswer(body, hasPadding(body), &body); }

util::Result<Profile> decodeProfile(std::string_view body) {
  return decodeRecord<Profile>(
      body, "profile", [](Profile& r, std::string_view key, const element& v, const Path& p) -> util::Status {
        if (key == "handle") return readString(v, p, r.Handle);
        if (key == "display_name") return readString(v, p, r.DisplayName);
        if (key == "possession_verified") return readBool(v, p, r.AnyPoP);
        if (key == "hardware_attested") return readBool(v, p, r.AnyAttest);
        if (key == "identities") {
          return readList(v, p, r.Identities, [](const element& e, const Path& ip, ProfileIdentity& id) {
            return readObject(e, ip, "identity", [&](std::string_view k, const element& f, const Path& fp) {
              if (k == "provider") return readString(f, fp, id.Provider);
              if (k == "ref") return readString(f, fp, id.Ref);
              if (k == "last_checked_at") return readTime(f, fp, id.LastCheckedAt);
              return util::Status{};
            });
          });
        }
        if (key == "domains") {
          return readList(v, p, r.Domains, [](const element& e, const Path& ip, ProfileDomain& d) {
            return readObject(e, ip, "domain", [&](std::string_view k, const element& f, const Path& fp) {
              if (k == "domain") return readString(f, fp, d.Domain);
              if (k == "verified") return readBool(f, fp, d.Verified);
              return util::Status{};
            });
          });
        }
        if (key == "pgp_keys") {
          return readList(v, p, r.PGPKeys, [](const element& e, const Path& ip, ProfilePGPKey& k2) {
            return readObject(e, ip, "OpenPGP key", [&](std::string_view k, const element& f, const Path& fp) {
              if (k == "fingerprint") return readString(f, fp, k2.Fingerprint);
              if (k == "revocation_pending") return readBool(f, fp, k2.RevocationPending);
              return util::Status{};
            });
          });
        }
        return {};
      });
}

util::Result<CheckpointResp> decodeCheckpoint(std::string_view body) {
  return decodeRecord<CheckpointResp>(
      body, "checkpoint answer",
      [](CheckpointResp& r, std::string_view key, const element& v, const Path& p) -> util::Status {
        if (key == "body") return readString(v, p, r.Body);
        if (key == "signature") return readString(v, p, r.Signature);
        if (key == "service_key") return readString(v, p, r.ServiceKey);
        return {};
      });
}

namespace {

util::Result<std::vector<translog::Entry>> decodeLogAnswer(std::string_view body, bool inPlace) {
  VELLUM_TRY_ASSIGN(auto doc, parse(body, inPlace));
  std::vector<translog::Entry> entries;
  VELLUM_TRY(readList(doc.root, Path(), entries, readEntry<translog::Entry>));
  return entries;
}

// The general path: the parser's own string buffer already holds every text
// unescaped, one after another, so the log keeps the parser rather than
// copying them out. A later reader meanwhile gets a parser of its own
// (util::JSONParser).
util::Result<translog::Log> decodeLogViews(std::string_view body, bool inPlace) {
  VELLUM_TRY_ASSIGN(auto doc, parse(body, inPlace));
  std::vector<translog::EntryView> entries;
  VELLUM_TRY(readList(doc.root, Path(), entries, readEntry<translog::EntryView>));
  return translog::Log(std::move(entries), std::make_shared<util::JSONParser>(std::move(doc.parser)));
}

// The service writes a log answer in one layout: an array of flat objects
// whose members are plain strings, unsigned integers and null. Such an answer
// is read here where it lies, its texts viewing the answer itself: the
// general path would first write the parser's tape and a copy of every
// string, as many megabytes of fresh pages again as the answer has. Whatever
// else an answer holds (an escape, a control character or a byte beyond
// ASCII in a string, another kind of value, a number that is not a plain
// unsigned integer of up to 19 digits, a time that does not parse, anything
// malformed) makes this reader give up, and the general path reads the
// answer, as the only one that reports errors. For what it accepts, this
// reader gives the values the general path would.
class LayoutReader {
 public:
  explicit LayoutReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<std::vector<translog::EntryView>> entries() {
    std::vector<translog::EntryView> out;
    if (!take('[')) return std::nullopt;
    if (!take(']')) {
      do {
        const char* start = p_;
        out.emplace_back();
        if (!entry(out.back())) return std::nullopt;
        // Room for as many more entries of this one's size as the rest holds.
        if (out.size() == 1) {
          const auto each = static_cast<std::size_t>(p_ - start);
          out.reserve(static_cast<std::size_t>(end_ - p_) / each + 2);
        }
      } while (take(','));
      if (!take(']')) return std::nullopt;
    }
    skipSpace();
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool take(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // After skipSpace: the value's first byte, or NUL at the end.
  char next() {
    skipSpace();
    return p_ == end_ ? '\0' : *p_;
  }

  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    // Eight bytes at a time while none of them ends the string or spoils it.
    while (end_ - p_ >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p_, sizeof word);
      if (special(word)) break;
      p_ += 8;
    }
    for (; p_ != end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    return false;
  }

  // Whether any byte of `w` is '"', '\\', below 0x20 or above 0x7f. Each
  // test can flag a byte beside one it rightly flags, but never flags a word
  // that holds none.
  static bool special(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighs = 0x8080808080808080;
    const auto zeroByte = [](std::uint64_t v) { return (v - kOnes) & ~v; };
    return ((w | zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w)) & kHighs) != 0;
  }

  // Up to 19 digits always fit, without a leading zero; what follows the
  // digits is for the caller to expect.
  bool number(std::uint64_t& out) {
    skipSpace();
    const char* start = p_;
    std::uint64_t n = 0;
    for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) n = n * 10 + static_cast<std::uint64_t>(*p_ - '0');
    const auto digits = p_ - start;
    if (digits == 0 || digits > 19 || (digits > 1 && *start == '0')) return false;
    out = n;
    return true;
  }

  bool null() {
    if (end_ - p_ < 4 || std::string_view(p_, 4) != "null") return false;
    p_ += 4;
    return true;
  }

  bool entry(translog::EntryView& e) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string_view key;
      if (!string(key) || !take(':') || !member(key, e)) return false;
    } while (take(','));
    return take('}');
  }

  // As readEntry: null leaves the field alone, a member that matches no
  // field is ignored, the last of a repeated member counts.
  bool member(std::string_view key, translog::EntryView& e) {
    const char c = next();
    if (c == 'n') return null();
    if (key == "seq") return c != '"' && number(e.Seq);
    if (c != '"') {
      std::uint64_t ignored = 0;
      return key != "handle" && key != "keyset_hash" && key != "prev_hash" && key != "time" && key != "entry_hash" &&
             number(ignored);
    }
    std::string_view text;
    if (!string(text)) return false;
    if (key == "handle") {
      e.Handle = text;
    } else if (key == "keyset_hash") {
      e.KeysetHash = text;
    } else if (key == "prev_hash") {
      e.PrevHash = text;
    } else if (key == "time") {
      auto t = util::parseRFC3339(text);
      if (!t) return false;
      e.Time = *t;
    } else if (key == "entry_hash") {
      e.EntryHash = text;
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

util::Result<std::vector<translog::Entry>> decodeLog(std::string_view body) { return decodeLogAnswer(body, false); }
util::Result<std::vector<translog::Entry>> decodeLog(const std::string& body) {
  return decodeLogAnswer(body, hasPadding(body));
}

util::Result<translog::Log> decodeLogFlat(std::shared_ptr<const std::string> body) {
  if (auto entries = LayoutReader(*body).entries()) return translog::Log(std::move(*entries), std::move(body));
  return decodeLogViews(*body, hasPadding(*body));
}

std::optional<std::string> errorMember(std::string_view body) {
  auto doc = parse(body);
  if (!doc) return std::nullopt;
  object obj;
  if (doc->root.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  std::optional<std::string> message;
  // The last "error" member wins and null leaves it alone, as with every other
  // member; one of another type spoils the decode, so the body text is used.
  for (const auto kv : obj) {
    if (kv.key != "error" || kv.value.is_null()) continue;
    std::string_view s;
    if (kv.value.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
    message = std::string(s);
  }
  if (message && message->empty()) return std::nullopt;
  return message;
}

}  // namespace apiclient::detail
