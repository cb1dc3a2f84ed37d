#pragma once
// Ports of 127.0.0.1 for servers a test starts itself (sshd, a service that
// is gone). POSIX builds only: the Windows tests start no such server.

namespace testutil {

// A TCP port of 127.0.0.1 that was free a moment ago. Throws
// std::runtime_error when none can be had.
int freePort();
// Whether something accepts connections on the port now.
bool accepts(int port);

}  // namespace testutil
