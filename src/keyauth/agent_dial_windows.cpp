#include <chrono>
#include <string_view>

#include "keyauth/agent.h"
#include "keyauth/keyauth.h"
#include "platform/env.h"
#include "platform/socket.h"

namespace keyauth {
namespace {

constexpr const char* kAgentPipe = R"(\\.\pipe\openssh-ssh-agent)";
constexpr std::chrono::milliseconds kPipeTimeout{2000};

// "\\.\pipe\…", as agents on Windows name their pipe in SSH_AUTH_SOCK; the
// system reads "/" as "\" and the prefix in any case.
bool isPipePath(std::string_view path) {
  constexpr std::string_view prefix = R"(\\.\pipe\)";
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = path[i];
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::shared_ptr<AgentConnection> connection(std::unique_ptr<platform::Stream> stream,
                                            std::chrono::seconds answerLimit) {
  stream->setTimeout(answerLimit);
  return std::make_shared<AgentConnection>(std::move(stream));
}

}  // namespace

util::Result<std::shared_ptr<AgentConnection>> DialAgent(std::chrono::seconds answerLimit) {
  // An agent named by SSH_AUTH_SOCK comes first: a pipe of its own, or a
  // Unix-domain socket. The agent service's pipe is where the agent usually
  // is on Windows. Every pipe is served by this user or LocalSystem, or not
  // used (platform::dialPipe).
  if (auto sock = platform::getEnv("SSH_AUTH_SOCK"); sock && !sock->empty()) {
    if (isPipePath(*sock)) {
      // Named on purpose: another agent in its place would be a surprise.
      auto pipe = platform::dialPipe(*sock, kPipeTimeout);
      if (!pipe) return util::failWrap("keyauth: cannot reach the SSH agent named by SSH_AUTH_SOCK", pipe.error());
      return connection(std::move(*pipe), answerLimit);
    }
    if (auto stream = platform::dialUnix(*sock)) return connection(std::move(*stream), answerLimit);
  }
  auto pipe = platform::dialPipe(kAgentPipe, kPipeTimeout);
  if (!pipe) {
    // A pipe someone else serves is not fixed by starting the service.
    if (pipe.error().find<platform::UntrustedPipeServer>() != nullptr) {
      return util::failWrap("keyauth: cannot use the SSH agent", pipe.error());
    }
    return util::failWrap("keyauth: cannot reach OpenSSH agent pipe (start the 'OpenSSH Authentication Agent' service)",
                          pipe.error());
  }
  return connection(std::move(*pipe), answerLimit);
}

}  // namespace keyauth
