#pragma once
// Local stream connections: a Unix-domain socket by path, and a Windows named
// pipe served by this user or LocalSystem (which fails on platforms that have
// none).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace platform {

// A connected byte stream. Closed when destroyed.
class Stream {
 public:
  virtual ~Stream() = default;
  // Writes all of `data`; a peer that went away is an error, not a signal.
  virtual util::Status writeAll(std::string_view data) = 0;
  // Reads exactly `n` bytes; the end of the stream before that is an error.
  virtual util::Result<std::string> readExact(std::size_t n) = 0;
  // From now on a write that cannot go on, or a read that gets no byte, for
  // `limit` fails with "…: no answer within N seconds"; zero (the default):
  // no limit.
  virtual void setTimeout(std::chrono::seconds limit) = 0;
};

// Connects to the Unix-domain stream socket at `path`.
util::Result<std::unique_ptr<Stream>> dialUnix(const std::string& path);

// Attached to dialPipe's error when the pipe's server is refused.
struct UntrustedPipeServer final : util::ErrorDetail {};

// Connects to the named pipe `name`, waiting at most `timeout` for it to become
// available. Before anything is sent it checks who serves the pipe: a server
// that runs as neither this user nor LocalSystem, or one that cannot be told,
// is refused ("refusing NAME: it is served by ACCOUNT, …"), with
// UntrustedPipeServer attached. Where there are no named pipes it fails with
// "named pipes are not available on this platform".
util::Result<std::unique_ptr<Stream>> dialPipe(const std::string& name, std::chrono::milliseconds timeout);

}  // namespace platform
