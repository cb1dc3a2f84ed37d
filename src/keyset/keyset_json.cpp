// The keyset's JSON form: strict reading through simdjson's DOM and the
// hand-written payload layout.

#include <simdjson.h>

#include <fmt/format.h>

#include "keyset/keyset.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace keyset {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// ---- Reading -------------------------------------------------------------

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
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
  const auto skipString = [&](std::size_t at) {  // at: opening quote; returns index past the closing one
    std::size_t j = at + 1;
    while (j < n && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
    return j < n ? j + 1 : n;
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

const char* typeName(element_type t) {
  switch (t) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "number";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "boolean";
    case element_type::NULL_VALUE: return "null";
  }
  return "value";
}

std::string child(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// Walks the DOM in document order. Null is the zero value of every member
// (an empty list, an absent optional, an unset time, an empty text).
class Decoder {
 public:
  explicit Decoder(std::vector<std::string_view> numbers) : numbers_(std::move(numbers)) {}

  util::Status keyset(element e, Keyset& ks) {
    simdjson::dom::object obj;
    if (e.get(obj) != simdjson::SUCCESS) return typeError("", "object", e);
    for (auto field : obj) {
      const std::string_view k = field.key;
      const element v = field.value;
      util::Status st;
      if (k == "format") {
        st = text(v, k, ks.Format);
      } else if (k == "handle") {
        st = text(v, k, ks.Handle);
      } else if (k == "sequence") {
        st = sequence(v, k, ks.Sequence);
      } else if (k == "issued_at") {
        st = time(v, k, ks.IssuedAt);
      } else if (k == "valid_until") {
        st = time(v, k, ks.ValidUntil);
      } else if (k == "identity_key") {
        st = text(v, k, ks.IdentityKey);
      } else if (k == "keys") {
        st = list(v, k, ks.Keys, &Decoder::key);
      } else if (k == "pgp_keys") {
        st = list(v, k, ks.PGPKeys, &Decoder::pgpKey);
      } else if (k == "revoked") {
        st = list(v, k, ks.Revoked, &Decoder::revocation);
      } else {
        st = unknown("", k);
      }
      if (!st) return st;
    }
    return {};
  }

 private:
  util::Status key(element e, const std::string& path, Key& out) {
    simdjson::dom::object obj;
    if (e.get(obj) != simdjson::SUCCESS) return typeError(path, "object", e);
    for (auto field : obj) {
      const std::string_view k = field.key;
      const element v = field.value;
      util::Status st;
      if (k == "public_key") {
        st = text(v, child(path, k), out.PublicKey);
      } else if (k == "fingerprint") {
        st = text(v, child(path, k), out.Fingerprint);
      } else if (k == "label") {
        st = text(v, child(path, k), out.Label);
      } else if (k == "added_at") {
        st = time(v, child(path, k), out.AddedAt);
      } else if (k == "expires_at") {
        st = optionalTime(v, child(path, k), out.ExpiresAt);
      } else if (k == "possession_verified_at") {
        st = optionalTime(v, child(path, k), out.PossessionVerifiedAt);
      } else if (k == "attestation") {
        st = attestation(v, child(path, k), out.Attestation);
      } else {
        st = unknown(path, k);
      }
      if (!st) return st;
    }
    return {};
  }

  util::Status pgpKey(element e, const std::string& path, PGPKey& out) {
    simdjson::dom::object obj;
    if (e.get(obj) != simdjson::SUCCESS) return typeError(path, "object", e);
    for (auto field : obj) {
      const std::string_view k = field.key;
      const element v = field.value;
      util::Status st;
      if (k == "public_key") {
        st = text(v, child(path, k), out.PublicKey);
      } else if (k == "fingerprint") {
        st = text(v, child(path, k), out.Fingerprint);
      } else if (k == "label") {
        st = text(v, child(path, k), out.Label);
      } else if (k == "added_at") {
        st = time(v, child(path, k), out.AddedAt);
      } else if (k == "expires_at") {
        st = optionalTime(v, child(path, k), out.ExpiresAt);
      } else if (k == "possession_verified_at") {
        st = optionalTime(v, child(path, k), out.PossessionVerifiedAt);
      } else {
        st = unknown(path, k);
      }
      if (!st) return st;
    }
    return {};
  }

  util::Status revocation(element e, const std::string& path, Revocation& out) {
    simdjson::dom::object obj;
    if (e.get(obj) != simdjson::SUCCESS) return typeError(path, "object", e);
    for (auto field : obj) {
      const std::string_view k = field.key;
      const element v = field.value;
      util::Status st;
      if (k == "fingerprint") {
        st = text(v, child(path, k), out.Fingerprint);
      } else if (k == "label") {
        st = text(v, child(path, k), out.Label);
      } else if (k == "revoked_at") {
        st = time(v, child(path, k), out.RevokedAt);
      } else if (k == "reason") {
        st = text(v, child(path, k), out.Reason);
      } else {
        st = unknown(path, k);
      }
      if (!st) return st;
    }
    return {};
  }

  util::Status attestation(element e, const std::string& path, std::optional<Attestation>& out) {
    if (e.is_null()) {
      out.reset();
      return {};
    }
    simdjson::dom::object obj;
    if (e.get(obj) != simdjson::SUCCESS) return typeError(path, "object", e);
    Attestation a;
    for (auto field : obj) {
      const std::string_view k = field.key;
      const element v = field.value;
      util::Status st;
      if (k == "type") {
        st = text(v, child(path, k), a.Type);
      } else if (k == "vendor") {
        st = text(v, child(path, k), a.Vendor);
      } else if (k == "aaguid") {
        st = text(v, child(path, k), a.AAGUID);
      } else if (k == "verified") {
        st = boolean(v, child(path, k), a.Verified);
      } else {
        st = unknown(path, k);
      }
      if (!st) return st;
    }
    out = std::move(a);
    return {};
  }

  template <class T>
  util::Status list(element e, std::string_view path, std::vector<T>& out,
                    util::Status (Decoder::*decodeEntry)(element, const std::string&, T&)) {
    out.clear();
    if (e.is_null()) return {};
    simdjson::dom::array arr;
    if (e.get(arr) != simdjson::SUCCESS) return typeError(path, "array", e);
    out.reserve(arr.size());
    std::size_t i = 0;
    for (element item : arr) {
      T& entry = out.emplace_back();
      if (!item.is_null()) {
        if (auto st = (this->*decodeEntry)(item, fmt::format("{}[{}]", path, i), entry); !st) return st;
      }
      ++i;
    }
    return {};
  }

  util::Status text(element e, std::string_view path, std::string& out) {
    if (e.is_null()) {
      out.clear();
      return {};
    }
    std::string_view s;
    if (e.get(s) != simdjson::SUCCESS) return typeError(path, "string", e);
    out.assign(s);
    return {};
  }

  util::Status boolean(element e, std::string_view path, bool& out) {
    if (e.is_null()) {
      out = false;
      return {};
    }
    if (e.get(out) != simdjson::SUCCESS) return typeError(path, "boolean", e);
    return {};
  }

  util::Status time(element e, std::string_view path, util::Time& out) {
    if (e.is_null()) {
      out = util::Time();
      return {};
    }
    std::string_view s;
    if (e.get(s) != simdjson::SUCCESS) return typeError(path, "string", e);
    auto t = util::parseRFC3339(s);
    if (!t) return util::failWrap(path, t.error());
    out = *t;
    return {};
  }

  util::Status optionalTime(element e, std::string_view path, std::optional<util::Time>& out) {
    if (e.is_null()) {
      out.reset();
      return {};
    }
    util::Time t;
    if (auto st = time(e, path, t); !st) return st;
    out = t;
    return {};
  }

  util::Status sequence(element e, std::string_view path, std::uint64_t& out) {
    if (e.is_null()) {
      out = 0;
      return {};
    }
    const element_type t = e.type();
    if (t != element_type::INT64 && t != element_type::UINT64 && t != element_type::DOUBLE) {
      return typeError(path, "unsigned integer", e);
    }
    // Every other number in the document fails before this one is reached,
    // so this is the next number token of the scan.
    if (nextNumber_ >= numbers_.size()) return util::fail(fmt::format("{}: number out of place", path));
    const std::string_view raw = numbers_[nextNumber_++];
    if (!util::parseUint64(raw, out)) {
      return util::fail(fmt::format("{}: {} is not an integer from 0 to 18446744073709551615", path, raw));
    }
    return {};
  }

  static util::Status unknown(std::string_view path, std::string_view key) {
    if (path.empty()) return util::fail("unknown member " + util::quote(key));
    return util::fail(fmt::format("unknown member {} in {}", util::quote(key), path));
  }

  static util::Status typeError(std::string_view path, std::string_view want, element got) {
    if (path.empty()) return util::fail(fmt::format("expected {}, got {}", want, typeName(got.type())));
    return util::fail(fmt::format("{}: expected {}, got {}", path, want, typeName(got.type())));
  }

  std::vector<std::string_view> numbers_;
  std::size_t nextNumber_ = 0;
};

util::Status decode(std::string_view payload, Keyset& ks) {
  FirstValue first = scanFirstValue(payload);
  simdjson::dom::parser parser;
  element root;
  const auto err = parser.parse(payload.data(), first.end, true).get(root);
  if (err != simdjson::SUCCESS) return util::fail(std::string("json: ") + simdjson::error_message(err));
  Decoder d(std::move(first.numbers));
  return d.keyset(root, ks);
}

// ---- Writing -------------------------------------------------------------

// One object's members: the key and the value's text, already laid out for
// the value's depth.
using Members = std::vector<std::pair<std::string_view, std::string>>;

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// `depth` is the nesting level of the line that opens the object.
std::string object(const Members& members, int depth) {
  if (members.empty()) return "{}";
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    indent(out, depth + 1);
    out += util::jsonString(members[i].first);
    out += ": ";
    out += members[i].second;
    if (i + 1 < members.size()) out += ',';
    out += '\n';
  }
  indent(out, depth);
  out += '}';
  return out;
}

std::string array(const std::vector<std::string>& elements, int depth) {
  if (elements.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    indent(out, depth + 1);
    out += elements[i];
    if (i + 1 < elements.size()) out += ',';
    out += '\n';
  }
  indent(out, depth);
  out += ']';
  return out;
}

// Keeps the first timestamp error; the rest of the document is still built
// but thrown away.
class Writer {
 public:
  std::string time(const util::Time& t) {
    auto s = util::formatRFC3339(t);
    if (!s) {
      if (!error_) error_ = s.error();
      return {};
    }
    return util::jsonString(*s);
  }

  std::string key(const Key& k, int depth) {
    Members m;
    m.emplace_back("public_key", util::jsonString(k.PublicKey));
    m.emplace_back("fingerprint", util::jsonString(k.Fingerprint));
    m.emplace_back("label", util::jsonString(k.Label));
    m.emplace_back("added_at", time(k.AddedAt));
    if (k.ExpiresAt) m.emplace_back("expires_at", time(*k.ExpiresAt));
    if (k.PossessionVerifiedAt) m.emplace_back("possession_verified_at", time(*k.PossessionVerifiedAt));
    if (k.Attestation) {
      const Attestation& a = *k.Attestation;
      Members am;
      am.emplace_back("type", util::jsonString(a.Type));
      if (!a.Vendor.empty()) am.emplace_back("vendor", util::jsonString(a.Vendor));
      if (!a.AAGUID.empty()) am.emplace_back("aaguid", util::jsonString(a.AAGUID));
      am.emplace_back("verified", a.Verified ? "true" : "false");
      m.emplace_back("attestation", object(am, depth + 1));
    }
    return object(m, depth);
  }

  std::string pgpKey(const PGPKey& k, int depth) {
    Members m;
    m.emplace_back("public_key", util::jsonString(k.PublicKey));
    m.emplace_back("fingerprint", util::jsonString(k.Fingerprint));
    m.emplace_back("label", util::jsonString(k.Label));
    m.emplace_back("added_at", time(k.AddedAt));
    if (k.ExpiresAt) m.emplace_back("expires_at", time(*k.ExpiresAt));
    if (k.PossessionVerifiedAt) m.emplace_back("possession_verified_at", time(*k.PossessionVerifiedAt));
    return object(m, depth);
  }

  std::string revocation(const Revocation& r, int depth) {
    Members m;
    m.emplace_back("fingerprint", util::jsonString(r.Fingerprint));
    if (!r.Label.empty()) m.emplace_back("label", util::jsonString(r.Label));
    m.emplace_back("revoked_at", time(r.RevokedAt));
    if (!r.Reason.empty()) m.emplace_back("reason", util::jsonString(r.Reason));
    return object(m, depth);
  }

  template <class T, class F>
  std::string list(const std::vector<T>& items, int depth, F render) {
    std::vector<std::string> elements;
    elements.reserve(items.size());
    for (const T& item : items) elements.push_back((this->*render)(item, depth + 1));
    return array(elements, depth);
  }

  const std::optional<util::Error>& error() const { return error_; }

 private:
  std::optional<util::Error> error_;
};

}  // namespace

