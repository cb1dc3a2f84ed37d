#pragma once
// Detached signatures in the SSH signature format ("SSHSIG"): signed data and
// blob layouts, armor, and verification with its fixed order of checks.

#include <string>
#include <string_view>

#include "sshkey/sshkey.h"
#include "util/error.h"

namespace sshsig {

// The armored signature of `message` under `ns` (SHA-512; RSA signers that can
// choose sign with "rsa-sha2-512").
util::Result<std::string> Sign(sshkey::Signer& signer, std::string_view message, std::string_view ns);

// The public key embedded in a valid signature of `message` under `ns`. The
// caller decides whether it trusts that key.
util::Result<sshkey::PublicKey> Verify(std::string_view armored, std::string_view message, std::string_view ns);

// BEGIN line, base64 in lines of 70, END line; every line ends with LF.
std::string armor(std::string_view blob);
util::Result<std::string> dearmor(std::string_view armored);
// The digest of `message` under "sha256" or "sha512".
util::Result<std::string> hashMessage(std::string_view algorithm, std::string_view message);

}  // namespace sshsig
