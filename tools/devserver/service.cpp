/*
 * Answers the directory's requests: device login, identity keys, proof-of-possession challenges,
 * keyset upload, reading and test hooks. A request that changes stored data checks its body first,
 * takes mu_, edits a copy of the State and hands it to commit, which saves it before it becomes
 * current and rebuilds the prepared answers that readers get. The helpers authenticate, commit,
 * render and purgeExpired take no lock themselves; request methods call them with mu_ held. Device
 * codes, challenges and the chosen fault are kept in memory only, so a restart forgets them.
 */
#include "service.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <simdjson.h>

#include "keyset/keyset.h"
#include "pgpkey/pgpkey.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "sshsig/sshsig.h"
#include "util/base64.h"
#include "util/json_writer.h"
#include "util/text.h"
#include "util/time.h"

namespace devserver {
namespace {

constexpr std::string_view kOrigin = "vellum-devserver";
// An SSH signature is bound to its namespace, so a signature made to prove possession cannot be
// passed off as one that approves a key rotation, or the reverse.
constexpr std::string_view kPopNamespace = "vellum-pop";
constexpr std::string_view kRotateNamespace = "vellum-rotate";
constexpr auto kChallengeLifetime = std::chrono::minutes(10);
// At this limit the handle's oldest challenge makes room for the new one.
constexpr std::size_t kMaxChallengesPerHandle = 256;
// Counted over the whole service, because a login starts before any handle is known. At the limit
// new logins are refused, while pending ones are kept.
constexpr std::size_t kMaxDevices = 4096;

std::string js(std::string_view s) { return util::jsonString(s); }

Reply ok(std::string body) { return Reply{200, std::move(body), "application/json"}; }

// The system's random source; a failure here is not recoverable.
std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // getrandom may be interrupted or return fewer bytes than asked for, so the loop goes on from
    // the bytes already filled.
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    VELLUM_CHECK(r > 0);
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// The URL-safe alphabet without padding; 32 random bytes become 43 characters.
std::string base64URL(std::string_view bytes) {
  std::string s = util::base64Encode(bytes, util::Padding::without);
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

// Eight letters without vowels (no words) or look-alikes, as "XXXX-XXXX".
std::string newUserCode() {
  static constexpr std::string_view kLetters = "BCDFGHJKLMNPQRSTVWXZ";
  std::string code;
  while (code.size() < 9) {
    // The hyphen goes in when four letters are present. If the byte drawn next is rejected, the
    // length is already five, so no second hyphen follows.
    if (code.size() == 4) code += '-';
    const auto b = static_cast<unsigned char>(randomBytes(1)[0]);
    // 240 is 12 times the 20 letters. Bytes 240 to 255 would give the first 16 letters a
    // thirteenth chance each.
    if (b >= 240) continue;  // keeps every letter equally likely
    code += kLetters[b % kLetters.size()];
  }
  return code;
}

// The state is keyed by this hash and not by the token, so state.json does not contain the tokens
// that clients hold.
std::string tokenHash(std::string_view token) { return translog::HashPayload(token); }

// Quotes are escaped too, since devicePage puts the results inside double-quoted attributes.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The title is escaped here but content is inserted as it is, so a caller must escape any outside
// value it puts into content.
Reply html(int status, std::string_view title, std::string_view content) {
  return Reply{status,
               fmt::format("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>{}</title></head>\n"
                           "<body><h1>{}</h1>\n{}\n</body></html>\n",
                           htmlEscape(title), htmlEscape(title), content),
               "text/html; charset=utf-8"};
}

// A JSON request body: an object whose members are read by key. Absent and
// null members count as missing; a member of another type is a bad request.
class Body {
 public:
  static util::Result<Body> parse(std::string_view text) {
    Body b;
    // The parsed object points into the parser's memory. Keeping the parser on the heap leaves
    // that memory in place when the Body is moved out of this function.
    b.parser_ = std::make_unique<simdjson::dom::parser>();
    simdjson::dom::element doc;
    if (auto err = b.parser_->parse(text.data(), text.size()).get(doc); err != simdjson::SUCCESS) {
      return util::fail(fmt::format("request body is not JSON: {}", simdjson::error_message(err)));
    }
    if (doc.get_object().get(b.obj_) != simdjson::SUCCESS) return util::fail("request body must be a JSON object");
    return b;
  }

  // The element refers to memory owned by this Body and must not be used after the Body is gone.
  std::optional<simdjson::dom::element> member(std::string_view key) const {
    simdjson::dom::element v;
    if (obj_.at_key(key).get(v) != simdjson::SUCCESS || v.is_null()) return std::nullopt;
    return v;
  }

  // Has three outcomes: an error for a wrong type, an empty optional for a missing or null member,
  // and the text otherwise.
  util::Result<std::optional<std::string>> optString(std::string_view key) const {
    auto v = member(key);
    if (!v) return std::optional<std::string>();
    std::string_view s;
    if (v->get_string().get(s) != simdjson::SUCCESS) return util::fail(fmt::format("{} must be a string", key));
    return std::optional<std::string>(std::string(s));
  }

  // Asks for presence only: an empty string is accepted, and a caller that cannot use one must
  // test for it.
  util::Result<std::string> string(std::string_view key) const {
    auto v = optString(key);
    if (!v) return tl::unexpected(v.error());
    if (!*v) return util::fail(fmt::format("{} is required", key));
    return std::move(**v);
  }

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
  simdjson::dom::object obj_;
};

// One proof sent with an upload. The signature is an SSH or an OpenPGP one, depending on which
// kind of key the fingerprint belongs to.
struct PopIn {
  std::string fingerprint;
  std::string challenge;
  std::string signature;
};

// Both values stay in the base64 form in which they arrived and are stored like that. The
// challenge is optional and is then empty.
struct AttestationIn {
  std::string fingerprint;
  std::string blobB64;
  std::string challengeB64;
};

// Reads a list of objects whose members are all strings.
template <class T, class Fill>
util::Status readList(const Body& body, std::string_view key, std::vector<T>& out, Fill fill) {
  // A missing or null list succeeds and leaves out untouched. On failure out may already hold the
  // items before the bad one, so callers must drop it. The index in messages counts from 0: a
  // fault in the second proof is reported for pops[1].
  auto v = body.member(key);
  if (!v) return {};
  simdjson::dom::array arr;
  if (v->get_array().get(arr) != simdjson::SUCCESS) return util::fail(fmt::format("{} must be a list or null", key));
  std::size_t i = 0;
  for (const simdjson::dom::element e : arr) {
    simdjson::dom::object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) return util::fail(fmt::format("{}[{}] must be an object", key, i));
    T item;
    if (auto st = fill(o, item); !st) return util::failWrap(fmt::format("{}[{}]", key, i), st.error());
    out.push_back(std::move(item));
    ++i;
  }
  return {};
}

// When an optional member is missing, out keeps its old value, which for a fresh item is the empty
// string.
util::Status need(const simdjson::dom::object& o, std::string_view key, std::string& out, bool required = true) {
  simdjson::dom::element v;
  if (o.at_key(key).get(v) != simdjson::SUCCESS || v.is_null()) {
    if (required) return util::fail(fmt::format("{} is required", key));
    return {};
  }
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return util::fail(fmt::format("{} must be a string", key));
  out.assign(s);
  return {};
}

std::string entryJSON(const translog::Entry& e) {
  return "{\"seq\":" + std::to_string(e.Seq) + ",\"handle\":" + js(e.Handle) + ",\"keyset_hash\":" + js(e.KeysetHash) +
         ",\"prev_hash\":" + js(e.PrevHash) + ",\"time\":" + js(util::formatRFC3339Seconds(e.Time.utc())) +
         ",\"entry_hash\":" + js(e.EntryHash) + "}";
}

// Whole seconds, because entryJSON prints times without a fraction; the time a client reads is
// then exactly the one in the entry.
util::Time nowSeconds() { return util::now().utc().truncateSeconds(); }

// An Ed25519 key at `path`, made with ssh-keygen when missing.
util::Result<std::unique_ptr<sshkey::Signer>> loadOrMakeKey(const std::string& path) {
  // Only a path known to be missing leads to a new key. Whatever else the lookup reports, the read
  // below goes ahead and returns its own error, so an existing key is not replaced.
  if (platform::lookUp(path) == platform::Existence::missing) {
    platform::ProcessSpec child;
    child.program = "ssh-keygen";
    child.args = {"-q", "-t", "ed25519", "-N", "", "-C", std::string(kOrigin), "-f", path};
    // With no input ssh-keygen cannot sit waiting for an answer to a prompt, and the empty -N
    // value spares it the passphrase question.
    child.input = platform::ProcessSpec::Input::null;
    if (auto r = platform::runProcess(child); !r) return util::failWrap("making " + path, r.error());
  }
  auto keyData = platform::readFile(path);
  if (!keyData) return tl::unexpected(keyData.error());
  auto key = sshkey::parsePrivateKey(*keyData);
  if (!key) return util::failWrap("loading " + path, key.error());
  return key;
}

}  // namespace

Reply errorReply(int status, std::string_view message) {
  return Reply{status, "{\"error\":" + js(message) + "}", "application/json"};
}

// Prepares a service from its data directory: the directory, the signing key, the saved state,
// then the prepared answers. The first step that fails ends the start, so a caller gets either a
// complete service or an error.
util::Result<std::unique_ptr<Service>> Service::open(Options options) {
  std::unique_ptr<Service> svc(new Service(std::move(options)));
  const std::string& dir = svc->options_.dataDir;
  if (auto st = platform::mkdirAll(dir, 0700); !st) return tl::unexpected(st.error());

  auto key = loadOrMakeKey(platform::joinPath(dir, "service_key"));
  if (!key) return util::failWrap("the service key", key.error());
  svc->serviceKey_ = std::move(*key);
  // Built once because it goes out with each checkpoint that the normal key signs.
  svc->serviceKeyLine_ = svc->serviceKey_->publicKey().authorizedKey() + " " + std::string(kOrigin);

  const std::string statePath = platform::joinPath(dir, "state.json");
  // A missing file is a first start with an empty state. Any other read error, or a file that does
  // not decode, stops the start; going on with an empty state would let the next commit overwrite
  // the saved one.
  auto text = platform::readFile(statePath);
  if (text) {
    auto st = decodeState(*text);
    if (!st) return util::failWrap(statePath, st.error());
    svc->state_ = std::move(*st);
  } else if (!platform::isNotFound(text.error())) {
    return tl::unexpected(text.error());
  }
  // The prepared answers are not saved, so they have to be derived again from the loaded state.
  svc->render();
  return svc;
}

void Service::setBaseURL(std::string url) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.baseURL = std::move(url);
}

