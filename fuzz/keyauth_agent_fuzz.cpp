// The SSH agent client on arbitrary answers: the input is what the agent
// sends back, served by a fake stream. The client lists the identities, then
// asks for one signature per key it can parse (with the rsa-sha2-512 flag for
// RSA keys, as the keyset signer does), or with a fixed key when none parses,
// until the input runs out. A signature it returns is checked as a caller would.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keyauth/agent.h"
#include "sshkey/sshkey.h"
#include "util/base64.h"

namespace {

constexpr std::string_view kData = "vellum-fuzz agent";
// An Ed25519 public key made by ssh-keygen, asked for when no listed key parses.
constexpr std::string_view kFixedKey = "AAAAC3NzaC1lZDI1NTE5AAAAIGh7oQGKgSRLEb2+kJyrCBPSju7HZK6Mbuc/GOvaPD1G";

class ReplayStream final : public platform::Stream {
 public:
  explicit ReplayStream(std::string_view answers) : rest_(answers) {}

  util::Status writeAll(std::string_view) override { return {}; }
  void setTimeout(std::chrono::seconds) override {}

  util::Result<std::string> readExact(std::size_t n) override {
    if (rest_.size() < n) {
      rest_ = {};
      return util::fail("unexpected end of stream");
    }
    std::string out(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return out;
  }

  bool exhausted() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto owned = std::make_unique<ReplayStream>(std::string_view(reinterpret_cast<const char*>(data), size));
  const ReplayStream& stream = *owned;
  keyauth::AgentConnection agent(std::move(owned));

  std::vector<sshkey::PublicKey> keys;
  if (auto identities = agent.listIdentities()) {
    for (const auto& id : *identities) {
      if (auto key = sshkey::PublicKey::parseWire(id.wire)) keys.push_back(std::move(*key));
    }
  }
  if (keys.empty()) {
    auto wire = util::base64Decode(kFixedKey);
    auto key = sshkey::PublicKey::parseWire(wire.value());
    keys.push_back(std::move(key.value()));
  }
  for (const auto& key : keys) {
    if (stream.exhausted()) break;
    const std::uint32_t flags = key.type() == "ssh-rsa" ? keyauth::kAgentRsaSha2_512 : 0;
    if (auto sig = agent.sign(key, kData, flags)) (void)key.verify(kData, *sig);
  }
  return 0;
}
