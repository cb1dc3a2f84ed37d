// vellum-bench-fill KEYS OUT: the local service's data directories for the
// whole-process benchmark (bench/run.sh), written directly instead of
// through thousands of uploads. KEYS is what bench/make-keys.sh made; each
// OUT/<scenario>/ gets state.json, the service key and a "facts" file that
// the runner prints. The keysets are real: signed with the user's identity
// key through keyset::Sign, holding real ssh-keygen and gpg keys.
//
// Scenarios: "typical" (3 SSH keys, 1 OpenPGP key; 6 of 30 log entries),
// "maximal" (4,360 SSH keys, 20 OpenPGP keys, 50 revocations; 4,000 of
// 16,000) and the maximal keyset in logs of 1,000 and 4,000 entries and the
// largest whose answer for the user still fits the client's 4 MiB limit
// ("log-1k", "log-4k", "log-fit"), the user holding a quarter of each.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apiclient/apiclient.h"
#include "keyset/keyset.h"
#include "pgpkey/pgpkey.h"
#include "platform/files.h"
#include "sshkey/sshkey.h"
#include "state.h"
#include "translog/translog.h"
#include "util/base64.h"
#include "util/text.h"
#include "util/time.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "vellum-bench-fill: %s\n", message.c_str());
  std::exit(1);
}

template <class T>
T need(util::Result<T> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().text());
  return std::move(*r);
}

std::string readText(const std::string& path) { return need(platform::readFile(path), "read " + path); }

// Everything bench/make-keys.sh made.
struct Material {
  std::vector<sshkey::AuthorizedKey> ssh;  // in file name order
  std::vector<std::string> pgpMaximal;     // rsa-01 … rsa-10, ed-01 … ed-10
  std::string pgpTypical;
  std::string identityTypical, identityMaximal;  // private key files
  std::string serviceKey, serviceKeyPub;
};

Material load(const std::string& dir) {
  Material m;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir + "/ssh")) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) m.ssh.push_back(need(keyset::ParseAuthorizedKey(readText(name)), name));
  for (const char* kind : {"rsa", "ed"}) {
    for (int i = 1; i <= 10; ++i) m.pgpMaximal.push_back(readText(fmt::format("{}/pgp/{}-{:02d}.asc", dir, kind, i)));
  }
  m.pgpTypical = readText(dir + "/pgp/typical.asc");
  m.identityTypical = readText(dir + "/identity-typical");
  m.identityMaximal = readText(dir + "/identity-maximal");
  m.serviceKey = readText(dir + "/service_key");
  m.serviceKeyPub = readText(dir + "/service_key.pub");
  return m;
}

util::Time now() { return util::now().utc().truncateSeconds(); }
util::Time daysAgo(int days) { return now().add(-std::chrono::hours(24) * days); }