util::Result<Keyset> Parse(std::string_view payload) {
  Keyset ks;
  if (auto st = decode(payload, ks); !st) return util::failWrap("keyset: malformed payload", st.error());
  if (auto st = ks.Validate(); !st) return util::fail(st.error());
  return ks;
}

// Member order: format, handle, sequence, issued_at, valid_until,
// identity_key, keys, pgp_keys (only when non-empty), revoked.
util::Result<std::string> Marshal(const Keyset& ks) {
  Writer w;
  Members m;
  m.emplace_back("format", util::jsonString(ks.Format));
  m.emplace_back("handle", util::jsonString(ks.Handle));
  m.emplace_back("sequence", std::to_string(ks.Sequence));
  m.emplace_back("issued_at", w.time(ks.IssuedAt));
  m.emplace_back("valid_until", w.time(ks.ValidUntil));
  m.emplace_back("identity_key", util::jsonString(ks.IdentityKey));
  m.emplace_back("keys", w.list(ks.Keys, 1, &Writer::key));
  if (!ks.PGPKeys.empty()) m.emplace_back("pgp_keys", w.list(ks.PGPKeys, 1, &Writer::pgpKey));
  m.emplace_back("revoked", w.list(ks.Revoked, 1, &Writer::revocation));
  if (w.error()) return util::fail(*w.error());
  return object(m, 0);
}

}  // namespace keyset
