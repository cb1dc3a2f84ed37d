#pragma once
// Keysets made by a test: SSH keys from ssh-keygen, a keyset document signed
// with a test identity key through keyset::Sign, stored as is with the local
// service's /v1/test/keyset hook. Lets a test serve states that the
// publishing commands never produce (expired windows, expired keys, another
// handle's keyset, terminal escapes in labels).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "keyset/keyset.h"
#include "sshkey/sshkey.h"
#include "util/base64.h"
#include "util/json_writer.h"
#include "util/text.h"
#include "util/time.h"

namespace e2e::crafted {

// An Ed25519 key pair made by ssh-keygen.
struct KeyPair {
  std::string privatePath;
  std::string publicLine;  // "ssh-ed25519 AAAA… comment"
  std::string fingerprint;
  std::unique_ptr<sshkey::Signer> signer;
};

inline KeyPair makeKey(const TempDir& dir, const std::string& name) {
  KeyPair kp;
  kp.privatePath = dir.file(name);
  const RunResult r = run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", name, "-f", kp.privatePath});
  if (r.status != 0) throw std::runtime_error("ssh-keygen: " + r.err);
  kp.publicLine = std::string(util::trimSpace(readFile(kp.privatePath + ".pub")));
  auto signer = sshkey::parsePrivateKey(readFile(kp.privatePath));
  if (!signer) throw std::runtime_error("private key " + name + ": " + signer.error().text());
  kp.signer = std::move(*signer);
  kp.fingerprint = kp.signer->publicKey().fingerprint();
  return kp;
}

inline util::Time at(const std::string& rfc3339) {
  auto t = util::parseRFC3339(rfc3339);
  if (!t) throw std::runtime_error("bad time " + rfc3339);
  return *t;
}

inline util::Time nowSeconds() { return util::now().truncateSeconds(); }

inline keyset::Key sshEntry(const KeyPair& kp, const std::string& label,
                            std::optional<util::Time> expires = std::nullopt) {
  keyset::Key k;
  k.PublicKey = kp.publicLine;
  k.Fingerprint = kp.fingerprint;
  k.Label = label;
  k.AddedAt = at("2026-01-05T08:00:00Z");
  k.ExpiresAt = expires;
  return k;
}

inline keyset::Revocation revocation(const std::string& fingerprint, const std::string& label,
                                     const std::string& revokedAt, const std::string& reason) {
  keyset::Revocation r;
  r.Fingerprint = fingerprint;
  r.Label = label;
  r.RevokedAt = at(revokedAt);
  r.Reason = reason;
  return r;
}

// A current document: issued an hour ago, valid for six more days.
inline keyset::Keyset draft(const std::string& handle, std::uint64_t sequence, const KeyPair& identity) {
  keyset::Keyset ks;
  ks.Format = std::string(keyset::kFormat);
  ks.Handle = handle;
  ks.Sequence = sequence;
  ks.IssuedAt = nowSeconds().add(-std::chrono::hours(1));
  ks.ValidUntil = nowSeconds().add(std::chrono::hours(144));
  ks.IdentityKey = identity.publicLine;
  return ks;
}

inline keyset::Signed sign(const keyset::Keyset& ks, KeyPair& identity) {
  auto s = keyset::Sign(ks, *identity.signer);
  if (!s) throw std::runtime_error("keyset::Sign: " + s.error().text());
  return *s;
}

// Stores the envelope for `handle` and returns the sequence number of the log
// entry the service appended for it.
inline std::uint64_t store(const DevServer& srv, const std::string& handle, const keyset::Signed& s) {
  const HttpReply r = srv.post("/v1/test/keyset", "{\"handle\":" + util::jsonString(handle) + ",\"payload_b64\":" +
                                                      util::jsonString(util::base64Encode(s.Payload)) +
                                                      ",\"signature\":" + util::jsonString(s.Signature) + "}");
  if (r.status != 200) throw std::runtime_error("storing a keyset: " + std::to_string(r.status) + " " + r.body);
  const std::string key = "\"log_seq\":";
  const auto pos = r.body.find(key);
  if (pos == std::string::npos) throw std::runtime_error("no log_seq in " + r.body);
  return std::stoull(r.body.substr(pos + key.size()));
}

// The envelope of `payload` with a signature made by `ssh-keygen -Y sign`,
// not by our own signer; the payload is taken as given, so a test can sign
// bytes that our payload writer never produces.
inline keyset::Signed signWithSshKeygen(const std::string& payload, const KeyPair& identity, const TempDir& dir) {
  const std::string path = dir.file("payload-to-sign");
  writeFile(path, payload, 0600);
  std::remove((path + ".sig").c_str());
  const RunResult r =
      run("ssh-keygen", {"-Y", "sign", "-n", std::string(keyset::kNamespace), "-f", identity.privatePath, path});
  if (r.status != 0) throw std::runtime_error("ssh-keygen -Y sign: " + r.err);
  return keyset::Signed{payload, readFile(path + ".sig")};
}

inline std::string marshal(const keyset::Keyset& ks) {
  auto payload = keyset::Marshal(ks);
  if (!payload) throw std::runtime_error("keyset::Marshal: " + payload.error().text());
  return *payload;
}

inline std::uint64_t publish(const DevServer& srv, const keyset::Keyset& ks, KeyPair& identity) {
  return store(srv, ks.Handle, sign(ks, identity));
}

inline void setProfile(const DevServer& srv, const std::string& json) {
  const HttpReply r = srv.post("/v1/test/profile", json);
  if (r.status != 200) throw std::runtime_error("setting a profile: " + r.body);
}

// A configuration that names a server and a token (possibly empty) and,
// when given, a handle.
inline void configureServer(const Sandbox& sb, const std::string& server, const std::string& token,
                            const std::string& handle = "") {
  run("mkdir", {"-p", "-m", "700", sb.configHome() + "/vellum"});
  writeFile(sb.configFile(),
            "{\n  \"server\": " + util::jsonString(server) + ",\n  \"token\": " + util::jsonString(token) +
                ",\n  \"handle\": " + util::jsonString(handle) + "\n}",
            0600);
}

// A configuration that names the service (and, when given, a handle) but
// holds no token: enough for the reading commands.
inline void configure(const Sandbox& sb, const DevServer& srv, const std::string& handle = "") {
  configureServer(sb, srv.url(), "", handle);
}

// The panel's validity time: valid_until in UTC to the minute.
inline std::string minuteUTC(const util::Time& t) {
  const util::Civil c = t.utc().civil();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d} UTC", c.year, c.month, c.day, c.hour, c.minute);
}

}  // namespace e2e::crafted
