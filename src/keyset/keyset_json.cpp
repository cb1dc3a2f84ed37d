// The keyset's JSON form: strict reading through simdjson's DOM and the
// hand-written payload layout.

#include <algorithm>
#include <array>
#include <type_traits>

#include <simdjson.h>

#include <fmt/format.h>

#include "keyset/keyset.h"
#include "util/json_parser.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace keyset {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// ---- Reading -------------------------------------------------------------

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }
bool isStructural(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"'; }

// The extent of the first JSON value and the raw text of its number tokens,
// in document order. The DOM turns 1.0 and 1e0 into the same double and -0
// into an integer 0; the raw text is what tells an unsigned integer apart.
struct FirstValue {
  std::size_t end = 0;
  std::vector<std::string_view> numbers;
};

// Only delimits; simdjson judges whether the prefix is valid JSON.
FirstValue scanFirstValue(std::string_view s) {
  FirstValue v;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n && isJSONSpace(s[i])) ++i;
  // at: the opening quote; returns the index past the closing one. Jumps from
  // quote to quote (armored keys make long strings); a quote preceded by an
  // odd run of backslashes is escaped.
  const auto skipString = [&](std::size_t at) {
    for (std::size_t j = at + 1;; ++j) {
      j = s.find('"', j);
      if (j == std::string_view::npos) return n;
      std::size_t backslashes = 0;
      while (j - backslashes > at + 1 && s[j - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return j + 1;
    }
  };
  const auto number = [&](std::size_t at) {  // returns index past the token
    std::size_t j = at;
    while (j < n && isNumberChar(s[j])) ++j;
    v.numbers.push_back(s.substr(at, j - at));
    return j;
  };
  if (i == n) {
    v.end = n;
  } else if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    v.end = n;
    while (i < n) {
      const char c = s[i];
      if (c == '"') {
        i = skipString(i);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        i = number(i);
      } else {
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) {
            v.end = i + 1;
            break;
          }
        }
        ++i;
      }
    }
  } else if (s[i] == '"') {
    v.end = skipString(i);
  } else if (s[i] == '-' || (s[i] >= '0' && s[i] <= '9')) {
    v.end = number(i);
  } else {
    while (i < n && !isJSONSpace(s[i]) && !isStructural(s[i])) ++i;
    v.end = i;
  }
  return v;
}

// A list entry's place in the document, "keys[3]"; spelled out only for an
// error, so that a long list costs no text per entry.
struct Item {
  std::string_view list;
  std::size_t index = 0;
  std::string text() const { return fmt::format("{}[{}]", list, index); }
};

// A member's place in the document, spelled out only for an error.
struct Where {
  std::string_view parent;  // empty at the top level
  std::string_view key;
  const Item* item = nullptr;  // the list entry holding the member, in place of `parent`
  std::string text() const {
    const std::string up = item != nullptr ? item->text() : std::string(parent);
    return up.empty() ? std::string(key) : fmt::format("{}.{}", up, key);
  }
};

// The member names already read in one object. Only known names are added
// (an unknown one fails first), so it never holds more than a record's few:
// they are kept in place, as a keyset can have thousands of records.
class SeenMembers {
 public:
  // False when `key` was read before in this object.
  bool add(std::string_view key) {
    const auto end = names_.begin() + static_cast<std::ptrdiff_t>(count_);
    if (std::find(names_.begin(), end, key) != end) return false;
    VELLUM_CHECK(count_ < names_.size());
    names_[count_++] = key;
    return true;
  }

 private:
  static constexpr std::size_t kMostMembers = 16;  // a keyset has 9 known members, a record fewer
  std::array<std::string_view, kMostMembers> names_{};
  std::size_t count_ = 0;
};

// Walks the DOM in document order. Null is the zero value of every member
// (an empty list, an absent optional, an unset time, an empty text).
class Decoder {
 public:
  explicit Decoder(std::vector<std::string_view> numbers) : numbers_(std::move(numbers)) {}

