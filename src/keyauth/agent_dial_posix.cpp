#include "keyauth/agent.h"
#include "keyauth/keyauth.h"
#include "platform/env.h"
#include "platform/socket.h"

namespace keyauth {

util::Result<std::shared_ptr<AgentConnection>> DialAgent(std::chrono::seconds answerLimit) {
  // There is no agent service to fall back on here: SSH_AUTH_SOCK is the only
  // way to an agent, so its absence or failure is what the user must hear of.
  const auto sock = platform::getEnv("SSH_AUTH_SOCK");
  if (!sock || sock->empty()) {
    return util::fail(std::string("keyauth: no SSH agent: SSH_AUTH_SOCK is ") + (sock ? "empty" : "not set") +
                      " \u2014 start one with eval \"$(ssh-agent)\" and ssh-add the key, or name a key file with "
                      "--key-file");
  }
  auto stream = platform::dialUnix(*sock);
  if (!stream) return util::failWrap("keyauth: cannot reach the SSH agent named by SSH_AUTH_SOCK", stream.error());
  (*stream)->setTimeout(answerLimit);
  return std::make_shared<AgentConnection>(std::move(*stream));
}

}  // namespace keyauth