// Waits for the request that holds the lock, then never releases it, so later requests block for
// good. The process has to exit right after this call.
void Service::quiesce() { mu_.lock(); }

// Returns the handle a token was issued for, or nothing for an empty or unknown token.
std::optional<std::string> Service::authenticate(const std::string& bearer) const {
  if (bearer.empty()) return std::nullopt;
  auto it = state_.Tokens.find(tokenHash(bearer));
  if (it == state_.Tokens.end()) return std::nullopt;
  return it->second;
}

// Makes next the current state. The file is written first, so if that fails, memory still matches
// the disk and the caller can report an error with nothing changed.
util::Status Service::commit(State next) {
  const std::string path = platform::joinPath(options_.dataDir, "state.json");
  if (auto st = platform::writeFileAtomic(path, encodeState(next), 0600); !st) return st;
  state_ = std::move(next);
  // Must follow the assignment, since render reads state_.
  render();
  return {};
}

// Builds the whole set in a local value and swaps it in at the end. Readers then only look answers
// up, at the price of redoing the work for all handles on each change.
void Service::render() {
  Rendered r;
  for (const auto& [handle, ks] : state_.Keysets) {
    r.keysets[handle] = "{\"payload_b64\":" + js(util::base64Encode(ks.Payload)) +
                        ",\"signature\":" + js(ks.Signature) + ",\"sequence\":" + std::to_string(ks.Sequence) + "}";
    auto parsed = keyset::Parse(ks.Payload);
    // A keyset stored through the test hook may not parse. It is still served as stored, but has
    // no key list or possession flag, and profile falls back to its defaults.
    if (!parsed) continue;
    const auto v = state_.Verified.find(handle);
    // Proofs are kept per handle and may include keys that have since left the keyset, so they are
    // looked up for the keys in the current one.
    const auto proven = [&](const std::string& fp) { return v != state_.Verified.end() && v->second.contains(fp); };
    bool anyPoP = false;
    std::string pgp = "[";
    for (const auto& k : parsed->Keys) anyPoP = anyPoP || proven(k.Fingerprint);
    for (const auto& k : parsed->PGPKeys) {
      anyPoP = anyPoP || proven(k.Fingerprint);
      if (pgp.size() > 1) pgp += ',';
      pgp += "{\"fingerprint\":" + js(k.Fingerprint) + ",\"revocation_pending\":false}";
    }
    r.pgpKeys[handle] = pgp + "]";
    r.anyPoP[handle] = anyPoP;
  }
  // Walks from newest to oldest, the order clients receive. With three entries i takes the values
  // 2, 1 and 0; with an empty log the test fails at once and nothing wraps around.
  for (std::size_t i = state_.Log.size(); i-- > 0;) {
    std::string& answer = r.logs[state_.Log[i].Handle];
    // An empty answer means this is the handle's first entry, which opens the list; the closing
    // bracket is added after the walk.
    answer += answer.empty() ? "[" : ",";
    answer += entryJSON(state_.Log[i]);
  }
  for (auto& [handle, answer] : r.logs) answer += "]";
  rendered_ = std::move(r);
}