  util::Status keyset(element e, Keyset& ks) {
    // A null document is the zero keyset, as a null list entry is a zero
    // entry; validation then names what is missing.
    if (e.is_null()) return {};
    simdjson::dom::object obj;
    if (e.get(obj) != simdjson::SUCCESS) return typeError("", "object", e);
    SeenMembers seen;
    for (auto field : obj) {
      const std::string_view k = field.key;
      if (!seen.add(k)) return repeated("", k);
      const element v = field.value;
      util::Status st;
      if (k == "format") {
        st = text(v, Where{"", k}, ks.Format);
      } else if (k == "handle") {
        st = text(v, Where{"", k}, ks.Handle);
      } else if (k == "sequence") {
        st = sequence(v, Where{"", k}, ks.Sequence);
      } else if (k == "issued_at") {
        st = time(v, Where{"", k}, ks.IssuedAt);
      } else if (k == "valid_until") {
        st = time(v, Where{"", k}, ks.ValidUntil);
      } else if (k == "identity_key") {
        st = text(v, Where{"", k}, ks.IdentityKey);
      } else if (k == "keys") {
        st = list(v, Where{"", k}, ks.Keys, &Decoder::keyEntry<Key>);
      } else if (k == "pgp_keys") {
        st = list(v, Where{"", k}, ks.PGPKeys, &Decoder::keyEntry<PGPKey>);
      } else if (k == "revoked") {
        st = list(v, Where{"", k}, ks.Revoked, &Decoder::revocation);
      } else {
        st = unknown("", k);
      }
      VELLUM_TRY(st);
    }
    return {};
  }

 private:
  // Key and PGPKey share every member but the attestation, which only SSH
  // keys carry.
  template <class Entry>
  util::Status keyEntry(element e, const Item& item, Entry& out) {
    simdjson::dom::object obj;
    if (e.get(obj) != simdjson::SUCCESS) return typeError(item.text(), "object", e);
    SeenMembers seen;
    for (auto field : obj) {
      const std::string_view k = field.key;
      if (!seen.add(k)) return repeated(item.text(), k);
      const element v = field.value;
      if constexpr (std::is_same_v<Entry, Key>) {
        if (k == "attestation") {
          VELLUM_TRY(attestation(v, Where{{}, k, &item}, out.Attestation));
          continue;
        }
      }
      util::Status st;
      if (k == "public_key") {
        st = text(v, Where{{}, k, &item}, out.PublicKey);
      } else if (k == "fingerprint") {
        st = text(v, Where{{}, k, &item}, out.Fingerprint);
      } else if (k == "label") {
        st = text(v, Where{{}, k, &item}, out.Label);
      } else if (k == "added_at") {
        st = time(v, Where{{}, k, &item}, out.AddedAt);
      } else if (k == "expires_at") {
        st = optionalTime(v, Where{{}, k, &item}, out.ExpiresAt);
      } else if (k == "possession_verified_at") {
        st = optionalTime(v, Where{{}, k, &item}, out.PossessionVerifiedAt);
      } else {
        st = unknown(item.text(), k);
      }
      VELLUM_TRY(st);
    }
    return {};
  }

  util::Status revocation(element e, const Item& item, Revocation& out) {
    simdjson::dom::object obj;
    if (e.get(obj) != simdjson::SUCCESS) return typeError(item.text(), "object", e);
    SeenMembers seen;
    for (auto field : obj) {
      const std::string_view k = field.key;
      if (!seen.add(k)) return repeated(item.text(), k);
      const element v = field.value;
      util::Status st;
      if (k == "fingerprint") {
        st = text(v, Where{{}, k, &item}, out.Fingerprint);
      } else if (k == "label") {
        st = text(v, Where{{}, k, &item}, out.Label);
      } else if (k == "revoked_at") {
        st = time(v, Where{{}, k, &item}, out.RevokedAt);
      } else if (k == "reason") {
        st = text(v, Where{{}, k, &item}, out.Reason);
      } else {
        st = unknown(item.text(), k);
      }
      VELLUM_TRY(st);
    }
    return {};
  }

  util::Status attestation(element e, const Where& where, std::optional<Attestation>& out) {
    if (e.is_null()) {
      out.reset();
      return {};
    }
    const std::string path = where.text();
    simdjson::dom::object obj;
    if (e.get(obj) != simdjson::SUCCESS) return typeError(path, "object", e);
    Attestation a;
    SeenMembers seen;
    for (auto field : obj) {
      const std::string_view k = field.key;
      if (!seen.add(k)) return repeated(path, k);
      const element v = field.value;
      util::Status st;
      if (k == "type") {
        st = text(v, Where{path, k}, a.Type);
      } else if (k == "vendor") {
        st = text(v, Where{path, k}, a.Vendor);
      } else if (k == "aaguid") {
        st = text(v, Where{path, k}, a.AAGUID);
      } else if (k == "verified") {
        st = boolean(v, Where{path, k}, a.Verified);
      } else {
        st = unknown(path, k);
      }
      VELLUM_TRY(st);
    }
    out = std::move(a);
    return {};
  }

  template <class T>
  util::Status list(element e, const Where& where, std::vector<T>& out,
                    util::Status (Decoder::*decodeEntry)(element, const Item&, T&)) {
    out.clear();
    if (e.is_null()) return {};
    simdjson::dom::array arr;
    const std::string path = where.text();
    if (e.get(arr) != simdjson::SUCCESS) return typeError(path, "array", e);
    out.reserve(arr.size());
    std::size_t i = 0;
    for (element item : arr) {
      T& entry = out.emplace_back();
      if (!item.is_null()) {
        VELLUM_TRY((this->*decodeEntry)(item, Item{path, i}, entry));
      }
      ++i;
    }
    return {};
  }

