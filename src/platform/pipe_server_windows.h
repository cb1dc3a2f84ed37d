#pragma once
// Who serves a named pipe, and whether this program may hand it agent
// requests (for the Windows platform files and their tests). Another local
// user can create a pipe under the name an agent uses before the agent does;
// its server would then see every signing request.

#include <windows.h>

#include "platform/security_windows.h"
#include "util/error.h"

namespace platform {

// Accepts a pipe served by `user` (this process's user) or by `localSystem`
// (the account the agent service runs as); any other account, or one not
// known (an empty Sid), fails with "it is served by NAME, not by this user
// (NAME) or LocalSystem".
util::Status acceptPipeServer(const Sid& server, const Sid& user, const Sid& localSystem);

// The user the server process of the pipe whose client end is `pipe` runs
// as: from that process's token, or, where this user may not read it (a
// service's), from the system's list of processes.
util::Result<Sid> pipeServerUser(HANDLE pipe);

// The user the process `pid` runs as, as the system's list of processes
// gives it; fails when `pid` is not in the list or the list has no user for it.
util::Result<Sid> listedProcessUserSid(DWORD pid);

}  // namespace platform
