// The program: arguments, the checks on the files it trusts, and for each
// handle the choice between the cache, the service and the fallback.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "akc/akc.h"
#include "apiclient/apiclient.h"
#include "authkeys/authkeys.h"
#include "authkeys/cache.h"
#include "authkeys/config.h"
#include "cli/commands.h"
#include "keyset/keyset.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "trust/trust.h"
#include "util/duration.h"
#include "util/text.h"
#include "util/time.h"

namespace authkeys {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage = "usage: vellum-authorized-keys [--config FILE] USER";

// Requests one refresh makes at most: verifyKeyset's keyset, log and
// checkpoint.
constexpr int kRequestsPerRefresh = 3;

// How long a process waits for another one writing the same cache file.
constexpr auto kCacheLockWait = 1s;

void report(std::string_view level, std::string_view text) {
  const std::string line =
      "vellum-authorized-keys: " + std::string(level) + ": " + util::sanitizeForTerminal(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}
void error(std::string_view text) { report("error", text); }
void warning(std::string_view text) { report("warning", text); }

// "2026-03-07 09:05 UTC", as the verify panel writes times.
std::string minuteUTC(const util::Time& t) {
  const util::Civil c = t.utc().civil();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d} UTC", c.year, c.month, c.day, c.hour, c.minute);
}

bool hasControlCharacter(std::string_view line) {
  return std::ranges::any_of(line, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

struct Arguments {
  std::string configPath = kDefaultConfigPath;
  std::string user;
  bool help = false;
};

util::Result<Arguments> parseArguments(const std::vector<std::string>& args) {
  Arguments a;
  std::vector<std::string> positional;
  bool flags = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!flags || arg.empty() || arg[0] != '-') {
      positional.push_back(arg);
    } else if (arg == "--") {
      flags = false;
    } else if (arg == "-h" || arg == "--help") {
      a.help = true;
    } else if (arg == "--config") {
      if (i + 1 == args.size()) return util::fail("flag needs an argument: --config");
      a.configPath = args[++i];
    } else if (arg.rfind("--config=", 0) == 0) {
      a.configPath = arg.substr(9);
    } else {
      return util::fail("unknown flag " + util::quote(arg));
    }
  }
  if (a.help) return a;
  if (positional.size() != 1) return util::fail(kUsage);
  if (a.configPath.empty()) return util::fail("--config names no file");
  a.user = positional[0];
  return a;
}

// The directory service, asked within one overall limit for the whole run:
// sshd waits for the answer.
class Service {
 public:
  Service(std::string server, util::Duration limit) : server_(std::move(server)), limit_(limit) {}

  const std::string& server() const { return server_; }
  bool down() const { return !why_.empty(); }
  const std::string& why() const { return why_; }
  void markDown(std::string why) { why_ = std::move(why); }

  // A client whose requests, `requests` of them, fit in what is left of the
  // limit; none (and the service taken as down) once it has run out.
  std::optional<apiclient::Client> client(int requests) {
    const util::Duration now = platform::monotonicNow();
    if (!deadline_) deadline_ = now + limit_;
    const auto each = std::chrono::duration_cast<std::chrono::milliseconds>((*deadline_ - now) / requests);
    if (each < 1ms) {
      markDown(fmt::format("the {} limit on talking to it has run out", util::formatDuration(limit_)));
      return std::nullopt;
    }
    return apiclient::Client(server_, "", each);
  }

 private:
  std::string server_;
  util::Duration limit_;
  std::optional<util::Duration> deadline_;
  std::string why_;
};

class Lookup {
 public:
  Lookup(const Config& config, const akc::PinMap& pins, std::string serviceKeysPath)
      : config_(config),
        pins_(pins),
        serviceKeysPath_(std::move(serviceKeysPath)),
        cache_(config.CacheDir, config.Server),
        service_(config.Server, config.Timeout) {}

  // The keyset to grant `handle`'s keys from; none when there is none to be
  // had, with the reason reported.
  std::optional<keyset::Keyset> resolve(const std::string& handle);

 private:
  std::optional<keyset::Keyset> refresh(const std::string& handle, const std::vector<sshkey::PublicKey>& pins,
                                        const std::optional<CachedKeyset>& cached);
  std::optional<keyset::Keyset> fallback(const std::string& handle, const std::vector<sshkey::PublicKey>& pins,
                                         const std::optional<CachedKeyset>& cached);
  void updateCache(const std::string& handle, const keyset::Keyset& verified, const keyset::Signed& envelope,
                   const std::vector<sshkey::PublicKey>& pins, const std::optional<CachedKeyset>& cached);

