#include "keyauth/keyauth.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "keyauth/agent.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "util/text.h"

namespace keyauth {
namespace {

constexpr const char* kAgentPipe = R"(\\.\pipe\openssh-ssh-agent)";
constexpr std::chrono::milliseconds kPipeTimeout{2000};
// An agent may ask its user to confirm a signature (ssh-add -c) or to touch
// a security key, so an answer may take a while; an agent that has not
// answered after two minutes is taken for unreachable.
constexpr std::chrono::seconds kAgentAnswerTimeout{120};

// Overwrites a secret before its memory is released.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

class ConsoleReader final : public PassphraseReader {
 public:
  util::Result<std::string> readLine() override { return platform::readLineNoEcho(); }
};

// A signer backed by a key held in the SSH agent; the agent signs.
class agentSigner final : public sshkey::Signer {
 public:
  agentSigner(std::shared_ptr<AgentConnection> ag, sshkey::PublicKey pub) : ag_(std::move(ag)), pub_(std::move(pub)) {}

  const sshkey::PublicKey& publicKey() const override { return pub_; }
  bool canChooseAlgorithm() const override { return true; }

  util::Result<sshkey::Signature> sign(std::string_view data) override { return ag_->sign(pub_, data, 0); }

  util::Result<sshkey::Signature> signWithAlgorithm(std::string_view data, std::string_view algorithm) override {
    std::uint32_t flags = 0;
    if (algorithm == "rsa-sha2-256") {
      flags = kAgentRsaSha2_256;
    } else if (algorithm == "rsa-sha2-512") {
      flags = kAgentRsaSha2_512;
    }
    return ag_->sign(pub_, data, flags);
  }

 private:
  std::shared_ptr<AgentConnection> ag_;
  sshkey::PublicKey pub_;
};

class StringWiper {
 public:
  explicit StringWiper(std::string& s) : s_(s) {}
  ~StringWiper() { wipe(s_); }
  StringWiper(const StringWiper&) = delete;
  StringWiper& operator=(const StringWiper&) = delete;

 private:
  std::string& s_;
};

}  // namespace

PassphraseReader& consoleReader() {
  static ConsoleReader reader;
  return reader;
}

util::Result<std::shared_ptr<AgentConnection>> DialAgent() {
  if (auto sock = platform::getEnv("SSH_AUTH_SOCK"); sock && !sock->empty()) {
    if (auto stream = platform::dialUnix(*sock)) {
      (*stream)->setTimeout(kAgentAnswerTimeout);
      return std::make_shared<AgentConnection>(std::move(*stream));
    }
  }
  auto pipe = platform::dialPipe(kAgentPipe, kPipeTimeout);
  if (!pipe) {
    return util::failWrap("keyauth: cannot reach OpenSSH agent pipe (start the 'OpenSSH Authentication Agent' service)",
                          pipe.error());
  }
  (*pipe)->setTimeout(kAgentAnswerTimeout);
  return std::make_shared<AgentConnection>(std::move(*pipe));
}

util::Result<std::unique_ptr<sshkey::Signer>> LoadPrivate(const std::string& path) {
  return LoadPrivate(path, consoleReader());
}

util::Result<std::unique_ptr<sshkey::Signer>> LoadPrivate(const std::string& path, PassphraseReader& reader) {
  auto data = platform::readFile(path, platform::kMaxKeyFileBytes);
  if (!data) return util::fail(data.error());
  StringWiper wipeData(*data);
  auto signer = sshkey::parsePrivateKey(*data);
  if (signer) return signer;
  if (signer.error().find<sshkey::PassphraseMissing>() == nullptr) {
    return util::failWrap(fmt::format("keyauth: parsing {}", path), signer.error());
  }
  std::fputs(fmt::format("Enter passphrase for {}: ", path).c_str(), stderr);
  std::fflush(stderr);
  auto passphrase = reader.readLine();
  std::fputs("\n", stderr);
  std::fflush(stderr);
  if (!passphrase) return util::fail(passphrase.error());
  StringWiper wipePassphrase(*passphrase);
  return sshkey::parsePrivateKeyWithPassphrase(*data, *passphrase);
}

util::Result<std::unique_ptr<sshkey::Signer>> FromAgent(const sshkey::PublicKey& pub) {
  auto ag = DialAgent();
  if (!ag) return util::fail(ag.error());
  auto keys = (*ag)->listIdentities();
  if (!keys) return util::failWrap("keyauth: listing agent keys", keys.error());
  const std::string want = pub.fingerprint();
  for (const auto& k : *keys) {
    auto parsed = sshkey::PublicKey::parseWire(k.wire);
    if (!parsed) continue;  // a type we cannot use, such as a certificate
    if (parsed->fingerprint() == want) {
      return std::unique_ptr<sshkey::Signer>(std::make_unique<agentSigner>(*ag, std::move(*parsed)));
    }
  }
  return util::fail(fmt::format("keyauth: key {} is not loaded in ssh-agent (ssh-add it first)", want));
}

util::Result<std::unique_ptr<sshkey::Signer>> SignerFor(std::string_view pubLine, const std::string& pubPath,
                                                        const std::string& keyFile) {
  return SignerFor(pubLine, pubPath, keyFile, consoleReader());
}

util::Result<std::unique_ptr<sshkey::Signer>> SignerFor(std::string_view pubLine, const std::string& pubPath,
                                                        const std::string& keyFile, PassphraseReader& reader) {
  auto parsed = sshkey::parseAuthorizedKey(util::trimSpace(pubLine));
  if (!parsed) return util::failWrap("keyauth: bad public key", parsed.error());
  const std::string want = parsed->key.fingerprint();

  if (!keyFile.empty()) {
    auto signer = LoadPrivate(keyFile, reader);
    if (!signer) return util::fail(signer.error());
    if ((*signer)->publicKey().fingerprint() == want) return signer;
    return util::fail(fmt::format("keyauth: {} does not match the public key", keyFile));
  }

  constexpr std::string_view suffix = ".pub";
  if (pubPath.size() >= suffix.size() && std::string_view(pubPath).substr(pubPath.size() - suffix.size()) == suffix) {
    const std::string sibling = pubPath.substr(0, pubPath.size() - suffix.size());
    if (platform::lookUp(sibling) == platform::Existence::exists) {
      // A failure here does not end the search, since the agent may still
      // hold the key; but its reason is told, or a key file that cannot be
      // read would look like a key that is not there at all.
      auto signer = LoadPrivate(sibling, reader);
      if (signer && (*signer)->publicKey().fingerprint() == want) return signer;
      const std::string why = signer ? fmt::format("the key file {} does not match {}", sibling, pubPath)
                                     : fmt::format("cannot use the key file {}: {}", sibling, signer.error().text());
      std::fputs(util::sanitizeForTerminal(fmt::format("note: {} — trying the SSH agent", why)).append("\n").c_str(),
                 stderr);
      std::fflush(stderr);
    }
  }
  return FromAgent(parsed->key);
}

}  // namespace keyauth
