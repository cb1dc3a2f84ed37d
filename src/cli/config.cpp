#include "cli/config.h"

#include <simdjson.h>

#include <string_view>

#include "keyauth/keyauth.h"
#include "platform/env.h"
#include "platform/files.h"
#include "util/json_writer.h"
#include "util/text.h"
#include "util/text_file.h"

namespace cli {
namespace {

const char* kindName(simdjson::dom::element_type t) {
  using T = simdjson::dom::element_type;
  switch (t) {
    case T::ARRAY: return "array";
    case T::OBJECT: return "object";
    case T::STRING: return "string";
    case T::INT64:
    case T::UINT64:
    case T::DOUBLE: return "number";
    case T::BOOL: return "bool";
    case T::NULL_VALUE: return "null";
  }
  return "value";
}

std::string decodeErrorText(simdjson::error_code code) {
  switch (code) {
    case simdjson::EMPTY: return "unexpected end of JSON input";
    case simdjson::TAPE_ERROR: return "invalid JSON: missing or superfluous commas, braces, keys or values";
    default: break;
  }
  // The decoder's own words, in the program's style: lower-case start, no
  // final full stop.
  std::string text = simdjson::error_message(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string fixedMessage(const char* what) {
  return std::string(what) + " \xE2\x80\x94 run: vellum login --server " + kPlaceholderServer;
}

}  // namespace

util::Result<std::string> configPath() {
  auto dir = platform::userConfigDir();
  if (!dir) return util::fail(dir.error());
  return platform::joinPath(platform::joinPath(*dir, "vellum"), "config.json");
}

util::Result<cliConfig> decodeConfig(std::string_view data) {
  try {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(data);
    simdjson::dom::element doc;
    if (const auto err = parser.parse(padded).get(doc); err != simdjson::SUCCESS) {
      return util::fail(decodeErrorText(err));
    }
    cliConfig cfg;
    if (doc.type() == simdjson::dom::element_type::NULL_VALUE) return cfg;
    simdjson::dom::object object;
    if (doc.get(object) != simdjson::SUCCESS) {
      return util::fail(std::string("cannot unmarshal ") + kindName(doc.type()) + " into the configuration object");
    }
    struct Member {
      std::string_view key;
      std::string cliConfig::*field;
    };
    static constexpr Member kMembers[] = {
        {"server", &cliConfig::Server},
        {"token", &cliConfig::Token},
        {"handle", &cliConfig::Handle},
        {"identity_key_path", &cliConfig::IdentityKeyPath},
        {"identity_pub", &cliConfig::IdentityPub},
    };
    for (const auto field : object) {
      for (const auto& m : kMembers) {
        if (field.key != m.key) continue;
        if (field.value.is_null()) break;
        std::string_view text;
        if (field.value.get(text) != simdjson::SUCCESS) {
          return util::fail(std::string("cannot unmarshal ") + kindName(field.value.type()) + " into field " +
                            util::quote(m.key) + " of type string");
        }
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
  auto path = configPath();
  if (!path) return util::fail(path.error());
  auto data = platform::readFile(*path, platform::kMaxStateFileBytes);
  if (!data) {
    if (platform::isNotFound(data.error())) return cliConfig{};
    return util::fail(data.error());
  }
  auto text = util::handWrittenText(*data, "config " + *path);
  if (!text) return util::fail(text.error());
  auto cfg = decodeConfig(*text);
  if (!cfg) return util::failWrap("config " + *path + " is corrupt", cfg.error());
  return cfg;
}

std::string encodeConfig(const cliConfig& cfg) {
  // Two-space layout, members in record order, the identity members only
  // when set, no line feed after the closing brace.
  std::string out = "{\n";
  out += "  \"server\": " + util::jsonString(cfg.Server);
  out += ",\n  \"token\": " + util::jsonString(cfg.Token);
  out += ",\n  \"handle\": " + util::jsonString(cfg.Handle);
  if (!cfg.IdentityKeyPath.empty()) out += ",\n  \"identity_key_path\": " + util::jsonString(cfg.IdentityKeyPath);
  if (!cfg.IdentityPub.empty()) out += ",\n  \"identity_pub\": " + util::jsonString(cfg.IdentityPub);
  out += "\n}";
  return out;
}

util::Status saveConfig(const cliConfig& cfg) {
  auto path = configPath();
  if (!path) return util::fail(path.error());
  if (auto st = platform::mkdirAll(platform::dirName(*path), 0700); !st) return st;
  // A temporary file renamed over the old one: a crash mid-write never
  // leaves a truncated file, which would lose the token and the key path.
  return platform::writeFileAtomic(*path, encodeConfig(cfg), 0600);
}

util::Result<AuthContext> requireAuth() {
  auto cfg = loadConfig();
  if (!cfg) return util::fail(cfg.error());
  if (cfg->Server.empty() || cfg->Token.empty()) return util::fail(fixedMessage("not logged in"));
  auto client = apiclient::New(cfg->Server, cfg->Token);
  return AuthContext{std::move(*cfg), std::move(client)};
}

util::Result<apiclient::Client> anonClient() {
  auto cfg = loadConfig();
  if (!cfg) return util::fail(cfg.error());
  if (cfg->Server.empty()) return util::fail(fixedMessage("no server configured"));
  return apiclient::New(cfg->Server, cfg->Token);
}

util::Result<apiclient::Client> readingClient(const std::string& server) {
  if (server.empty()) return anonClient();
  return apiclient::New(server, "");
}

util::Result<std::unique_ptr<sshkey::Signer>> identitySigner(const cliConfig& cfg) {
  if (cfg.IdentityPub.empty()) return util::fail("no identity key configured \xE2\x80\x94 run: vellum init");
  return keyauth::SignerFor(cfg.IdentityPub, "", cfg.IdentityKeyPath);
}

}  // namespace cli
