/*
 * Turns the stored JSON into a cliConfig and back, and builds clients and the signer from that
 * record. Loading accepts a missing file as an empty record, so it is the functions at the end
 * that reject an absent field and name the command that sets it. Nothing is cached: each load
 * reads the file again. Saving replaces the whole file, so a caller that changes one field must
 * start from a loaded record, and members unknown to decodeConfig do not survive a load and save.
 */
#include "cli/config.h"

#include <simdjson.h>

#include <string_view>

#include <fmt/format.h>

#include "keyauth/keyauth.h"
#include "platform/env.h"
#include "platform/files.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/text.h"
#include "util/text_file.h"

namespace cli {
namespace {

std::string_view typeName(const simdjson::dom::element& value) { return util::jsonTypeName(value.type(), "bool"); }

std::string fixedMessage(const char* what) {
  return std::string(what) + " \xE2\x80\x94 run: vellum login --server " + kPlaceholderServer;
}

}  // namespace

util::Result<std::string> configPath() {
  VELLUM_TRY_ASSIGN(const std::string dir, platform::userConfigDir());
  return platform::joinPath(platform::joinPath(dir, "vellum"), "config.json");
}

util::Result<cliConfig> decodeConfig(std::string_view data) {
  try {
    // The parser owns the memory that the parsed elements and their string views point into, so it
    // must live as long as they are used.
    util::JSONParser parser;
    VELLUM_TRY_ASSIGN(const simdjson::dom::element doc, util::parseJSON(parser, data, util::JSONSyntaxWords::sentence));
    cliConfig cfg;
    if (doc.type() == simdjson::dom::element_type::NULL_VALUE) return cfg;
    simdjson::dom::object object;
    if (doc.get(object) != simdjson::SUCCESS) {
      return util::fail(fmt::format("cannot unmarshal {} into the configuration object", typeName(doc)));
    }
    struct Member {
      std::string_view key;
      std::string cliConfig::*field;
    };
    // Ties each JSON key to the field it fills. A new member needs a row here and a line in
    // encodeConfig, or it is lost on one of the two ways.
    static constexpr Member kMembers[] = {
        {"server", &cliConfig::Server},
        {"token", &cliConfig::Token},
        {"handle", &cliConfig::Handle},
        {"identity_key_path", &cliConfig::IdentityKeyPath},
        {"identity_pub", &cliConfig::IdentityPub},
    };
    // Every member in turn, not a lookup by name: of a repeated name the
    // last counts, and each one must be a string.
    for (const auto field : object) {
      for (const auto& m : kMembers) {
        if (field.key != m.key) continue;
        // Null skips the assignment rather than clearing the field: a token given as "a" and then
        // again as null stays "a".
        if (field.value.is_null()) break;
        std::string_view text;
        if (field.value.get(text) != simdjson::SUCCESS) {
          return util::fail(fmt::format("cannot unmarshal {} into field {} of type string", typeName(field.value),
                                        util::quote(m.key)));
        }
        // Copied, because the view ends with the parser while the record is returned.
        cfg.*m.field = std::string(text);
        break;
      }
    }
    return cfg;
  } catch (const std::exception& e) {
    return util::fail(std::string("reading JSON: ") + e.what());
  }
}

util::Result<cliConfig> loadConfig() {
  VELLUM_TRY_ASSIGN(const std::string path, configPath());
  auto data = platform::readFile(path, platform::kMaxStateFileBytes);
  if (!data) {
    // Only a missing file counts as empty. Another read error is passed on, since it would
    // otherwise look like a user who never logged in.
    if (platform::isNotFound(data.error())) return cliConfig{};
    return util::fail(data.error());
  }
  VELLUM_TRY_ASSIGN(const std::string_view text, util::handWrittenText(*data, "config " + path));
  auto cfg = decodeConfig(text);
  if (!cfg) return util::failWrap("config " + path + " is corrupt", cfg.error());
  return cfg;
}

std::string encodeConfig(const cliConfig& cfg) {
  // Two-space layout, members in record order, the identity members only
  // when set, no line feed after the closing brace.
  std::string out = "{\n";
  // The server is written even when empty, so every later member can begin with its own comma.
  out += "  \"server\": " + util::jsonString(cfg.Server);
  out += ",\n  \"token\": " + util::jsonString(cfg.Token);
  out += ",\n  \"handle\": " + util::jsonString(cfg.Handle);
  if (!cfg.IdentityKeyPath.empty()) out += ",\n  \"identity_key_path\": " + util::jsonString(cfg.IdentityKeyPath);
  if (!cfg.IdentityPub.empty()) out += ",\n  \"identity_pub\": " + util::jsonString(cfg.IdentityPub);
  out += "\n}";
  return out;
}

util::Status saveConfig(const cliConfig& cfg) {
  VELLUM_TRY_ASSIGN(const std::string path, configPath());
  VELLUM_TRY(platform::mkdirAll(platform::dirName(path), 0700));
  // A temporary file renamed over the old one: a crash mid-write never
  // leaves a truncated file, which would lose the token and the key path.
  return platform::writeFileAtomic(path, encodeConfig(cfg), 0600);
}

util::Result<AuthContext> requireAuth() {
  VELLUM_TRY_ASSIGN(cliConfig cfg, loadConfig());
  // Both are needed: a server without a token still counts as not logged in.
  if (cfg.Server.empty() || cfg.Token.empty()) return util::fail(fixedMessage("not logged in"));
  // Built before cfg is moved into the result; the other way round, it would read strings already
  // moved from.
  auto client = apiclient::New(cfg.Server, cfg.Token);
  return AuthContext{std::move(cfg), std::move(client)};
}

util::Result<apiclient::Client> anonClient() {
  VELLUM_TRY_ASSIGN(const cliConfig cfg, loadConfig());
  if (cfg.Server.empty()) return util::fail(fixedMessage("no server configured"));
  // Only the server is required. A stored token is still passed along, and an empty one is
  // accepted.
  return apiclient::New(cfg.Server, cfg.Token);
}

util::Result<apiclient::Client> readingClient(const std::string& server) {
  if (server.empty()) return anonClient();
  // The empty token keeps the stored one from going to a server named on the command line.
  return apiclient::New(server, "");
}

util::Result<std::unique_ptr<sshkey::Signer>> identitySigner(const cliConfig& cfg) {
  // Only the public key is checked here; an empty key path is handed on as it is.
  if (cfg.IdentityPub.empty()) return util::fail("no identity key configured \xE2\x80\x94 run: vellum init");
  return keyauth::SignerFor(cfg.IdentityPub, "", cfg.IdentityKeyPath);
}

}  // namespace cli
