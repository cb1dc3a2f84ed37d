#pragma once
// The system configuration of vellum-authorized-keys: which directory service
// to ask, the pinned identity keys, the cache, and which handles' keys each
// local account accepts.
//
// One keyword per line, blanks, then its value, in the manner of sshd_config:
// keywords in any case, "#" at the start of a line or after a blank (outside
// double quotes) begins a comment, blank lines are skipped.
//
//   server   URL                 required
//   pinned   FILE                required
//   cache    DIR                 default /var/cache/vellum (DefaultCacheDir)
//   max-age  DURATION            default 5m
//   timeout  DURATION            default 5s
//   user     LOCAL HANDLE...
//   from     LOCAL PATTERN
//   options  LOCAL TEXT

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/duration.h"
#include "util/error.h"

namespace authkeys {

// /etc/vellum/authorized-keys.conf; on Windows in the ProgramData folder,
// C:\ProgramData\vellum\authorized-keys.conf (platform::systemConfigDir).
std::string DefaultConfigPath();
// /var/cache/vellum; on Windows C:\ProgramData\vellum\cache.
std::string DefaultCacheDir();

struct Account {
  std::vector<std::string> Handles;  // in the order written, each once
  std::string SourcePattern;         // from; empty for none
  std::string Options;               // options; empty for none
  friend bool operator==(const Account&, const Account&) = default;
};

struct Config {
  std::string Server;
  std::string PinnedPath;
  std::string CacheDir = DefaultCacheDir();
  util::Duration MaxAge = std::chrono::minutes(5);
  util::Duration Timeout = std::chrono::seconds(5);
  std::map<std::string, Account> Accounts;  // by local account name
  friend bool operator==(const Config&, const Config&) = default;
};

// The file's text; errors name `path` and the line: "PATH line N: unknown
// keyword \"sever\"", and "PATH: no server line" for a required keyword that
// is missing. A keyword other than user, from and options may stand once; an
// account may have one user, one from and one options line, and from and
// options only for an account that has a user line. Handles must be valid
// handles, durations positive (max-age may be 0: always ask the service),
// the server an http or https URL, the files and the cache absolute paths
// (platform::isAbsolutePath).
// A UTF-8 byte-order mark may start the text; UTF-16 fails ("PATH is UTF-16;
// save it as UTF-8").
util::Result<Config> ParseConfig(std::string_view text, const std::string& path);

}  // namespace authkeys
