// Loads one private key file as the programs do, for the terminal tests:
// prints the key's fingerprint on standard output, or the error on standard
// error with exit status 1.
#include <cstdio>
#include <string>
#include <vector>

#include "keyauth/keyauth.h"
#include "platform/startup.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::startProgram(argc, argv);
  if (args.size() != 2) {
    std::fputs("usage: keyauth_prompt_probe KEYFILE\n", stderr);
    return 2;
  }
  auto signer = keyauth::LoadPrivate(args[1]);
  if (!signer) {
    std::fprintf(stderr, "%s\n", signer.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", (*signer)->publicKey().fingerprint().c_str());
  return 0;
}