// Adds an entry to the copy, not to the live log, so it counts only once commit succeeds. The log
// is shared by all handles: PrevHash is the hash of the last entry, whoever that belongs to.
void Service::appendEntry(State& next, const std::string& handle, const std::string& payload) {
  translog::Entry e;
  // Numbering starts at 0, so an entry's number is also its position in the log.
  e.Seq = next.Log.size();
  e.Handle = handle;
  e.KeysetHash = translog::HashPayload(payload);
  e.PrevHash = next.Log.empty() ? kZeroHash : next.Log.back().EntryHash;
  e.Time = nowSeconds();
  // Has to come last, because it is computed from the fields set above.
  e.EntryHash = e.ComputeHash();
  next.Log.push_back(std::move(e));
}

// An entry counts as expired from its expiry moment on, not only after it.
void Service::purgeExpired() {
  const auto now = Clock::now();
  for (auto it = devices_.begin(); it != devices_.end();) {
    if (it->second.expires <= now) {
      // Both maps must lose the login together: approveDevice follows userCodes_ into devices_ and
      // expects to find it. The user code is read from the device, so it goes first.
      userCodes_.erase(it->second.userCode);
      it = devices_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = challenges_.begin(); it != challenges_.end();) {
    it = it->second.expires <= now ? challenges_.erase(it) : std::next(it);
  }
}

// --- device-code login ---

Reply Service::deviceCode() {
  std::lock_guard<std::mutex> lock(mu_);
  // Done before the count, so that expired logins do not use up the limit.
  purgeExpired();
  if (devices_.size() >= kMaxDevices) return errorReply(429, "too many pending device codes");
  std::string code = base64URL(randomBytes(32));
  std::string user;
  // A user code leads to exactly one device code, so one that is still pending must not be given
  // out twice.
  do {
    user = newUserCode();
  } while (userCodes_.contains(user));
  Device d;
  d.userCode = user;
  d.expires = Clock::now() + std::chrono::seconds(std::max<std::int64_t>(options_.expiresIn, 0));
  // The login starts out approved, so the client's first poll already returns a token.
  if (options_.autoApprove) d.approvedHandle = options_.approveHandle;
  devices_.emplace(code, d);
  userCodes_.emplace(user, code);
  return ok("{\"device_code\":" + js(code) + ",\"user_code\":" + js(user) + ",\"verification_uri\":" +
            js(options_.baseURL + "/device") + ",\"interval\":" + std::to_string(options_.interval) +
            ",\"expires_in\":" + std::to_string(options_.expiresIn) + "}");
}

Reply Service::deviceToken(std::string_view body) {
  // Clients poll this until the login is approved. Pending can be answered many times, but an
  // approved code yields one token and is then removed.
  auto b = Body::parse(body);
  if (!b) return errorReply(400, b.error().text());
  auto code = b->string("device_code");
  if (!code) return errorReply(400, code.error().text());
  std::lock_guard<std::mutex> lock(mu_);
  auto it = devices_.find(*code);
  if (it == devices_.end()) return errorReply(400, "unknown or already used device code");
  // This method does not purge, so it tests the expiry itself, which also lets it say "expired"
  // where a purged code would be "unknown".
  if (it->second.expires <= Clock::now()) {
    userCodes_.erase(it->second.userCode);
    devices_.erase(it);
    return errorReply(400, "device code expired");
  }
  if (!it->second.approvedHandle) return ok(R"({"status":"pending"})");
  const std::string handle = *it->second.approvedHandle;
  const std::string token = base64URL(randomBytes(32));
  State next = state_;
  next.Tokens[tokenHash(token)] = handle;
  // The code is removed only after the token is saved. If saving fails, the login stays approved
  // and the client can poll again for a new token.
  if (auto st = commit(std::move(next)); !st) return errorReply(500, "cannot save state: " + st.error().text());
  userCodes_.erase(it->second.userCode);
  devices_.erase(it);
  return ok("{\"status\":\"approved\",\"token\":" + js(token) + "}");
}

Reply Service::devicePage(const std::string& userCode) {
  std::lock_guard<std::mutex> lock(mu_);
  // The doubled braces come out as {0,30}. With the first and last character, the browser's
  // pattern therefore allows 2 to 32 characters, the range approveDevice states in its error.
  const std::string form = fmt::format(
      "<form method=\"post\" action=\"/device/approve\">\n"
      "<p><label>Code <input name=\"user_code\" value=\"{}\" required></label></p>\n"
      "<p><label>Sign in as handle <input name=\"handle\" value=\"{}\" pattern=\"[a-z0-9][a-z0-9-]{{0,30}}[a-z0-9]\" "
      "required></label></p>\n"
      "<p><button type=\"submit\">Approve</button></p>\n</form>",
      htmlEscape(userCode), htmlEscape(options_.approveHandle));
  // Without a code the page still shows the form, so that a person can type the code in.
  if (!userCode.empty() && !userCodes_.contains(userCode)) {
    return html(404, "Unknown code", "<p>This code is unknown or has expired. Start the login again.</p>\n" + form);
  }
  return html(200, "Approve a device",
              "<p>A device asks to sign in to this development key directory. This local service has no "
              "passwords: whoever can reach it can approve any handle.</p>\n" +
                  form);
}

Reply Service::approveDevice(const std::string& userCode, const std::string& handle) {
  // Repeats the check the form asks the browser for, since a request need not come from the form.
  if (!keyset::ValidHandle(handle)) {
    return html(400, "Invalid handle",
                "<p>Handles are 2 to 32 lower-case letters, digits and hyphens, with no hyphen first or last.</p>");
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Removes expired logins first, so an old code is reported as unknown and any user code found
  // below still has its device.
  purgeExpired();
  // People type codes in any case.
  std::string code(util::trimSpace(userCode));
  // After trimming, " bcdf-ghjk " becomes "BCDF-GHJK", the form newUserCode makes. The parameter
  // is unsigned char because toupper is undefined for negative values.
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::toupper(c); });
  auto uc = userCodes_.find(code);
  if (uc == userCodes_.end()) return html(404, "Unknown code", "<p>This code is unknown or has expired.</p>");
  // Approving again before the client has fetched its token replaces the handle.
  devices_.at(uc->second).approvedHandle = handle;
  return html(200, "Approved",
              "<p>The device is now signed in as @" + htmlEscape(handle) + ". You can close this page.</p>");
}