  util::Status text(element e, const Where& where, std::string& out) {
    if (e.is_null()) {
      out.clear();
      return {};
    }
    std::string_view s;
    if (e.get(s) != simdjson::SUCCESS) return typeError(where.text(), "string", e);
    out.assign(s);
    return {};
  }

  util::Status boolean(element e, const Where& where, bool& out) {
    if (e.is_null()) {
      out = false;
      return {};
    }
    if (e.get(out) != simdjson::SUCCESS) return typeError(where.text(), "boolean", e);
    return {};
  }

  util::Status time(element e, const Where& where, util::Time& out) {
    if (e.is_null()) {
      out = util::Time();
      return {};
    }
    std::string_view s;
    if (e.get(s) != simdjson::SUCCESS) return typeError(where.text(), "string", e);
    auto t = util::parseRFC3339(s);
    if (!t) return util::failWrap(where.text(), t.error());
    out = *t;
    return {};
  }

  util::Status optionalTime(element e, const Where& where, std::optional<util::Time>& out) {
    if (e.is_null()) {
      out.reset();
      return {};
    }
    util::Time t;
    VELLUM_TRY(time(e, where, t));
    out = t;
    return {};
  }

  util::Status sequence(element e, const Where& where, std::uint64_t& out) {
    if (e.is_null()) {
      out = 0;
      return {};
    }
    const element_type t = e.type();
    if (t != element_type::INT64 && t != element_type::UINT64 && t != element_type::DOUBLE) {
      return typeError(where.text(), "unsigned integer", e);
    }
    // Every other number in the document fails before this one is reached,
    // so this is the next number token of the scan.
    if (nextNumber_ >= numbers_.size()) return util::fail(fmt::format("{}: number out of place", where.text()));
    const std::string_view raw = numbers_[nextNumber_++];
    if (!util::parseUint64(raw, out)) {
      return util::fail(fmt::format("{}: {} is not an integer from 0 to 18446744073709551615", where.text(), raw));
    }
    return {};
  }

  static util::Status unknown(std::string_view path, std::string_view key) {
    if (path.empty()) return util::fail("unknown member " + util::quote(key));
    return util::fail(fmt::format("unknown member {} in {}", util::quote(key), path));
  }

  // Two readers of the same signed bytes must never see two documents, and
  // JSON readers differ on which of two same-named members wins.
  static util::Status repeated(std::string_view path, std::string_view key) {
    if (path.empty()) return util::fail("repeated member " + util::quote(key));
    return util::fail(fmt::format("repeated member {} in {}", util::quote(key), path));
  }

  static util::Status typeError(std::string_view path, std::string_view want, element got) {
    const std::string_view type = util::jsonTypeName(got.type(), "boolean");
    if (path.empty()) return util::fail(fmt::format("expected {}, got {}", want, type));
    return util::fail(fmt::format("{}: expected {}, got {}", path, want, type));
  }

  std::vector<std::string_view> numbers_;
  std::size_t nextNumber_ = 0;
};

static_assert(kParsePadding >= simdjson::SIMDJSON_PADDING);

// `readablePastEnd`: the bytes after the payload may be read, as the parser
// does; otherwise it reads a padded copy.
util::Status decode(std::string_view payload, bool readablePastEnd, Keyset& ks) {
  FirstValue first = scanFirstValue(payload);
  util::JSONParser parser;
  element root;
  // Past the first value's end the payload's own bytes are as readable.
  const bool inPlace = readablePastEnd || payload.size() - first.end >= simdjson::SIMDJSON_PADDING;
  const auto err = parser.get().parse(payload.data(), first.end, !inPlace).get(root);
  if (err != simdjson::SUCCESS) return util::fail(std::string("json: ") + simdjson::error_message(err));
  Decoder d(std::move(first.numbers));
  return d.keyset(root, ks);
}

// ---- Writing -------------------------------------------------------------

// Streams the indented layout into one buffer: every member and element on
// its own line, two spaces per level, commas after all but the last, closers
// at their opener's indentation, empty lists as [].
class PayloadWriter {
 public:
  util::Result<std::string> keyset(const Keyset& ks) {
    begin('{');
    member("format");
    text(ks.Format);
    member("handle");
    text(ks.Handle);
    member("sequence");
    out_ += std::to_string(ks.Sequence);
    member("issued_at");
    time(ks.IssuedAt);
    member("valid_until");
    time(ks.ValidUntil);
    member("identity_key");
    text(ks.IdentityKey);
    member("keys");
    list(ks.Keys, &PayloadWriter::keyEntry<Key>);
    if (!ks.PGPKeys.empty()) {
      member("pgp_keys");
      list(ks.PGPKeys, &PayloadWriter::keyEntry<PGPKey>);
    }
    member("revoked");
    list(ks.Revoked, &PayloadWriter::revocation);
    end('}');
    if (error_) return util::fail(*error_);
    return std::move(out_);
  }