// An SSH fingerprint that belongs to no key here, for revoked entries.
std::string madeUpFingerprint(int i) {
  const std::string hex = translog::HashPayload(fmt::format("revoked key {}", i));
  std::string bytes;
  for (std::size_t at = 0; at < hex.size(); at += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
  return "SHA256:" + util::base64Encode(bytes, util::Padding::without);
}

keyset::Key sshEntry(const sshkey::AuthorizedKey& k, int i) {
  keyset::Key e;
  // A short comment, the label too, so that the payload is about 1.5 MB.
  e.Label = fmt::format("key-{:04d}", i);
  e.PublicKey = k.key.authorizedKey() + " " + e.Label;
  e.Fingerprint = k.key.fingerprint();
  e.AddedAt = daysAgo(700 - i % 700);
  e.PossessionVerifiedAt = e.AddedAt;
  // Some keys end in a year, a few have ended already.
  if (i % 25 == 0) e.ExpiresAt = now().add(std::chrono::hours(24) * 365);
  if (i % 100 == 50) e.ExpiresAt = daysAgo(3);
  return e;
}

keyset::PGPKey pgpEntry(const std::string& armored, int i) {
  const pgpkey::Info info = need(pgpkey::Parse(armored), "OpenPGP key");
  keyset::PGPKey e;
  e.PublicKey = std::string(util::trimSpace(armored));
  e.Fingerprint = info.Fingerprint;
  e.Label = info.Name;
  e.AddedAt = daysAgo(300 - i);
  e.PossessionVerifiedAt = e.AddedAt;
  return e;
}

struct User {
  std::string handle;
  keyset::Keyset keyset;
  std::unique_ptr<sshkey::Signer> identity;
};

User makeUser(const std::string& handle, const std::string& identityFile) {
  User u;
  u.handle = handle;
  u.identity = need(sshkey::parsePrivateKey(identityFile), "identity key");
  keyset::Keyset& ks = u.keyset;
  ks.Format = std::string(keyset::kFormat);
  ks.Handle = handle;
  ks.IssuedAt = now().add(-std::chrono::hours(1));
  ks.ValidUntil = now().add(std::chrono::hours(24) * 29);
  ks.IdentityKey = u.identity->publicKey().authorizedKey() + " " + handle + "@bench";
  return u;
}

User typicalUser(const Material& m) {
  User u = makeUser("typical", m.identityTypical);
  for (std::size_t i = m.ssh.size() - 3; i < m.ssh.size(); ++i) {
    u.keyset.Keys.push_back(sshEntry(m.ssh[i], static_cast<int>(i)));
  }
  u.keyset.PGPKeys.push_back(pgpEntry(m.pgpTypical, 0));
  return u;
}

User maximalUser(const Material& m) {
  User u = makeUser("maximal", m.identityMaximal);
  for (std::size_t i = 0; i + 3 < m.ssh.size(); ++i) {
    u.keyset.Keys.push_back(sshEntry(m.ssh[i], static_cast<int>(i)));
  }
  for (std::size_t i = 0; i < m.pgpMaximal.size(); ++i) {
    u.keyset.PGPKeys.push_back(pgpEntry(m.pgpMaximal[i], static_cast<int>(i)));
  }
  constexpr const char* kReasons[] = {"rotated", "", "laptop lost", "left the team", ""};
  for (int i = 0; i < 50; ++i) {
    keyset::Revocation r;
    r.Fingerprint = madeUpFingerprint(i);
    r.Label = fmt::format("old-key-{:02d}", i);
    r.RevokedAt = daysAgo(400 - i * 7);
    r.Reason = kReasons[i % 5];
    u.keyset.Revoked.push_back(std::move(r));
  }
  return u;
}

// Where the user's entries stand among `total`: spread evenly, the last
// entry of the log among them.
std::vector<bool> ownPositions(std::size_t total, std::size_t own) {
  std::vector<bool> mine(total, false);
  for (std::size_t k = 0; k < own; ++k) mine[(k + 1) * total / own - 1] = true;
  return mine;
}

// The bytes of the service's answer for the user's log: a JSON list of
// entries of the service's fixed layout, of which only the sequence number
// varies in length for one handle.
std::size_t logAnswerBytes(std::size_t total, std::size_t own, std::size_t handleLength) {
  constexpr std::size_t kFixed = std::string_view(R"({"seq":,"handle":"","keyset_hash":"","prev_hash":"",)").size() +
                                 std::string_view(R"("time":"","entry_hash":""})").size() + 3 * 64 + 20;
  const std::vector<bool> mine = ownPositions(total, own);
  std::size_t bytes = 2 + (own > 0 ? own - 1 : 0);
  for (std::size_t seq = 0; seq < total; ++seq) {
    if (mine[seq]) bytes += kFixed + handleLength + std::to_string(seq).size();
  }
  return bytes;
}

// The largest log, a quarter of it the user's, whose answer fits.
std::size_t largestFittingLog(std::size_t handleLength) {
  std::size_t low = 4, high = 4u << 20;  // fits, does not fit
  while (high - low > 4) {
    const std::size_t mid = (low + high) / 2 / 4 * 4;
    if (logAnswerBytes(mid, mid / 4, handleLength) <= apiclient::kMaxAnswerBytes) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return low;
}

struct Scenario {
  std::string name;
  User* user;
  std::size_t total;  // entries in the whole log
  std::size_t own;    // of which the user's
};

void writeScenario(const std::string& out, const Scenario& sc, const Material& m) {
  User& u = *sc.user;
  u.keyset.Sequence = sc.own;
  const keyset::Signed envelope = need(keyset::Sign(u.keyset, *u.identity), "signing the " + sc.name + " keyset");

  devserver::State state;
  state.Accounts[u.handle].IdentityKey = u.keyset.IdentityKey;
  state.Keysets[u.handle] = devserver::StoredKeyset{envelope.Payload, envelope.Signature, sc.own};
  auto& verified = state.Verified[u.handle];
  for (const auto& k : u.keyset.Keys) verified.insert(k.Fingerprint);
  for (const auto& k : u.keyset.PGPKeys) verified.insert(k.Fingerprint);

  // Older versions of the user's keyset and other users' keysets are known
  // to the log by their hashes only.
  const std::vector<bool> mine = ownPositions(sc.total, sc.own);
  const util::Time start = now().add(-std::chrono::seconds(static_cast<std::int64_t>(sc.total)));
  std::size_t version = 0;
  for (std::size_t seq = 0; seq < sc.total; ++seq) {
    translog::Entry e;
    e.Seq = seq;
    if (mine[seq]) {
      e.Handle = u.handle;
      ++version;
      e.KeysetHash = version == sc.own ? translog::HashPayload(envelope.Payload)
                                       : translog::HashPayload(fmt::format("{} keyset {}", u.handle, version));
    } else {
      e.Handle = fmt::format("user-{:03d}", seq % 211);
      e.KeysetHash = translog::HashPayload(fmt::format("{} keyset {}", e.Handle, seq));
    }
    e.PrevHash = seq == 0 ? devserver::kZeroHash : state.Log.back().EntryHash;
    e.Time = start.add(std::chrono::seconds(static_cast<std::int64_t>(seq)));
    e.EntryHash = e.ComputeHash();
    state.Log.push_back(std::move(e));
  }

  const std::string dir = out + "/" + sc.name;
  const auto check = [](util::Status st) {
    if (!st) die(st.error().text());
  };
  check(platform::mkdirAll(dir, 0700));
  check(platform::writeFileAtomic(dir + "/state.json", devserver::encodeState(state), 0600));
  check(platform::writeFileAtomic(dir + "/service_key", m.serviceKey, 0600));
  check(platform::writeFileAtomic(dir + "/service_key.pub", m.serviceKeyPub, 0644));
  const std::string facts = fmt::format(
      "handle {}\nssh_keys {}\npgp_keys {}\nrevocations {}\npayload_bytes {}\nown_entries {}\n"
      "log_entries {}\nlog_answer_bytes {}\n",
      u.handle, u.keyset.Keys.size(), u.keyset.PGPKeys.size(), u.keyset.Revoked.size(), envelope.Payload.size(), sc.own,
      sc.total, logAnswerBytes(sc.total, sc.own, u.handle.size()));
  check(platform::writeFileAtomic(dir + "/facts", facts, 0644));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vellum-bench-fill KEYS OUT\n");
    return 2;
  }
  const Material m = load(argv[1]);
  if (m.ssh.size() != 4363) die(fmt::format("expected 4363 SSH keys, found {}", m.ssh.size()));
  User typical = typicalUser(m);
  User maximal = maximalUser(m);
  const std::size_t fit = largestFittingLog(maximal.handle.size());
  const std::vector<Scenario> scenarios = {
      {"typical", &typical, 30, 6},     {"maximal", &maximal, 16000, 4000},  {"log-1k", &maximal, 1000, 250},
      {"log-4k", &maximal, 4000, 1000}, {"log-fit", &maximal, fit, fit / 4},
  };
  for (const Scenario& sc : scenarios) writeScenario(argv[2], sc, m);
  return 0;
}
