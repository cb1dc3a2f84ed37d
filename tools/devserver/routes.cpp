// The service's endpoints for device-code login, accounts, identity keys,
// proof-of-possession challenges and the keyset and profile reads; the
// upload, the log and the test hooks have files of their own.

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "keyset/keyset.h"
#include "pgpkey/pgpkey.h"
#include "request.h"
#include "service.h"
#include "sshsig/sshsig.h"
#include "support.h"
#include "util/text.h"

namespace devserver {
namespace {

constexpr auto kChallengeLifetime = std::chrono::minutes(10);
// Reaching this limit drops the handle's oldest challenge, while reaching kMaxDevices refuses the
// request.
constexpr std::size_t kMaxChallengesPerHandle = 256;
constexpr std::size_t kMaxDevices = 4096;

// Eight letters without vowels (no words) or look-alikes, as "XXXX-XXXX".
std::string newUserCode() {
  static constexpr std::string_view kLetters = "BCDFGHJKLMNPQRSTVWXZ";
  std::string code;
  // Nine characters counting the hyphen. The hyphen goes in at size 4, before the byte is drawn,
  // so if that byte is rejected the next pass finds size 5 and adds no second hyphen.
  while (code.size() < 9) {
    if (code.size() == 4) code += '-';
    const auto b = static_cast<unsigned char>(randomBytes(1)[0]);
    // 240 is 12 times the 20 letters, so bytes 0 to 239 give each letter 12 times, while 240 to
    // 255 would favour the first 16. Byte 47, for example, gives 47 % 20 = 7, the letter K.
    if (b >= 240) continue;  // keeps every letter equally likely
    code += kLetters[b % kLetters.size()];
  }
  return code;
}

// Both kinds of quote are escaped too, so the result fits inside a quoted attribute value as well
// as in text.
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

// Escapes the title but inserts `content` as markup, so callers must escape any request text they
// put into it.
Reply html(int status, std::string_view title, std::string_view content) {
  return Reply{status,
               fmt::format("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>{}</title></head>\n"
                           "<body><h1>{}</h1>\n{}\n</body></html>\n",
                           htmlEscape(title), htmlEscape(title), content),
               "text/html; charset=utf-8"};
}

}  // namespace

// --- device-code login ---

Reply Service::deviceCode() {
  std::lock_guard<std::mutex> lock(mu_);
  // Purging first keeps expired codes from counting towards the limit.
  purgeExpired();
  if (devices_.size() >= kMaxDevices) return errorReply(429, "too many pending device codes");
  std::string code = base64URL(randomBytes(32));
  std::string user;
  // A user code must lead to one device only: emplace would keep an existing entry, and the new
  // device could then not be approved.
  do {
    user = newUserCode();
  } while (userCodes_.contains(user));
  Device d;
  d.userCode = user;
  // A negative lifetime counts as 0, which makes the code expired as soon as it is looked at.
  d.expires = Clock::now() + std::chrono::seconds(std::max<std::int64_t>(options_.expiresIn, 0));
  // With the handle already set, the first poll of deviceToken gets a token and the approval page
  // is not needed.
  if (options_.autoApprove) d.approvedHandle = options_.approveHandle;
  // The two maps change together: each user code leads to a device that exists, which
  // approveDevice relies on.
  devices_.emplace(code, d);
  userCodes_.emplace(user, code);
  return ok("{\"device_code\":" + js(code) + ",\"user_code\":" + js(user) + ",\"verification_uri\":" +
            js(options_.baseURL + "/device") + ",\"interval\":" + std::to_string(options_.interval) +
            ",\"expires_in\":" + std::to_string(options_.expiresIn) + "}");
}

Reply Service::deviceToken(std::string_view body) {
  auto b = Body::parse(body);
  if (!b) return errorReply(400, b.error().text());
  auto code = b->string("device_code");
  if (!code) return errorReply(400, code.error().text());
  std::lock_guard<std::mutex> lock(mu_);
  auto it = devices_.find(*code);
  if (it == devices_.end()) return errorReply(400, "unknown or already used device code");
  // Expiry is tested here because this path does not call purgeExpired. The user code is erased
  // first, as its text is read from the device entry.
  if (it->second.expires <= Clock::now()) {
    userCodes_.erase(it->second.userCode);
    devices_.erase(it);
    return errorReply(400, "device code expired");
  }
  // Pending is an ordinary answer; the device code stays valid for the next poll.
  if (!it->second.approvedHandle) return ok(R"({"status":"pending"})");
  const std::string handle = *it->second.approvedHandle;
  const std::string token = base64URL(randomBytes(32));
  State next = state_;
  // The state holds the token only under its tokenHash, which authenticate computes again from the
  // bearer; the token itself goes out in this one answer.
  next.Tokens[tokenHash(token)] = handle;
  if (auto st = commit(std::move(next)); !st) return errorReply(500, "cannot save state: " + st.error().text());
  // Erased only once the token is saved: after a failed commit the client can poll again with the
  // same code, and after a successful one the code is used up.
  userCodes_.erase(it->second.userCode);
  devices_.erase(it);
  return ok("{\"status\":\"approved\",\"token\":" + js(token) + "}");
}

Reply Service::devicePage(const std::string& userCode) {
  std::lock_guard<std::mutex> lock(mu_);
  // The doubled braces are fmt's escape for single ones. The pattern asks for one character, up to
  // 30 more and a last one, hence 2 to 32 in all.
  const std::string form = fmt::format(
      "<form method=\"post\" action=\"/device/approve\">\n"
      "<p><label>Code <input name=\"user_code\" value=\"{}\" required></label></p>\n"
      "<p><label>Sign in as handle <input name=\"handle\" value=\"{}\" pattern=\"[a-z0-9][a-z0-9-]{{0,30}}[a-z0-9]\" "
      "required></label></p>\n"
      "<p><button type=\"submit\">Approve</button></p>\n</form>",
      htmlEscape(userCode), htmlEscape(options_.approveHandle));
  // An empty code is a visit without one and gets the blank form.
  if (!userCode.empty() && !userCodes_.contains(userCode)) {
    return html(404, "Unknown code", "<p>This code is unknown or has expired. Start the login again.</p>\n" + form);
  }
  return html(200, "Approve a device",
              "<p>A device asks to sign in to this development key directory. This local service has no "
              "passwords: whoever can reach it can approve any handle.</p>\n" +
                  form);
}

Reply Service::approveDevice(const std::string& userCode, const std::string& handle) {
  if (!keyset::ValidHandle(handle)) {
    return html(400, "Invalid handle",
                "<p>Handles are 2 to 32 lower-case letters, digits and hyphens, with no hyphen first or last.</p>");
  }
  std::lock_guard<std::mutex> lock(mu_);
  // After the purge, a code that is still found has not expired.
  purgeExpired();
  // People type codes in any case.
  std::string code(util::trimSpace(userCode));
  // The parameter is unsigned char because toupper is undefined for negative values other than
  // EOF, which a plain char may hold.
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::toupper(c); });
  auto uc = userCodes_.find(code);
  if (uc == userCodes_.end()) return html(404, "Unknown code", "<p>This code is unknown or has expired.</p>");
  // at() finds the device because both maps are filled and erased together. The token is made
  // later, when the device next polls deviceToken.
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
  // Everything that needs only the body is checked before the lock is taken, so parsing holds up
  // no other request. A malformed body therefore gets 400 even when the token is invalid too.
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
  // An account without a key takes its first one on the token alone; a cross-signature sent along
  // is then not looked at.
  if (acct != state_.Accounts.end() && !acct->second.IdentityKey.empty()) {
    auto registered = keyset::ParseAuthorizedKey(acct->second.IdentityKey);
    if (!registered) return errorReply(500, "stored identity key unreadable: " + registered.error().text());
    // An empty cross-signature counts as none.
    const std::string crossSig = cross->value_or("");
    if (!crossSig.empty()) {
      // The old key vouches for the exact text of the new one.
      auto signer = sshsig::Verify(crossSig, *publicKey, kRotateNamespace);
      if (!signer) return errorReply(403, "cross-signature: " + signer.error().text());
      // Verify reports which key made the signature; this comparison is what ties it to the
      // account's registered key.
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
  // Creates the account entry on first registration. Only the stored copy is trimmed; a
  // cross-signature is checked over the text as sent.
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
  // Equal flags mean both or neither were sent; a null member counts as not sent.
  if (sshKey->has_value() == pgpKey->has_value()) return errorReply(400, "send exactly one of public_key and pgp_key");

  std::string fingerprint;
  // Tests presence, not content: an empty string still goes to the key parser.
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
  // Expired challenges go first, so they do not count towards the handle's limit.
  purgeExpired();
  // Unanswered challenges pile up when clients fail half-way; keep the newest.
  std::vector<std::map<std::string, Challenge>::iterator> mine;
  // The map is keyed by challenge text, so finding one handle's entries takes a full scan.
  for (auto it = challenges_.begin(); it != challenges_.end(); ++it) {
    if (it->second.handle == *handle) mine.push_back(it);
  }
  // All challenges live equally long, so the earliest expiry marks the oldest. A handle holding
  // 256 loses one here and is back at 256 after the insertion below.
  if (mine.size() >= kMaxChallengesPerHandle) {
    auto oldest = *std::min_element(mine.begin(), mine.end(),
                                    [](auto a, auto c) { return a->second.expires < c->second.expires; });
    challenges_.erase(oldest);
  }
  const std::string text = "vellum-pop:v1:" + base64URL(randomBytes(32));
  // The text carries neither handle nor key; this entry binds it to both, and ProofCheck compares
  // them at upload. It lives in memory only, so no commit is needed and a restart voids it.
  challenges_[text] = Challenge{*handle, fingerprint, Clock::now() + kChallengeLifetime};
  std::string out =
      "{\"fingerprint\":" + js(fingerprint) + ",\"challenge\":" + js(text) + ",\"namespace\":" + js(kPopNamespace);
  // An OpenPGP key signs this derived message instead of the bare challenge; the upload check
  // rebuilds it from the challenge with the same function.
  if (*pgpKey) out += ",\"pgp_message\":" + js(keyset::PGPPopMessage(text));
  return ok(out + "}");
}

// --- reading ---

Reply Service::keyset(const std::string& handle) {
  std::lock_guard<std::mutex> lock(mu_);
  // Under the serveHandle fault another handle's keyset is answered, though a 404 still names the
  // handle asked for.
  const std::string& served = fault_ == Fault::serveHandle ? serveAs_ : handle;
  auto it = rendered_.keysets.find(served);
  if (it == rendered_.keysets.end()) return errorReply(404, "no keyset for " + handle);
  return ok(it->second);
}

Reply Service::profile(const std::string& handle) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto ks = state_.Keysets.find(handle);
  const auto extras = state_.Profiles.find(handle);
  // Any one of account, keyset or stored profile members is enough for a user to exist.
  if (!state_.Accounts.contains(handle) && ks == state_.Keysets.end() && extras == state_.Profiles.end()) {
    return errorReply(404, "no such user " + handle);
  }
  std::map<std::string, std::string> members;
  // The values are JSON text, ready to be joined, which is why strings pass through js and lists
  // are written out.
  members["display_name"] = js(handle);
  members["identities"] = "[]";
  members["domains"] = "[]";
  members["hardware_attested"] = "false";
  const auto pgp = rendered_.pgpKeys.find(handle);
  // render leaves out keysets that do not parse, so a handle may have a keyset but no entry here;
  // the defaults then apply.
  const auto pop = rendered_.anyPoP.find(handle);
  members["possession_verified"] = pop != rendered_.anyPoP.end() && pop->second ? "true" : "false";
  members["pgp_keys"] = pgp != rendered_.pgpKeys.end() ? pgp->second : "[]";
  if (extras != state_.Profiles.end()) {
    // Stored members replace the defaults and the rendered values alike.
    for (const auto& [name, json] : extras->second) members[name] = json;
  }
  std::string out = "{\"handle\":" + js(handle);
  // Fixes the members and their order; a stored member under another name is not output.
  for (const char* name :
       {"display_name", "identities", "domains", "possession_verified", "hardware_attested", "pgp_keys"}) {
    out += ",\"" + std::string(name) + "\":" + members[name];
  }
  return ok(out + "}");
}

}  // namespace devserver