Reply Service::me(const std::string& bearer) {
  std::lock_guard<std::mutex> lock(mu_);
  auto handle = authenticate(bearer);
  if (!handle) return errorReply(401, "missing or invalid token");
  return ok("{\"handle\":" + js(*handle) + "}");
}

// --- identity keys ---

Reply Service::registerIdentityKey(const std::string& bearer, std::string_view body) {
  auto b = Body::parse(body);
  if (!b) return errorReply(400, b.error().text());
  auto publicKey = b->string("public_key");
  if (!publicKey) return errorReply(400, publicKey.error().text());
  auto cross = b->optString("cross_signature");
  if (!cross) return errorReply(400, cross.error().text());
  auto key = keyset::ParseAuthorizedKey(*publicKey);
  if (!key) return errorReply(400, key.error().text());
  if (auto st = keyset::CheckKeyPolicy(key->key); !st) return errorReply(400, st.error().text());

  std::lock_guard<std::mutex> lock(mu_);
  auto handle = authenticate(bearer);
  if (!handle) return errorReply(401, "missing or invalid token");
  const std::string fingerprint = key->key.fingerprint();
  auto acct = state_.Accounts.find(*handle);
  // An account without an identity key is treated like no account: the first key is accepted
  // without a cross-signature.
  if (acct != state_.Accounts.end() && !acct->second.IdentityKey.empty()) {
    auto registered = keyset::ParseAuthorizedKey(acct->second.IdentityKey);
    if (!registered) return errorReply(500, "stored identity key unreadable: " + registered.error().text());
    // A missing cross-signature and an empty one mean the same. One that is sent is checked even
    // if the key itself has not changed.
    const std::string crossSig = cross->value_or("");
    if (!crossSig.empty()) {
      // The old key vouches for the exact text of the new one.
      auto signer = sshsig::Verify(crossSig, *publicKey, kRotateNamespace);
      if (!signer) return errorReply(403, "cross-signature: " + signer.error().text());
      // Verify tells which key made the signature, not whether that key has any standing here;
      // this comparison ties it to the registered one.
      if (signer->fingerprint() != registered->key.fingerprint()) {
        return errorReply(
            403, "cross-signature is not made by the registered identity key " + registered->key.fingerprint());
      }
    } else if (registered->key.fingerprint() != fingerprint) {
      // Re-registering the same key needs no proof; replacing it does.
      return errorReply(403, "identity key " + registered->key.fingerprint() + " is registered for @" + *handle +
                                 "; a new identity key needs a cross-signature from it");
    }
  }
  State next = state_;
  // The line is stored trimmed, while the cross-signature above was checked against the text as
  // sent.
  next.Accounts[*handle].IdentityKey = std::string(util::trimSpace(*publicKey));
  if (auto st = commit(std::move(next)); !st) return errorReply(500, "cannot save state: " + st.error().text());
  return ok("{\"fingerprint\":" + js(fingerprint) + "}");
}

// --- proof-of-possession challenges ---

