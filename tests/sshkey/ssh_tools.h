#pragma once
// Test helpers shared by the sshkey, sshsig and keyauth tests: the real
// OpenSSH and OpenSSL tools run in a temporary directory.

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/error.h"

namespace sshtest {

// Runs the program with standard input from `input`; captures standard output.
util::Result<std::string> run(const std::string& program, const std::vector<std::string>& args,
                              const std::string& input = "");

// ssh-keygen -t TYPE [-b BITS] -N PASSPHRASE -f PATH plus `extra`; returns PATH.
// Aborts the test binary when key generation fails.
std::string keygen(const testutil::TempDir& dir, const std::string& name, const std::string& type, int bits = 0,
                   const std::string& passphrase = "", const std::vector<std::string>& extra = {});

// An RSA-3072 key pair made once per test binary (key generation is slow).
const std::string& sharedRsaKey();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

// The key types ssh-keygen makes quickly, with bit sizes; RSA separately.
struct KeySpec {
  const char* name;
  const char* type;
  int bits;
};
const std::vector<KeySpec>& fastKeySpecs();

}  // namespace sshtest
