#pragma once
// The usage text the program prints, line by line, for the tests of the shell.

#include <string>
#include <vector>

namespace clitest {

inline const std::vector<std::string> kUsageLines = {
    "vellum \xE2\x80\x94 verified SSH key directory",
    "",
    "usage: vellum <command> [flags] [args]",
    "",
    "  login    --server URL          sign in via device code",
    "  init     [--identity-key PATH] [--rotate-from OLDPATH]",
    "                                 create/register your identity key",
    "  publish  PUBKEY.pub [--label L] [--expires DUR] [--key-file PRIV]",
    "           [--attestation FILE] [--attestation-challenge FILE]",
    "                                 add a key (proof-of-possession + signed keyset)",
    "  publish-gpg FINGERPRINT|KEY-ID|EMAIL [--label L] [--expires DUR] [--key-file FILE]",
    "                                 add a GPG key (gpg signs the proof-of-possession)",
    "  revoke   LABEL|FINGERPRINT [--reason R]",
    "                                 revoke an SSH or GPG key (permanent, logged)",
    "  refresh                        re-sign the current keyset (extends validity)",
    "  ls       [HANDLE]              list keys",
    "  verify   HANDLE [--pinned FILE]",
    "                                 verify a keyset + trust panel",
    "  gpg      HANDLE [--pinned FILE]",
    "                                 print verified GPG keys (pipe to gpg --import)",
    "  sync     HANDLE [USER@]HOST    install verified keys on a server",
    "  watch    HANDLE [--interval DUR] [--once]",
    "                                 watch for keyset changes",
    "  version                        print version",
};

inline std::string usageText() {
  std::string text;
  for (const auto& line : kUsageLines) text += line + "\n";
  return text;
}

}  // namespace clitest