Reply Service::challenge(const std::string& bearer, std::string_view body) {
  auto b = Body::parse(body);
  if (!b) return errorReply(400, b.error().text());
  auto sshKey = b->optString("public_key");
  if (!sshKey) return errorReply(400, sshKey.error().text());
  auto pgpKey = b->optString("pgp_key");
  if (!pgpKey) return errorReply(400, pgpKey.error().text());
  // The two flags are equal when both members are present or both are missing, so one test covers
  // both mistakes.
  if (sshKey->has_value() == pgpKey->has_value()) return errorReply(400, "send exactly one of public_key and pgp_key");

  // The challenge is issued for this fingerprint, and publish accepts it for no other key.
  std::string fingerprint;
  if (*sshKey) {
    auto key = keyset::ParseAuthorizedKey(**sshKey);
    if (!key) return errorReply(400, key.error().text());
    if (auto st = keyset::CheckKeyPolicy(key->key); !st) return errorReply(400, st.error().text());
    fingerprint = key->key.fingerprint();
  } else {
    auto info = pgpkey::Parse(**pgpKey);
    if (!info) return errorReply(400, info.error().text());
    if (auto st = pgpkey::CheckPolicy(*info); !st) return errorReply(400, st.error().text());
    fingerprint = info->Fingerprint;
  }

  std::lock_guard<std::mutex> lock(mu_);
  auto handle = authenticate(bearer);
  if (!handle) return errorReply(401, "missing or invalid token");
  purgeExpired();
  // Unanswered challenges pile up when clients fail half-way; keep the newest.
  std::vector<std::map<std::string, Challenge>::iterator> mine;
  for (auto it = challenges_.begin(); it != challenges_.end(); ++it) {
    if (it->second.handle == *handle) mine.push_back(it);
  }
  if (mine.size() >= kMaxChallengesPerHandle) {
    // All challenges get the same lifetime, so the earliest expiry marks the oldest. Dropping one
    // of 256 and adding one leaves 256.
    auto oldest = *std::min_element(mine.begin(), mine.end(),
                                    [](auto a, auto c) { return a->second.expires < c->second.expires; });
    challenges_.erase(oldest);
  }
  const std::string text = "vellum-pop:v1:" + base64URL(randomBytes(32));
  challenges_[text] = Challenge{*handle, fingerprint, Clock::now() + kChallengeLifetime};
  std::string out =
      "{\"fingerprint\":" + js(fingerprint) + ",\"challenge\":" + js(text) + ",\"namespace\":" + js(kPopNamespace);
  // An OpenPGP key signs this message and not the bare challenge. publish builds the same message
  // again from the challenge it receives, so both must use PGPPopMessage.
  if (*pgpKey) out += ",\"pgp_message\":" + js(keyset::PGPPopMessage(text));
  return ok(out + "}");
}

// --- keyset upload ---