  const Config& config_;
  const akc::PinMap& pins_;
  std::string serviceKeysPath_;
  Cache cache_;
  Service service_;
};

// What is checked every time a cached keyset is used: the signature, the
// pinned identity key, the validity window and the handle.
util::Result<keyset::Keyset> reverify(const CachedKeyset& cached, const std::string& handle,
                                      const std::vector<sshkey::PublicKey>& pins) {
  auto ks = cached.Envelope.Verify(util::Time{}, false, pins);
  if (!ks) return util::fail(ks.error());
  if (ks->Handle != handle) {
    return util::fail(
        fmt::format("keyset is signed for handle {}, not for {}", util::quote(ks->Handle), util::quote(handle)));
  }
  return ks;
}

std::optional<keyset::Keyset> Lookup::resolve(const std::string& handle) {
  const auto pin = pins_.find(handle);
  if (pin == pins_.end()) {
    error(fmt::format("@{}: no pinned identity key for {} in {}; no key is granted", handle, util::quote(handle),
                      config_.PinnedPath));
    return std::nullopt;
  }
  std::optional<CachedKeyset> cached;
  if (auto loaded = cache_.Load(handle)) {
    cached = std::move(*loaded);
  } else {
    warning(fmt::format("@{}: the cache is not used: {}", handle, loaded.error().text()));
  }
  if (cached) {
    const util::Time now = util::now();
    const bool fresh = !now.before(cached->VerifiedAt) && now.since(cached->VerifiedAt) < config_.MaxAge;
    if (fresh) {
      auto ks = reverify(*cached, handle, pin->second);
      if (ks) return std::move(*ks);
      warning(fmt::format("@{}: the cached keyset fails its checks: {}", handle, ks.error().text()));
    }
  }
  return refresh(handle, pin->second, cached);
}

std::optional<keyset::Keyset> Lookup::refresh(const std::string& handle, const std::vector<sshkey::PublicKey>& pins,
                                              const std::optional<CachedKeyset>& cached) {
  if (service_.down()) {
    warning(fmt::format("@{}: the directory service is unavailable: {}", handle, service_.why()));
    return fallback(handle, pins, cached);
  }
  auto client = service_.client(kRequestsPerRefresh);
  if (!client) {
    warning(fmt::format("@{}: the directory service is unavailable: {}", handle, service_.why()));
    return fallback(handle, pins, cached);
  }

  std::vector<std::string> failed;
  const cli::MarkFn mark = [&failed](bool ok, const std::string& message) {
    if (!ok) failed.push_back(message);
  };
  keyset::Signed envelope;
  cli::VerifyOptions options;
  options.trustDir = cache_.TrustDir();
  options.serviceKeysPath = serviceKeysPath_;
  options.verifiedEnvelope = &envelope;
  auto verified = cli::verifyKeyset(*client, handle, config_.PinnedPath, mark, options);
  if (!verified && failed.empty()) {
    // Nothing was served to verify: no answer, a server error, or the
    // service's trust store unreadable. None of it is better on another try
    // within this run.
    const util::Error& why = verified.error();
    const apiclient::APIError* api = apiclient::errorsAs(why);
    if (api != nullptr && api->Status < 500) {
      error(fmt::format("@{}: the directory service did not serve a keyset: {}", handle, why.text()));
    } else {
      service_.markDown(why.text());
      warning(fmt::format("@{}: the directory service is unavailable: {}", handle, why.text()));
    }
    return fallback(handle, pins, cached);
  }
  if (!verified || !failed.empty()) {
    for (const std::string& line : failed) error(fmt::format("@{}: {}", handle, line));
    // A refusal is marked and returned with the same words; say it once.
    if (!verified) {
      const std::string& why = verified.error().text();
      const bool said = std::any_of(failed.begin(), failed.end(), [&](const std::string& line) {
        return line.size() >= why.size() && line.compare(line.size() - why.size(), why.size(), why) == 0;
      });
      if (!said) error(fmt::format("@{}: {}", handle, why));
    }
    error(fmt::format("@{}: the served keyset failed verification: it is not used and the cache is left as it was",
                      handle));
    return fallback(handle, pins, cached);
  }
  updateCache(handle, *verified, envelope, pins, cached);
  return std::move(*verified);
}

void Lookup::updateCache(const std::string& handle, const keyset::Keyset& verified, const keyset::Signed& envelope,
                         const std::vector<sshkey::PublicKey>& pins, const std::optional<CachedKeyset>& cached) {
  // Mostly the keyset has not changed since it was cached: then marking the
  // entry fresh is enough.
  if (cached) {
    if (auto same = reverify(*cached, handle, pins); same && *same == verified) {
      if (auto st = cache_.Touch(handle); !st) {
        warning(fmt::format("@{}: the cache was not updated: {}", handle, st.error().text()));
      }
      return;
    }
  }
  const CachedKeyset entry{config_.Server, handle, envelope, {}};
  if (auto saved = cache_.Save(entry, verified.Sequence, kCacheLockWait); !saved) {
    warning(fmt::format("@{}: the cache was not updated: {}", handle, saved.error().text()));
  }
}

std::optional<keyset::Keyset> Lookup::fallback(const std::string& handle, const std::vector<sshkey::PublicKey>& pins,
                                               const std::optional<CachedKeyset>& cached) {
  if (!cached) {
    error(fmt::format("@{}: no cached keyset to fall back on; no key is granted", handle));
    return std::nullopt;
  }
  auto ks = reverify(*cached, handle, pins);
  if (!ks) {
    error(fmt::format("@{}: the cached keyset cannot be used: {}; no key is granted", handle, ks.error().text()));
    return std::nullopt;
  }
  // A cache write that failed leaves an older keyset behind than the one the
  // trust store remembers; what that one revoked must stay revoked.
  const trust::Store store(cache_.TrustDir(), config_.Server);
  if (auto record = store.Load()) {
    const auto seen = record->Users.find(handle);
    if (seen != record->Users.end() && seen->second.Sequence > ks->Sequence) {
      error(
          fmt::format("@{}: the cached keyset (sequence {}) is older than sequence {}, verified {}; no key is granted",
                      handle, ks->Sequence, seen->second.Sequence, minuteUTC(seen->second.Seen)));
      return std::nullopt;
    }
  } else {
    warning(fmt::format("@{}: {}", handle, record.error().text()));
  }
  warning(fmt::format("@{}: using the cached keyset verified {} (sequence {}, valid until {})", handle,
                      minuteUTC(cached->VerifiedAt), ks->Sequence, minuteUTC(ks->ValidUntil)));
  return std::move(*ks);
}

// The checks before anything is read: sshd runs this program for every login,
// so a file that someone else can change would let them grant access.
util::Status checkFiles(const std::string& configPath, const Config& config, const std::string& serviceKeysPath) {
  if (auto st = platform::checkOnlyWritableBy(config.PinnedPath, 0); !st) {
    return util::failWrap("refusing to run: pinned keys file " + config.PinnedPath, st.error());
  }
  if (platform::lookUp(serviceKeysPath) != platform::Existence::missing) {
    if (auto st = platform::checkOnlyWritableBy(serviceKeysPath, 0); !st) {
      return util::failWrap("refusing to run: checkpoint keys file " + serviceKeysPath, st.error());
    }
  }
  if (auto st = platform::mkdirAll(config.CacheDir, 0700); !st) {
    return util::fail(
        fmt::format("cache {} ({}): {} — create it for the account that sshd runs this program as "
                    "(AuthorizedKeysCommandUser), mode 0700",
                    config.CacheDir, configPath, st.error().text()));
  }
  if (auto st = platform::checkOnlyWritableBy(config.CacheDir, platform::effectiveUser()); !st) {
    return util::failWrap("refusing to run: cache " + config.CacheDir, st.error());
  }
  return {};
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  auto arguments = parseArguments(args);
  if (!arguments) {
    const std::string& why = arguments.error().text();
    error(why);
    if (why != kUsage) std::fprintf(stderr, "%s\n", kUsage);
    return 1;
  }
  if (arguments->help) {
    const std::string text = std::string(kUsage) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 0;
  }
  const std::string& configPath = arguments->configPath;
  if (auto st = platform::checkOnlyWritableBy(configPath, 0); !st) {
    error("refusing to run: configuration " + configPath + ": " + st.error().text());
    return 1;
  }
  auto text = platform::readFile(configPath, platform::kMaxStateFileBytes);
  if (!text) {
    error(text.error().text());
    return 1;
  }
  auto config = ParseConfig(*text, configPath);
  if (!config) {
    error(config.error().text());
    return 1;
  }
  // Checkpoint keys pinned by hand live beside the configuration, as they
  // live beside vellum's own.
  const std::string serviceKeysPath = platform::joinPath(platform::dirName(configPath), "service-keys");
  if (auto st = checkFiles(configPath, *config, serviceKeysPath); !st) {
    error(st.error().text());
    return 1;
  }
  auto pins = akc::LoadPinned(config->PinnedPath);
  if (!pins) {
    error(pins.error().text());
    return 1;
  }

  const auto account = config->Accounts.find(arguments->user);
  if (account == config->Accounts.end()) return 0;

  Lookup lookup(*config, *pins, serviceKeysPath);
  std::string out;
  bool anyFailed = false;
  for (const std::string& handle : account->second.Handles) {
    const std::optional<keyset::Keyset> ks = lookup.resolve(handle);
    if (!ks) {
      anyFailed = true;
      continue;
    }
    for (const std::string& line :
         akc::RenderKeys(*ks, account->second.Options, account->second.SourcePattern, util::now())) {
      // A line feed in a label would start a line of its own.
      if (hasControlCharacter(line)) {
        warning(fmt::format("@{}: a key whose label holds a control character is left out", handle));
        continue;
      }
      out += line;
      out += '\n';
    }
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    error("writing the keys to standard output failed");
    return 1;
  }
  return anyFailed && out.empty() ? 1 : 0;
}

}  // namespace authkeys
