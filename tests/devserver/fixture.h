#pragma once
// Shared set-up for the service tests: keys made by ssh-keygen in a
// temporary directory, keysets signed with them, proofs of possession, and a
// signed-in account on a fresh vellum-devserver.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/apiclient.h"
#include "e2e/harness.h"
#include "keyset/keyset.h"
#include "sshkey/sshkey.h"
#include "sshsig/sshsig.h"
#include "util/text.h"
#include "util/time.h"

namespace devserver_test {

struct SshKey {
  std::string path;  // private key file
  std::string line;  // the .pub text, trimmed (type, base64, comment)
  std::string fingerprint;
  std::unique_ptr<sshkey::Signer> signer;
};

inline SshKey makeKey(const e2e::TempDir& dir, const std::string& name) {
  SshKey k;
  k.path = dir.file(name);
  const auto r = e2e::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", name, "-f", k.path});
  if (r.status != 0) throw std::runtime_error("ssh-keygen: " + r.err);
  k.line = std::string(util::trimSpace(e2e::readFile(k.path + ".pub")));
  auto parsed = sshkey::parseAuthorizedKey(k.line);
  if (!parsed) throw std::runtime_error(parsed.error().text());
  k.fingerprint = parsed->key.fingerprint();
  auto signer = sshkey::parsePrivateKey(e2e::readFile(k.path));
  if (!signer) throw std::runtime_error(signer.error().text());
  k.signer = std::move(*signer);
  return k;
}

inline keyset::Key keyEntry(const SshKey& k, const std::string& label) {
  const auto f = util::fields(k.line);
  keyset::Key e;
  e.PublicKey = std::string(f[0]) + " " + std::string(f[1]);
  e.Fingerprint = k.fingerprint;
  e.Label = label;
  e.AddedAt = util::now().utc().truncateSeconds();
  e.PossessionVerifiedAt = e.AddedAt;
  return e;
}

inline keyset::Keyset makeKeyset(const std::string& handle, const SshKey& identity, std::uint64_t seq,
                                 std::vector<keyset::Key> keys = {}, std::vector<keyset::PGPKey> pgpKeys = {}) {
  keyset::Keyset ks;
  ks.Format = std::string(keyset::kFormat);
  ks.Handle = handle;
  ks.Sequence = seq;
  ks.IssuedAt = util::now().utc().truncateSeconds();
  ks.ValidUntil = ks.IssuedAt.add(std::chrono::hours(168));
  ks.IdentityKey = identity.line;
  ks.Keys = std::move(keys);
  ks.PGPKeys = std::move(pgpKeys);
  return ks;
}

inline keyset::Signed sign(const keyset::Keyset& ks, const SshKey& identity) {
  auto s = keyset::Sign(ks, *identity.signer);
  if (!s) throw std::runtime_error("keyset::Sign: " + s.error().text());
  return *s;
}

// A challenge for the key, answered by `by` (the key itself unless given).
inline apiclient::Pop pop(apiclient::Client& client, const SshKey& key, const SshKey* by = nullptr,
                          std::string_view ns = "vellum-pop") {
  auto ch = client.Challenge(key.line);
  if (!ch) throw std::runtime_error("challenge: " + ch.error().text());
  auto sig = sshsig::Sign(*(by != nullptr ? by : &key)->signer, ch->Challenge, ns);
  if (!sig) throw std::runtime_error(sig.error().text());
  return apiclient::Pop{key.fingerprint, ch->Challenge, *sig};
}

// A fresh service with test hooks and a signed-in "alice" whose identity key
// is registered.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.emplace(std::vector<std::string>{"--test-hooks"});
    identity = makeKey(keys, "identity");
    key1 = makeKey(keys, "key1");
    key2 = makeKey(keys, "key2");
    token = server->tokenFor("alice");
    client.emplace(apiclient::New(server->url(), token));
    auto reg = client->RegisterIdentityKey(identity.line, "");
    ASSERT_TRUE(reg) << reg.error().text();
  }

  std::string state() const { return e2e::readFile(server->dataDir() + "/state.json"); }
  std::string logOf(const std::string& handle) const { return server->get("/v1/users/" + handle + "/log").body; }

  e2e::TempDir keys{"vellum-keys"};
  std::optional<e2e::DevServer> server;
  SshKey identity, key1, key2;
  std::string token;
  std::optional<apiclient::Client> client;
};

}  // namespace devserver_test