Reply Service::publish(const std::string& bearer, std::string_view body) {
  // Checks run from cheap to costly: the body's form before the lock, then the token, the
  // account's identity key, the keyset's signature, owner and sequence, the proofs for new keys
  // and the attestations. Nothing is changed until all of them pass, so a refused upload leaves
  // state and challenges as they were.
  auto b = Body::parse(body);
  if (!b) return errorReply(400, b.error().text());
  auto payloadB64 = b->string("payload_b64");
  if (!payloadB64) return errorReply(400, payloadB64.error().text());
  auto signature = b->string("signature");
  if (!signature) return errorReply(400, signature.error().text());
  std::vector<PopIn> pops;
  auto st = readList(*b, "pops", pops, [](const simdjson::dom::object& o, PopIn& p) -> util::Status {
    if (auto s = need(o, "fingerprint", p.fingerprint); !s) return s;
    if (auto s = need(o, "challenge", p.challenge); !s) return s;
    return need(o, "signature", p.signature);
  });
  if (!st) return errorReply(400, st.error().text());
  std::vector<AttestationIn> attestations;
  st = readList(*b, "attestations", attestations, [](const simdjson::dom::object& o, AttestationIn& a) -> util::Status {
    if (auto s = need(o, "fingerprint", a.fingerprint); !s) return s;
    if (auto s = need(o, "blob_b64", a.blobB64); !s) return s;
    // Decoded only to reject bad base64 here; the result is dropped and the original text is
    // stored.
    if (auto s = util::base64Decode(a.blobB64); !s) return util::failWrap("blob_b64", s.error());
    if (auto s = need(o, "challenge_b64", a.challengeB64, false); !s) return s;
    if (auto s = util::base64Decode(a.challengeB64); !s) return util::failWrap("challenge_b64", s.error());
    return {};
  });
  if (!st) return errorReply(400, st.error().text());
  auto payload = util::base64Decode(*payloadB64);
  if (!payload) return errorReply(400, "payload_b64: " + payload.error().text());

  std::lock_guard<std::mutex> lock(mu_);
  auto handle = authenticate(bearer);
  if (!handle) return errorReply(401, "missing or invalid token");
  auto acct = state_.Accounts.find(*handle);
  if (acct == state_.Accounts.end() || acct->second.IdentityKey.empty()) {
    return errorReply(409, "no identity key registered for @" + *handle + " (run vellum init)");
  }
  auto registered = keyset::ParseAuthorizedKey(acct->second.IdentityKey);
  if (!registered) return errorReply(500, "stored identity key unreadable: " + registered.error().text());

  // Signature under "vellum-keyset" by the registered key, a valid document
  // naming that key, and a current validity window.
  const keyset::Signed signed_{*payload, *signature};
  // The registered key is the only accepted signer, so a keyset signed by a key it merely lists is
  // refused.
  auto ks = signed_.Verify(util::Time(), false, std::vector<sshkey::PublicKey>{registered->key});
  if (!ks) return errorReply(400, ks.error().text());
  // The signature shows who wrote the document, not whose name is in it, so the name is compared
  // with the token's handle.
  if (ks->Handle != *handle) {
    return errorReply(403, fmt::format("keyset handle {} does not belong to @{}", util::quote(ks->Handle), *handle));
  }
  std::set<std::string> previous;
  // A first keyset must have sequence 1 and each later one exactly one more than the stored. With
  // 3 stored, of two clients that both send 4 the second is told 5 and gets 409, so it cannot
  // silently replace the first one's upload.
  std::uint64_t expected = 1;
  if (auto cur = state_.Keysets.find(*handle); cur != state_.Keysets.end()) {
    expected = cur->second.Sequence + 1;
    // Keysets stored through the test hook need not parse; they then count
    // as holding no keys.
    if (auto prev = keyset::Parse(cur->second.Payload)) {
      // Keys in the current keyset need no new proof. One that was removed earlier is not in this
      // set, so it has to be proven again when it returns.
      for (const auto& k : prev->Keys) previous.insert(k.Fingerprint);
      for (const auto& k : prev->PGPKeys) previous.insert(k.Fingerprint);
    }
  }
  if (ks->Sequence != expected) {
    return errorReply(409, fmt::format("sequence must be {} (got {})", expected, ks->Sequence));
  }

  // Every key that is new needs a proof of possession over a challenge the
  // service issued to this account for that key.
  std::vector<std::string> used;
  std::set<std::string> proven;
  // Takes the first proof for a fingerprint. Proofs for keys that are not new are never looked at
  // and cause no error.
  const auto findPop = [&](const std::string& fp) -> const PopIn* {
    for (const auto& p : pops) {
      if (p.fingerprint == fp) return &p;
    }
    return nullptr;
  };
  const auto checkChallenge = [&](const PopIn& p) -> std::optional<Reply> {
    auto c = challenges_.find(p.challenge);
    // A challenge must exist, be in date and belong to this handle and this key. It must also not
    // have served another key in this request, because the map is cleaned only after the save.
    // Expiry is tested here since publish does not purge.
    if (c == challenges_.end() || c->second.expires <= Clock::now() || c->second.handle != *handle ||
        c->second.fingerprint != p.fingerprint || std::find(used.begin(), used.end(), p.challenge) != used.end()) {
      return errorReply(403, "unknown, used or expired challenge for " + p.fingerprint);
    }
    return std::nullopt;
  };
  for (const auto& k : ks->Keys) {
    if (previous.contains(k.Fingerprint)) continue;
    const PopIn* p = findPop(k.Fingerprint);
    if (p == nullptr) return errorReply(403, "missing proof of possession for " + k.Fingerprint);
    if (auto r = checkChallenge(*p)) return *r;
    auto signer = sshsig::Verify(p->signature, p->challenge, kPopNamespace);
    if (!signer) return errorReply(403, "proof of possession for " + k.Fingerprint + ": " + signer.error().text());
    // A valid signature over the challenge may come from some other key, so the signer has to be
    // the key being added.
    if (signer->fingerprint() != k.Fingerprint) {
      return errorReply(403, "proof of possession for " + k.Fingerprint + " is signed by another key");
    }
    used.push_back(p->challenge);
    proven.insert(k.Fingerprint);
  }
  for (const auto& k : ks->PGPKeys) {
    if (previous.contains(k.Fingerprint)) continue;
    auto info = pgpkey::Parse(k.PublicKey);
    if (!info) return errorReply(400, "OpenPGP key " + k.Fingerprint + ": " + info.error().text());
    // The document states a fingerprint beside the key material. Without this comparison it could
    // name one key and carry another.
    if (info->Fingerprint != k.Fingerprint) {
      return errorReply(400,
                        "OpenPGP key material has fingerprint " + info->Fingerprint + ", declared " + k.Fingerprint);
    }
    const PopIn* p = findPop(k.Fingerprint);
    if (p == nullptr) return errorReply(403, "missing proof of possession for " + k.Fingerprint);
    if (auto r = checkChallenge(*p)) return *r;
    // The key is known from the document here, so the check is made directly against it, with no
    // signer to compare afterwards.
    if (auto v = info->VerifySignature(keyset::PGPPopMessage(p->challenge), p->signature); !v) {
      return errorReply(403, "proof of possession for " + k.Fingerprint + ": " + v.error().text());
    }
    used.push_back(p->challenge);
    proven.insert(k.Fingerprint);
  }
  for (const auto& a : attestations) {
    // Looks through the SSH keys only, so an attestation that names an OpenPGP key is refused.
    // What the attestation says is stored, not judged.
    const bool known = std::any_of(ks->Keys.begin(), ks->Keys.end(),
                                   [&](const keyset::Key& k) { return k.Fingerprint == a.fingerprint; });
    if (!known) return errorReply(400, "attestation for a key that is not in the keyset: " + a.fingerprint);
  }

  State next = state_;
  next.Keysets[*handle] = StoredKeyset{*payload, *signature, ks->Sequence};
  // Adds to earlier proofs instead of replacing them, because keys carried over from the last
  // keyset were not proven again in this request.
  next.Verified[*handle].insert(proven.begin(), proven.end());
  for (const auto& a : attestations) {
    next.Attestations.push_back(StoredAttestation{*handle, a.fingerprint, a.blobB64, a.challengeB64});
  }
  appendEntry(next, *handle, *payload);
  // A copy, since next is moved away by commit.
  const translog::Entry entry = next.Log.back();
  if (auto c = commit(std::move(next)); !c) return errorReply(500, "cannot save state: " + c.error().text());
  // Used up only after a successful save; if saving fails, the client can send the same proofs
  // again while they are in date.
  for (const auto& u : used) challenges_.erase(u);
  return ok("{\"sequence\":" + std::to_string(ks->Sequence) + ",\"log_seq\":" + std::to_string(entry.Seq) +
            ",\"entry_hash\":" + js(entry.EntryHash) + "}");
}

// --- reading ---

Reply Service::keyset(const std::string& handle) {
  std::lock_guard<std::mutex> lock(mu_);
  // With the serve-handle fault, another user's keyset is delivered under the name that was asked
  // for. The 404 below still names the requested handle.
  const std::string& served = fault_ == Fault::serveHandle ? serveAs_ : handle;
  auto it = rendered_.keysets.find(served);
  if (it == rendered_.keysets.end()) return errorReply(404, "no keyset for " + handle);
  return ok(it->second);
}

