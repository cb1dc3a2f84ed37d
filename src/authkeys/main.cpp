#include <string>
#include <vector>

#include "authkeys/authkeys.h"
#include "platform/startup.h"
#include "sshkey/locked_memory.h"

int main(int argc, char** argv) {
  // sshd starts this program at every login, and it holds no secret.
  sshkey::withoutLockedMemory();
  std::vector<std::string> args = platform::startProgram(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  return authkeys::Run(args);
}
