#pragma once
// A real sshd on 127.0.0.1 and throwaway local accounts to log in to, for the
// tests of sync and of the sshd helper. Both need root (sshd, useradd);
// sshdUnavailable() says when a test must be skipped. Set-up failures throw
// std::runtime_error, as in the rest of the harness.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

// Why the sshd tests cannot run on this machine (not root, no sshd, no
// useradd), or empty when they can.
std::string sshdUnavailable();

// A local account named `prefix` and eight random hexadecimal digits, with
// no password and no home made for it, removed again with the object.
class LocalAccount {
 public:
  LocalAccount(const std::string& prefix, const std::string& home, const std::string& shell);
  ~LocalAccount();
  LocalAccount(const LocalAccount&) = delete;
  LocalAccount& operator=(const LocalAccount&) = delete;

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The options of a real ssh that logs in to 127.0.0.1:`port` with the key
// `privateKey` alone, asks nothing and takes any host key, printing only
// errors of its own: "-F /dev/null -p PORT -i KEY -o …", without the program
// or the destination.
std::vector<std::string> sshClientOptions(int port, const std::string& privateKey);

// /usr/sbin/sshd in the foreground on a free port of 127.0.0.1, with a new
// Ed25519 host key, accepting public keys alone (no PAM, no passwords, no
// root); ready when the constructor returns, stopped with the object.
// StrictModes is off: the tests' homes lie in temporary directories.
class Sshd {
 public:
  // `config`: the test's own lines, which accounts may log in and where
  // their keys are found (AllowUsers, AuthorizedKeysFile,
  // AuthorizedKeysCommand …), each ending in a line feed.
  explicit Sshd(const std::string& config);
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  int port() const { return port_; }
  // What sshd wrote on standard error.
  std::string log() const;
  std::vector<std::string> clientOptions(const std::string& privateKey) const {
    return sshClientOptions(port_, privateKey);
  }

 private:
  TempDir dir_{"vellum-sshd"};
  int port_ = 0;
  std::optional<Process> proc_;  // after dir_: sshd is killed before its files go
};

}  // namespace e2e