Reply Service::profile(const std::string& handle) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto ks = state_.Keysets.find(handle);
  const auto extras = state_.Profiles.find(handle);
  // A user exists as soon as one of the three knows the handle: an account, a keyset or a profile
  // set through the test hook.
  if (!state_.Accounts.contains(handle) && ks == state_.Keysets.end() && extras == state_.Profiles.end()) {
    return errorReply(404, "no such user " + handle);
  }
  // The values are finished JSON text, not plain strings, which is why the defaults include their
  // own quotes or brackets.
  std::map<std::string, std::string> members;
  members["display_name"] = js(handle);
  members["identities"] = "[]";
  members["domains"] = "[]";
  members["hardware_attested"] = "false";
  const auto pgp = rendered_.pgpKeys.find(handle);
  const auto pop = rendered_.anyPoP.find(handle);
  members["possession_verified"] = pop != rendered_.anyPoP.end() && pop->second ? "true" : "false";
  members["pgp_keys"] = pgp != rendered_.pgpKeys.end() ? pgp->second : "[]";
  if (extras != state_.Profiles.end()) {
    // Applied last, so members set through the test hook win over those derived from the keyset.
    for (const auto& [name, json] : extras->second) members[name] = json;
  }
  std::string out = "{\"handle\":" + js(handle);
  // Fixes the members and their order in the answer, whatever order the map has.
  for (const char* name :
       {"display_name", "identities", "domains", "possession_verified", "hardware_attested", "pgp_keys"}) {
    out += ",\"" + std::string(name) + "\":" + members[name];
  }
  return ok(out + "}");
}

Reply Service::userLog(const std::string& handle) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fault_ == Fault::emptyLog) return ok("[]");
  // Only these faults alter the list, so without one of them the prepared answer is served.
  const bool logFault = fault_ == Fault::tamperEntry || fault_ == Fault::headMismatch ||
                        fault_ == Fault::foreignEntry || fault_ == Fault::repeatedEntry || fault_ == Fault::oldestFirst;
  if (!logFault) {
    const auto it = rendered_.logs.find(handle);
    return ok(it != rendered_.logs.end() ? it->second : "[]");
  }
  std::vector<translog::Entry> mine;
  for (auto it = state_.Log.rbegin(); it != state_.Log.rend(); ++it) {
    // Copies the entries, newest first, so the changes below affect this answer and not the stored
    // log.
    if (it->Handle == handle) mine.push_back(*it);
  }
  if (!mine.empty()) {
    if (fault_ == Fault::tamperEntry) {
      // The stated hash no longer matches the entry.
      translog::Entry& e = mine[mine.size() >= 2 ? 1 : 0];
      // EntryHash is left alone, which is what makes the entry inconsistent. The second newest is
      // used when there is one, so the newest then stays correct.
      e.KeysetHash = translog::HashPayload("tampered:" + e.KeysetHash);
    } else if (fault_ == Fault::headMismatch) {
      // A self-consistent head that records another keyset.
      translog::Entry& e = mine[0];
      e.KeysetHash = translog::HashPayload("other keyset:" + e.KeysetHash);
      // Computing the hash again makes the entry agree with itself, so the change shows only in
      // comparison with the served keyset, the checkpoint or the entry's earlier hash.
      e.EntryHash = e.ComputeHash();
    } else if (fault_ == Fault::foreignEntry) {
      // A self-consistent entry of another user, second in the list.
      translog::Entry e = mine[0];
      e.Handle = "mallory";
      // One below the newest number, as a real second entry could have; at 0 it stays 0, because
      // an unsigned value would wrap around.
      e.Seq = mine[0].Seq > 0 ? mine[0].Seq - 1 : 0;
      e.EntryHash = e.ComputeHash();
      // With a single entry begin() + 1 is the end, which is a valid place to insert.
      mine.insert(mine.begin() + 1, e);
    } else if (fault_ == Fault::repeatedEntry) {
      mine.insert(mine.begin() + 1, mine[0]);
    } else if (fault_ == Fault::oldestFirst) {
      std::reverse(mine.begin(), mine.end());
    }
  }
  std::string out = "[";
  for (const auto& e : mine) {
    if (out.size() > 1) out += ',';
    out += entryJSON(e);
  }
  return ok(out + "]");
}

Reply Service::checkpoint() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fault_ == Fault::noCheckpoint) return errorReply(503, "checkpoint unavailable");
  // There is no entry a checkpoint could cover yet.
  if (state_.Log.empty()) return errorReply(404, "the log is empty");
  translog::Checkpoint cp;
  cp.Origin = std::string(kOrigin);
  // A stale checkpoint is an honest one of the log's first entry; an older
  // one leaves out only the newest entry.
  const translog::Entry& covered = fault_ == Fault::staleCheckpoint ? state_.Log.front()
                                   : fault_ == Fault::olderCheckpoint && state_.Log.size() > 1
                                       ? state_.Log[state_.Log.size() - 2]
                                       : state_.Log.back();
  // An entry holds the hash of the one before it, so naming a single entry's hash also commits to
  // the entries before it. With one entry in the log, the older-checkpoint fault has nothing to
  // leave out and the normal checkpoint is made.
  cp.Seq = covered.Seq;
  cp.Hash = covered.EntryHash;
  cp.Time = nowSeconds();
  const std::string body = cp.Marshal();
  // The signature covers text that differs from the body delivered, so it is well formed but does
  // not verify.
  const std::string signedBytes = fault_ == Fault::badCheckpointSignature ? body + "tampered\n" : body;
  // Another key signs, and is delivered with the checkpoint, as after a
  // swap of the service key.
  const bool otherKey = fault_ == Fault::otherCheckpointKey;
  // otherKey_ is set whenever this fault is active, because setFault loads the key before it
  // switches the fault on.
  sshkey::Signer& signer = otherKey ? *otherKey_ : *serviceKey_;
  auto sig = sshsig::Sign(signer, signedBytes, translog::kCheckpointNamespace);
  if (!sig) return errorReply(500, "signing the checkpoint: " + sig.error().text());
  // The key line has to follow the signer; with the usual line the checkpoint would fail as a bad
  // signature and not show up as a changed key.
  const std::string keyLine =
      otherKey ? otherKey_->publicKey().authorizedKey() + " " + std::string(kOrigin) : serviceKeyLine_;
  return ok("{\"body\":" + js(body) + ",\"signature\":" + js(*sig) + ",\"service_key\":" + js(keyLine) + "}");
}

