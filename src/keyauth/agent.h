#pragma once
// The SSH agent protocol (client side) over one stream: list identities and
// sign requests. Internal to keyauth.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keyauth/keyauth.h"
#include "platform/socket.h"
#include "sshkey/sshkey.h"
#include "util/error.h"

namespace keyauth {

// Sign-request flags of the agent protocol.
inline constexpr std::uint32_t kAgentRsaSha2_256 = 2;
inline constexpr std::uint32_t kAgentRsaSha2_512 = 4;

struct AgentIdentity {
  std::string wire;  // the public key blob as the agent sent it
  std::string comment;
};

class AgentConnection final {
 public:
  explicit AgentConnection(std::unique_ptr<platform::Stream> stream) : stream_(std::move(stream)) {}

  // The agent's keys, in its order.
  util::Result<std::vector<AgentIdentity>> listIdentities();
  // The agent's signature of `data` with `key`.
  util::Result<sshkey::Signature> sign(const sshkey::PublicKey& key, std::string_view data, std::uint32_t flags);

 private:
  // One request and its answer, each framed by a uint32 length.
  util::Result<std::string> roundTrip(const std::string& request);

  std::unique_ptr<platform::Stream> stream_;
};

}  // namespace keyauth
