#pragma once
// The per-user configuration file and the gates through which commands get an
// API client and the identity signer.

#include <memory>
#include <string>
#include <string_view>

#include "apiclient/apiclient.h"
#include "sshkey/sshkey.h"
#include "util/error.h"

namespace cli {

struct cliConfig {
  std::string Server;
  std::string Token;
  std::string Handle;
  std::string IdentityKeyPath;  // omitted when empty
  std::string IdentityPub;      // omitted when empty
};

// <user config dir>/vellum/config.json
util::Result<std::string> configPath();
// An empty record when the file does not exist; the contents as decodeConfig
// reads them, its error wrapped as "config PATH is corrupt: …". A UTF-8
// byte-order mark may start the file; UTF-16 fails ("config PATH is UTF-16;
// save it as UTF-8").
util::Result<cliConfig> loadConfig();
// The file's text: one JSON object (or null, an empty record), keys matched
// exactly, unknown keys ignored, null leaving a field empty; any other
// non-string member value is an error.
util::Result<cliConfig> decodeConfig(std::string_view data);
// Directory 0700, file 0600, written to a temporary file and renamed.
util::Status saveConfig(const cliConfig& cfg);
// The file's bytes: two-space layout, empty optional members left out, no
// final line feed.
std::string encodeConfig(const cliConfig& cfg);

// Shown in the "run: vellum login --server" hints.
inline constexpr const char* kPlaceholderServer = "https://your-key-server.example";

struct AuthContext {
  cliConfig cfg;
  apiclient::Client client;
};
util::Result<AuthContext> requireAuth();
util::Result<apiclient::Client> anonClient();
// For the reading commands: with `server` given (their --server flag), a
// client of that service with no token, and no configuration file read;
// otherwise anonClient.
util::Result<apiclient::Client> readingClient(const std::string& server);
util::Result<std::unique_ptr<sshkey::Signer>> identitySigner(const cliConfig& cfg);

}  // namespace cli
