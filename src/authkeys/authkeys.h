#pragma once
// vellum-authorized-keys: sshd's AuthorizedKeysCommand. For one local account
// it prints the authorized_keys lines of the verified keysets of the handles
// the system configuration maps it to, from a verified offline cache while it
// is fresh, else from the directory service, verified as `vellum verify
// --pinned` verifies, falling back to the cache when the service is
// unavailable or its answer fails.
//
// Standard output carries key lines only; every diagnostic goes to standard
// error, one line each, beginning "vellum-authorized-keys: ".

#include <string>
#include <vector>

namespace authkeys {

// Runs the program on its arguments (without the program name) and returns
// the exit status: 0 when the account's keys were decided (none for an
// account without a mapping, and when a handle fails the keys of the others
// still count); 1 for a bad command line, a bad or unsafe configuration or
// pinned file, an unusable cache directory, or when some handle failed and
// no key at all is printed.
int Run(const std::vector<std::string>& args);

}  // namespace authkeys
