#include <chrono>

#include "keyauth/agent.h"
#include "keyauth/keyauth.h"
#include "platform/env.h"
#include "platform/socket.h"

namespace keyauth {
namespace {

constexpr const char* kAgentPipe = R"(\\.\pipe\openssh-ssh-agent)";
constexpr std::chrono::milliseconds kPipeTimeout{2000};

}  // namespace

util::Result<std::shared_ptr<AgentConnection>> DialAgent() {
  // An agent named by SSH_AUTH_SOCK (a Unix-domain socket) comes first; the
  // agent service's pipe is where the agent usually is on Windows.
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

}  // namespace keyauth