 private:
  // Members in the order of the record; PGPKey has no attestation.
  template <class Entry>
  void keyEntry(const Entry& k) {
    begin('{');
    member("public_key");
    text(k.PublicKey);
    member("fingerprint");
    text(k.Fingerprint);
    member("label");
    text(k.Label);
    member("added_at");
    time(k.AddedAt);
    if (k.ExpiresAt) {
      member("expires_at");
      time(*k.ExpiresAt);
    }
    if (k.PossessionVerifiedAt) {
      member("possession_verified_at");
      time(*k.PossessionVerifiedAt);
    }
    if constexpr (std::is_same_v<Entry, Key>) {
      if (k.Attestation) {
        member("attestation");
        attestation(*k.Attestation);
      }
    }
    end('}');
  }

  void attestation(const Attestation& a) {
    begin('{');
    member("type");
    text(a.Type);
    if (!a.Vendor.empty()) {
      member("vendor");
      text(a.Vendor);
    }
    if (!a.AAGUID.empty()) {
      member("aaguid");
      text(a.AAGUID);
    }
    member("verified");
    out_ += a.Verified ? "true" : "false";
    end('}');
  }

  void revocation(const Revocation& r) {
    begin('{');
    member("fingerprint");
    text(r.Fingerprint);
    if (!r.Label.empty()) {
      member("label");
      text(r.Label);
    }
    member("revoked_at");
    time(r.RevokedAt);
    if (!r.Reason.empty()) {
      member("reason");
      text(r.Reason);
    }
    end('}');
  }

  template <class T>
  void list(const std::vector<T>& items, void (PayloadWriter::*render)(const T&)) {
    begin('[');
    for (const T& item : items) {
      element();
      (this->*render)(item);
    }
    end(']');
  }

  void begin(char open) {
    out_ += open;
    empty_.push_back(true);
  }
  // Starts the next line of the innermost object or list.
  void element() {
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    out_ += '\n';
    out_.append(empty_.size() * 2, ' ');
  }
  // Member names are fixed ASCII words: no escaping needed.
  void member(std::string_view name) {
    element();
    out_ += '"';
    out_ += name;
    out_ += "\": ";
  }
  void end(char close) {
    const bool wasEmpty = empty_.back();
    empty_.pop_back();
    if (!wasEmpty) {
      out_ += '\n';
      out_.append(empty_.size() * 2, ' ');
    }
    out_ += close;
  }

  void text(std::string_view s) { out_ += util::jsonString(s); }

  // Keeps the first error; the rest is still written and then thrown away.
  void time(const util::Time& t) {
    auto s = util::formatRFC3339(t);
    if (!s) {
      if (!error_) error_ = s.error();
      return;
    }
    out_ += '"';
    out_ += *s;  // digits, "-", ":", "T", ".", "Z", "+": nothing to escape
    out_ += '"';
  }

  std::string out_;
  std::vector<bool> empty_;  // per open object or list: nothing written yet
  std::optional<util::Error> error_;
};

}  // namespace

namespace {

util::Result<Keyset> decodePayload(std::string_view payload, bool readablePastEnd) {
  Keyset ks;
  if (auto st = decode(payload, readablePastEnd, ks); !st) {
    return util::failWrap("keyset: malformed payload", st.error());
  }
  return ks;
}

util::Result<Keyset> parse(std::string_view payload, bool readablePastEnd) {
  VELLUM_TRY_ASSIGN(auto ks, decodePayload(payload, readablePastEnd));
  VELLUM_TRY(ks.Validate());
  return ks;
}

bool hasPadding(const std::string& payload) { return payload.capacity() - payload.size() >= kParsePadding; }

}  // namespace

util::Result<Keyset> Parse(std::string_view payload) { return parse(payload, false); }

util::Result<Keyset> ParseInPlace(const std::string& payload) { return parse(payload, hasPadding(payload)); }

util::Result<Keyset> detail::DecodeInPlace(const std::string& payload) {
  return decodePayload(payload, hasPadding(payload));
}

// Member order: format, handle, sequence, issued_at, valid_until,
// identity_key, keys, pgp_keys (only when non-empty), revoked.
util::Result<std::string> Marshal(const Keyset& ks) { return PayloadWriter().keyset(ks); }

}  // namespace keyset
