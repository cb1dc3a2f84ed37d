#include "keyauth/keyauth.h"

#include <fmt/format.h>

#include "keyauth/agent.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/stderr_gate.h"
#include "util/text.h"

namespace keyauth {
namespace {

// As many tries as ssh-add gives before it gives up on a key.
constexpr int kPassphraseTries = 3;

// Overwrites a secret before its memory is released.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

class ConsoleReader final : public PassphraseReader {
 public:
  util::Result<std::string> readLine() override { return platform::readLineNoEcho(); }
  bool showsErrors() const override { return platform::stderrIsTerminal(); }
};

// The key library has no typed detail for this one; its text is fixed.
bool isWrongPassphrase(const util::Error& e) { return e.text() == "sshkey: incorrect passphrase"; }

util::Error noTerminal(const std::string& path) {
  return util::Error(fmt::format("keyauth: cannot ask for the passphrase of {}: standard input is not a terminal "
                                 "\u2014 load the key into the SSH agent with ssh-add, or name an unencrypted key "
                                 "file with --key-file",
                                 path),
                     std::make_shared<platform::NotATerminal>());
}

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

util::Result<std::unique_ptr<sshkey::Signer>> LoadPrivate(const std::string& path) {
  return LoadPrivate(path, consoleReader());
}

util::Result<std::unique_ptr<sshkey::Signer>> LoadPrivate(const std::string& path, PassphraseReader& reader) {
  auto data = platform::readFile(path, platform::kMaxKeyFileBytes);
  // Not moved out of the result: the wiper clears the one copy there is.
  VELLUM_TRY(data);
  StringWiper wipeData(*data);
  auto signer = sshkey::parsePrivateKey(*data);
  if (signer) return signer;
  if (signer.error().find<sshkey::PassphraseMissing>() == nullptr) {
    return util::failWrap(fmt::format("keyauth: parsing {}", path), signer.error());
  }
  for (int attempt = 1;; ++attempt) {
    platform::writeStderr(fmt::format("Enter passphrase for {}: ", path));
    auto passphrase = reader.readLine();
    platform::writeStderr("\n");
    if (!passphrase) {
      if (passphrase.error().find<platform::NotATerminal>() != nullptr) return util::fail(noTerminal(path));
      return util::fail(passphrase.error());
    }
    StringWiper wipePassphrase(*passphrase);
    auto unlocked = sshkey::parsePrivateKeyWithPassphrase(*data, *passphrase);
    // An empty answer gives up at once, as it does with ssh-add: it is how a
    // person who does not know the passphrase says so.
    if (unlocked || attempt == kPassphraseTries || passphrase->empty() || !isWrongPassphrase(unlocked.error())) {
      return unlocked;
    }
    if (reader.showsErrors()) {
      platform::writeStderr("Bad passphrase, try again.\n");
    }
  }
}

util::Result<std::unique_ptr<sshkey::Signer>> FromAgent(const sshkey::PublicKey& pub) {
  VELLUM_TRY_ASSIGN(auto ag, DialAgent());
  auto keys = ag->listIdentities();
  if (!keys) return util::failWrap("keyauth: listing agent keys", keys.error());
  const std::string want = pub.fingerprint();
  for (const auto& k : *keys) {
    auto parsed = sshkey::PublicKey::parseWire(k.wire);
    if (!parsed) continue;  // a type we cannot use, such as a certificate
    if (parsed->fingerprint() == want) {
      return std::unique_ptr<sshkey::Signer>(std::make_unique<agentSigner>(ag, std::move(*parsed)));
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
    VELLUM_TRY_ASSIGN(auto signer, LoadPrivate(keyFile, reader));
    if (signer->publicKey().fingerprint() == want) return signer;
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
      platform::writeStderr(util::sanitizeForTerminal(fmt::format("note: {} — trying the SSH agent", why)) + "\n");
    }
  }
  return FromAgent(parsed->key);
}

}  // namespace keyauth
