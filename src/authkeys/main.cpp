#include <string>
#include <vector>

#include "authkeys/authkeys.h"
#include "platform/env_set.h"
#include "platform/startup.h"

int main(int argc, char** argv) {
  // The crypto library maps, locks and unlocks a pool of 128 pages for key
  // material at its first allocation unless told not to; this program holds
  // no secret, and sshd starts it at every login.
  platform::setEnvDefault("BOTAN_MLOCK_POOL_SIZE", "0");
  std::vector<std::string> args = platform::startProgram(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  return authkeys::Run(args);
}
