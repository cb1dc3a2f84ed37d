/*
 * Small helpers for building replies, carrying refusals, and producing random bytes, hashes, times
 * and the signing key. refuse attaches an HTTPStatus to an error, and refusalReply later looks it
 * up by type to build the answer.
 */
#include "support.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "platform/files.h"
#include "platform/process.h"
#include "translog/translog.h"
#include "util/base64.h"
#include "util/json_writer.h"

namespace devserver {

std::string js(std::string_view s) { return util::jsonString(s); }

Reply ok(std::string body) { return Reply{200, std::move(body), "application/json"}; }

Reply errorReply(int status, std::string_view message) {
  return Reply{status, "{\"error\":" + js(message) + "}", "application/json"};
}

tl::unexpected<util::Error> refuse(int status, std::string message) {
  return tl::unexpected<util::Error>(util::Error(std::move(message), std::make_shared<const HTTPStatus>(status)));
}

Reply refusalReply(const util::Error& e) {
  const auto* status = e.find<HTTPStatus>();
  return errorReply(status != nullptr ? status->code : 500, e.text());
}

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from got until n bytes are filled.
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    VELLUM_CHECK(r > 0);
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string base64URL(std::string_view bytes) {
  std::string s = util::base64Encode(bytes, util::Padding::without);
  // For example, the bytes FB FF encode to +/8 and come out as -_8.
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

std::string tokenHash(std::string_view token) { return translog::HashPayload(token); }

// encodeState writes log times in whole seconds, so dropping the fraction now keeps a time the
// same after a reload.
util::Time nowSeconds() { return util::now().utc().truncateSeconds(); }

util::Result<std::unique_ptr<sshkey::Signer>> loadOrMakeKey(const std::string& path) {
  if (platform::lookUp(path) == platform::Existence::missing) {
    platform::ProcessSpec child;
    child.program = "ssh-keygen";
    child.args = {"-q", "-t", "ed25519", "-N", "", "-C", std::string(kOrigin), "-f", path};
    // With no input to read, ssh-keygen cannot sit waiting for an answer to a prompt.
    child.input = platform::ProcessSpec::Input::null;
    if (auto r = platform::runProcess(child); !r) return util::failWrap("making " + path, r.error());
  }
  // A new key takes the same path as an existing one: read from disk, then parsed.
  VELLUM_TRY_ASSIGN(const std::string keyData, platform::readFile(path));
  auto key = sshkey::parsePrivateKey(keyData);
  if (!key) return util::failWrap("loading " + path, key.error());
  return key;
}

}  // namespace devserver