// --- test hooks ---

Reply Service::setFault(std::string_view body) {
  auto b = Body::parse(body);
  if (!b) return errorReply(400, b.error().text());
  auto name = b->string("fault");
  if (!name) return errorReply(400, name.error().text());
  // One fault is active at a time: setting another replaces it, and "none" goes back to normal
  // answers.
  static const std::map<std::string, Fault> kFaults = {
      {"none", Fault::none},
      {"tamper-entry", Fault::tamperEntry},
      {"head-mismatch", Fault::headMismatch},
      {"bad-checkpoint-signature", Fault::badCheckpointSignature},
      {"no-checkpoint", Fault::noCheckpoint},
      {"empty-log", Fault::emptyLog},
      {"serve-handle", Fault::serveHandle},
      {"foreign-entry", Fault::foreignEntry},
      {"repeated-entry", Fault::repeatedEntry},
      {"oldest-first", Fault::oldestFirst},
      {"stale-checkpoint", Fault::staleCheckpoint},
      {"older-checkpoint", Fault::olderCheckpoint},
      {"other-checkpoint-key", Fault::otherCheckpointKey},
  };
  auto f = kFaults.find(*name);
  if (f == kFaults.end()) return errorReply(400, "unknown fault " + util::quote(*name));
  std::string as;
  // Only this fault reads "as"; for the others serveAs_ is reset to empty.
  if (f->second == Fault::serveHandle) {
    auto a = b->string("as");
    if (!a) return errorReply(400, a.error().text());
    as = *a;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Loaded at first use and then kept, so switching the fault off and on shows the same second
  // key. If loading fails, the previous fault stays in force.
  if (f->second == Fault::otherCheckpointKey && !otherKey_) {
    auto key = loadOrMakeKey(platform::joinPath(options_.dataDir, "other_service_key"));
    if (!key) return errorReply(500, key.error().text());
    otherKey_ = std::move(*key);
  }
  fault_ = f->second;
  serveAs_ = as;
  return ok("{\"fault\":" + js(*name) + "}");
}

Reply Service::storeKeyset(std::string_view body) {
  // Stores a keyset for any non-empty handle without the checks publish makes, so that tests can
  // serve crafted documents. It still goes through the log and commit, and the log entry records
  // the hash of the payload as stored.
  auto b = Body::parse(body);
  if (!b) return errorReply(400, b.error().text());
  auto handle = b->string("handle");
  if (!handle) return errorReply(400, handle.error().text());
  if (handle->empty()) return errorReply(400, "handle must not be empty");
  auto payloadB64 = b->string("payload_b64");
  if (!payloadB64) return errorReply(400, payloadB64.error().text());
  auto signature = b->string("signature");
  if (!signature) return errorReply(400, signature.error().text());
  auto payload = util::base64Decode(*payloadB64);
  if (!payload) return errorReply(400, "payload_b64: " + payload.error().text());
  std::lock_guard<std::mutex> lock(mu_);
  State next = state_;
  // Refers into next, so it must not be used once commit has taken next.
  auto& stored = next.Keysets[*handle];
  // The stored sequence follows the document's own when it has one.
  std::uint64_t seq = stored.Sequence + 1;
  // A payload that does not parse gets one more than the stored number instead. With 4 stored, an
  // unreadable payload becomes 5, while a document that says 9 is stored as 9.
  if (auto parsed = keyset::Parse(*payload)) seq = parsed->Sequence;
  stored = StoredKeyset{*payload, *signature, seq};
  appendEntry(next, *handle, *payload);
  const translog::Entry entry = next.Log.back();
  if (auto c = commit(std::move(next)); !c) return errorReply(500, "cannot save state: " + c.error().text());
  return ok("{\"sequence\":" + std::to_string(seq) + ",\"log_seq\":" + std::to_string(entry.Seq) +
            ",\"entry_hash\":" + js(entry.EntryHash) + "}");
}

Reply Service::setProfile(std::string_view body) {
  auto b = Body::parse(body);
  if (!b) return errorReply(400, b.error().text());
  auto handle = b->string("handle");
  if (!handle) return errorReply(400, handle.error().text());
  struct Member {
    const char* name;
    simdjson::dom::element_type type;
  };
  // The members a test may set, with the JSON type each must have. Other names in the body are
  // ignored without an error.
  static constexpr Member kMembers[] = {
      {"display_name", simdjson::dom::element_type::STRING},
      {"identities", simdjson::dom::element_type::ARRAY},
      {"domains", simdjson::dom::element_type::ARRAY},
      {"possession_verified", simdjson::dom::element_type::BOOL},
      {"hardware_attested", simdjson::dom::element_type::BOOL},
      {"pgp_keys", simdjson::dom::element_type::ARRAY},
  };
  std::map<std::string, std::string> set;
  for (const auto& m : kMembers) {
    // Missing and null members are skipped, so null does not clear a value that was set earlier.
    auto v = b->member(m.name);
    if (!v) continue;
    if (v->type() != m.type) return errorReply(400, fmt::format("{} has the wrong type", m.name));
    // Kept as JSON text, because profile copies it into its answer unchanged.
    set[m.name] = simdjson::minify(*v);
  }
  std::lock_guard<std::mutex> lock(mu_);
  State next = state_;
  // Merges into the stored profile: members not named in this request keep their earlier values.
  for (auto& [name, json] : set) next.Profiles[*handle][name] = json;
  // The lookup alone creates an empty profile, so a request that names just a handle makes that
  // user exist for profile.
  if (set.empty()) next.Profiles[*handle];
  if (auto c = commit(std::move(next)); !c) return errorReply(500, "cannot save state: " + c.error().text());
  return ok("{}");
}

}  // namespace devserver
