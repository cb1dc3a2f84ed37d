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
#include "authkeys/deadline.h"
#include "authkeys/memory.h"
#include "keyset/keyset.h"
#include "platform/access.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/files.h"
#include "translog/translog.h"
#include "trust/trust.h"
#include "util/duration.h"
#include "util/text.h"
#include "util/time.h"
#include "verify/verify.h"

namespace authkeys {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage = "usage: vellum-authorized-keys [--config FILE] USER";

// Requests one refresh makes at most: verify::Run's keyset, log and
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
std::string minuteUTC(const util::Time& t) { return verify::FormatMinuteUTC(t); }

struct Arguments {
  std::string configPath = DefaultConfigPath();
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

// The directory service, asked within the run's one deadline: sshd waits
// for the answer.
class Service {
 public:
  Service(std::string server, Deadline& deadline) : server_(std::move(server)), deadline_(deadline) {}

  bool down() const { return !why_.empty(); }
  const std::string& why() const { return why_; }
  void markDown(std::string why) { why_ = std::move(why); }

  // A client whose requests, `requests` of them, fit in what is left of the
  // deadline; none (and the service taken as down) once it has run out.
  std::optional<apiclient::Client> client(int requests) {
    const auto each = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_.left() / requests);
    if (each < 1ms) {
      markDown(fmt::format("the {} limit on talking to it has run out", util::formatDuration(deadline_.limit())));
      return std::nullopt;
    }
    return apiclient::Client(server_, "", each);
  }

 private:
  std::string server_;
  Deadline& deadline_;
  std::string why_;
};

// The service through the API client, noting why the keyset itself could
// not be had: only then is the service unavailable rather than its answer
// wrong.
class WatchedDirectory final : public verify::Directory {
 public:
  explicit WatchedDirectory(apiclient::Client& client) : inner_(client) {}
  const std::string& Server() const override { return inner_.Server(); }
  util::Result<apiclient::KeysetResp> GetKeyset(const std::string& handle) override {
    auto got = inner_.GetKeyset(handle);
    if (!got) keysetError_ = got.error();
    return got;
  }
  util::Result<apiclient::Profile> GetProfile(const std::string& handle) override { return inner_.GetProfile(handle); }
  util::Result<translog::Log> GetUserLog(const std::string& handle) override { return inner_.GetUserLog(handle); }
  util::Result<apiclient::CheckpointResp> GetCheckpoint() override { return inner_.GetCheckpoint(); }

  const std::optional<util::Error>& keysetError() const { return keysetError_; }

 private:
  verify::ServiceDirectory inner_;
  std::optional<util::Error> keysetError_;
};

// What is checked every time a cached keyset is used: the signature, the
// pinned identity key, the validity window and the handle.
util::Result<keyset::Keyset> reverify(const CachedKeyset& cached, const std::string& handle,
                                      const std::vector<sshkey::PublicKey>& pins) {
  VELLUM_TRY_ASSIGN(auto ks, cached.Envelope.Verify({.pinned = pins}));
  if (ks.Handle != handle) {
    return util::fail(
        fmt::format("keyset is signed for handle {}, not for {}", util::quote(ks.Handle), util::quote(handle)));
  }
  return ks;
}

// A cached keyset, checked as reverify checks it and against the trust
// store: never one older than the store's, or another one under its
// sequence, and none while the store cannot be read.
struct CacheCheck {
  std::optional<keyset::Keyset> keyset;  // when it may be used
  Standing standing = Standing::noCache;
  bool reverified = false;     // it passed reverify
  std::uint64_t sequence = 0;  // its sequence, once reverified
  std::string why;             // when it may not be used
};

CacheCheck checkCached(const CachedKeyset& cached, const std::string& handle,
                       const std::vector<sshkey::PublicKey>& pins, HandleMemory& memory) {
  CacheCheck out;
  out.standing = memory.standing();
  auto ks = reverify(cached, handle, pins);
  if (!ks) {
    out.why = ks.error().text();
    return out;
  }
  out.reverified = true;
  out.sequence = ks->Sequence;
  const trust::UserRecord* stored = memory.stored();
  switch (out.standing) {
    case Standing::agrees:
    case Standing::ahead: out.keyset = std::move(*ks); break;
    case Standing::behind:
      out.why = fmt::format("sequence {} is older than sequence {}, verified {}", ks->Sequence, stored->Sequence,
                            minuteUTC(stored->Seen));
      break;
    case Standing::conflicting:
      out.why = fmt::format("sequence {} was verified {} with payload hash {}…, the cached keyset has {}…",
                            stored->Sequence, minuteUTC(stored->Seen), verify::HashPrefix(stored->PayloadHash),
                            verify::HashPrefix(translog::HashPayload(cached.Envelope.Payload)));
      break;
    case Standing::unchecked: out.why = "the trust store cannot be read"; break;
    case Standing::noCache:
      // A keyset that passes reverify has a record; this is the cautious answer.
      out.why = "it has no record to check against the trust store";
      break;
  }
  return out;
}

class Lookup {
 public:
  Lookup(const Config& config, const akc::PinMap& pins, const akc::PinMap& serviceKeys, std::string serviceKeysPath,
         Deadline& deadline)
      : config_(config),
        pins_(pins),
        serviceKeys_(serviceKeys),
        serviceKeysPath_(std::move(serviceKeysPath)),
        deadline_(deadline),
        cache_(config.CacheDir, config.Server),
        service_(config.Server, deadline) {}

  // The keyset to grant `handle`'s keys from; none when there is none to be
  // had, with the reason reported.
  std::optional<keyset::Keyset> resolve(const std::string& handle);

 private:
  std::optional<keyset::Keyset> refresh(const std::string& handle, const std::vector<sshkey::PublicKey>& pins,
                                        const std::optional<CachedKeyset>& cached, HandleMemory& memory);
  std::optional<keyset::Keyset> fallback(const std::string& handle, const std::vector<sshkey::PublicKey>& pins,
                                         const std::optional<CachedKeyset>& cached, HandleMemory& memory);
  void updateCache(const std::string& handle, const verify::Outcome& outcome,
                   const std::vector<sshkey::PublicKey>& pins, const std::optional<CachedKeyset>& cached,
                   HandleMemory& memory);

  const Config& config_;
  const akc::PinMap& pins_;
  const akc::PinMap& serviceKeys_;
  std::string serviceKeysPath_;
  Deadline& deadline_;
  Cache cache_;
  Service service_;
};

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
  // A cached keyset signed for another handle sets no floor for this one.
  std::optional<trust::UserRecord> cachedRecord;
  if (cached) {
    if (auto record = CachedRecord(*cached, handle)) cachedRecord = std::move(*record);
  }
  HandleMemory memory(cache_.TrustDir(), config_.Server, handle, cachedRecord, deadline_);
  if (const auto& why = memory.storeError()) error(fmt::format("@{}: {}", handle, why->text()));

  if (cached) {
    const util::Time now = util::now();
    // A modification time in the future is no proof of a recent check.
    const bool fresh = !now.before(cached->VerifiedAt) && now.since(cached->VerifiedAt) < config_.MaxAge;
    if (fresh) {
      CacheCheck check = checkCached(*cached, handle, pin->second, memory);
      if (check.keyset) return std::move(*check.keyset);
      // An unreadable store was reported above; the service decides instead.
      if (!check.reverified || check.standing != Standing::unchecked) {
        warning(fmt::format("@{}: the cached keyset fails its checks: {}", handle, check.why));
      }
    }
  }
  return refresh(handle, pin->second, cached, memory);
}

std::optional<keyset::Keyset> Lookup::refresh(const std::string& handle, const std::vector<sshkey::PublicKey>& pins,
                                              const std::optional<CachedKeyset>& cached, HandleMemory& memory) {
  if (service_.down()) {
    warning(fmt::format("@{}: the directory service is unavailable: {}", handle, service_.why()));
    return fallback(handle, pins, cached, memory);
  }
  auto client = service_.client(kRequestsPerRefresh);
  if (!client) {
    warning(fmt::format("@{}: the directory service is unavailable: {}", handle, service_.why()));
    return fallback(handle, pins, cached, memory);
  }

  WatchedDirectory directory(*client);
  verify::Request request;
  request.handle = handle;
  request.pinnedPath = config_.PinnedPath;
  request.pinned = pins_;
  request.serviceKeysPath = serviceKeysPath_;
  request.serviceKeys = serviceKeys_;
  request.now = util::now();
  const verify::Outcome outcome = verify::Run(directory, memory, request);
  for (const std::string& text : outcome.warnings) warning(fmt::format("@{}: {}", handle, text));

  if (outcome.verdict == verify::Verdict::refused && directory.keysetError()) {
    // Nothing was served to verify: no answer, or a server error. Neither is
    // better on another try within this run.
    const util::Error& why = *directory.keysetError();
    const apiclient::APIError* api = apiclient::errorsAs(why);
    if (api != nullptr && api->Status < 500) {
      error(fmt::format("@{}: the directory service did not serve a keyset: {}", handle, why.text()));
    } else {
      service_.markDown(why.text());
      warning(fmt::format("@{}: the directory service is unavailable: {}", handle, why.text()));
    }
    return fallback(handle, pins, cached, memory);
  }
  if (outcome.verdict != verify::Verdict::verified) {
    for (const verify::Finding& line : outcome.findings) {
      if (!line.ok) error(fmt::format("@{}: {}", handle, line.text));
    }
    // A refusal is a failed line and the same words; say it once.
    if (outcome.error) {
      const std::string& why = outcome.error->text();
      const bool said = std::any_of(outcome.findings.begin(), outcome.findings.end(), [&](const verify::Finding& f) {
        return !f.ok && f.text.size() >= why.size() && f.text.compare(f.text.size() - why.size(), why.size(), why) == 0;
      });
      if (!said) error(fmt::format("@{}: {}", handle, why));
    }
    error(fmt::format("@{}: the served keyset failed verification: it is not used and the cache is left as it was",
                      handle));
    return fallback(handle, pins, cached, memory);
  }
  updateCache(handle, outcome, pins, cached, memory);
  return *outcome.keyset;
}

void Lookup::updateCache(const std::string& handle, const verify::Outcome& outcome,
                         const std::vector<sshkey::PublicKey>& pins, const std::optional<CachedKeyset>& cached,
                         HandleMemory& memory) {
  const keyset::Keyset& verified = *outcome.keyset;
  // The cache never gets ahead of the trust store: a keyset the store did not
  // take would otherwise become the floor that the store does not know.
  const trust::UserRecord* stored = memory.stored();
  const bool storeHasIt =
      stored != nullptr && stored->Sequence == verified.Sequence && stored->PayloadHash == outcome.payloadHash;
  if (!outcome.remembered && !storeHasIt) {
    if (!memory.storeError()) {
      warning(fmt::format("@{}: the cache was not updated, since the trust store was not", handle));
    }
    return;
  }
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
  const CachedKeyset entry{cache_.Server(), handle, outcome.envelope, {}};
  if (auto saved = cache_.Save(entry, verified.Sequence, deadline_.lockWait(kCacheLockWait)); !saved) {
    if (IsLockHeld(saved.error())) deadline_.lockHeld();
    warning(fmt::format("@{}: the cache was not updated: {}", handle, saved.error().text()));
  }
}

std::optional<keyset::Keyset> Lookup::fallback(const std::string& handle, const std::vector<sshkey::PublicKey>& pins,
                                               const std::optional<CachedKeyset>& cached, HandleMemory& memory) {
  if (!cached) {
    error(fmt::format("@{}: no cached keyset to fall back on; no key is granted", handle));
    return std::nullopt;
  }
  CacheCheck check = checkCached(*cached, handle, pins, memory);
  if (!check.keyset) {
    const trust::UserRecord* stored = memory.stored();
    if (check.reverified && check.standing == Standing::unchecked) {
      error(fmt::format("@{}: the cached keyset is not used while the trust store cannot be read; no key is granted",
                        handle));
    } else if (check.reverified && check.standing == Standing::behind && stored != nullptr) {
      // A cache write that failed leaves an older keyset behind than the one
      // the trust store remembers; what that one revoked must stay revoked.
      error(
          fmt::format("@{}: the cached keyset (sequence {}) is older than sequence {}, verified {}; no key is granted",
                      handle, check.sequence, stored->Sequence, minuteUTC(stored->Seen)));
    } else {
      error(fmt::format("@{}: the cached keyset cannot be used: {}; no key is granted", handle, check.why));
    }
    return std::nullopt;
  }
  warning(fmt::format("@{}: using the cached keyset verified {} (sequence {}, valid until {})", handle,
                      minuteUTC(cached->VerifiedAt), check.keyset->Sequence, minuteUTC(check.keyset->ValidUntil)));
  return std::move(*check.keyset);
}

// The cache's directories must be this account's own: a cache that it cannot
// write keeps no keyset for when the service is down, and one that someone
// else can write lets them choose the keys.
util::Status checkCacheDirectory(const std::string& label, const std::string& dir) {
  if (auto st = platform::checkOwnDirectory(dir); !st) {
    return util::failWrap("refusing to run: " + label + " " + dir, st.error());
  }
  return {};
}

// The checks before anything is read: sshd runs this program for every login,
// so a file that someone else can change would let them grant access.
util::Status checkFiles(const std::string& configPath, const Config& config, const std::string& serviceKeysPath) {
  if (auto st = platform::checkOnlyChangeableBy(config.PinnedPath, platform::TrustedWriters::administrators); !st) {
    return util::failWrap("refusing to run: pinned keys file " + config.PinnedPath, st.error());
  }
  if (platform::lookUp(serviceKeysPath) != platform::Existence::missing) {
    if (auto st = platform::checkOnlyChangeableBy(serviceKeysPath, platform::TrustedWriters::administrators); !st) {
      return util::failWrap("refusing to run: checkpoint keys file " + serviceKeysPath, st.error());
    }
  }
  if (platform::lookUp(config.CacheDir) == platform::Existence::missing) {
    // A cache that root made belongs to root, and the account sshd runs the
    // program as could then never write it: every login would fail.
    if (platform::ownDirectoriesWouldBeRoots()) {
      return util::fail(
          fmt::format("refusing to run as root: cache {} ({}) does not exist — create it for the account that sshd "
                      "runs this program as (AuthorizedKeysCommandUser), {}",
                      config.CacheDir, configPath, platform::ownDirectoryAccess()));
    }
    if (auto st = platform::makeOwnDirectory(config.CacheDir); !st) {
      return util::fail(
          fmt::format("cache {} ({}): {} — create it for the account that sshd runs this program as "
                      "(AuthorizedKeysCommandUser), {}",
                      config.CacheDir, configPath, st.error().text(), platform::ownDirectoryAccess()));
    }
  }
  VELLUM_TRY(checkCacheDirectory("cache", config.CacheDir));
  const Cache cache(config.CacheDir, config.Server);
  const std::pair<const char*, std::string> inside[] = {
      {"cache", platform::dirName(cache.KeysetPath("-"))},
      {"trust directory", cache.TrustDir()},
  };
  for (const auto& [label, dir] : inside) {
    if (platform::lookUp(dir) == platform::Existence::missing) continue;
    VELLUM_TRY(checkCacheDirectory(label, dir));
  }
  return {};
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  // The run's one deadline counts from here: sshd's wait has begun.
  const util::Duration started = platform::monotonicNow();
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
  if (auto st = platform::checkOnlyChangeableBy(configPath, platform::TrustedWriters::administrators); !st) {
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

  auto serviceKeys = trust::LoadServiceKeys(serviceKeysPath);
  if (!serviceKeys) {
    error(serviceKeys.error().text());
    return 1;
  }

  const auto account = config->Accounts.find(arguments->user);
  if (account == config->Accounts.end()) return 0;

  Deadline deadline(started, config->Timeout, platform::monotonicNow);
  Lookup lookup(*config, *pins, *serviceKeys, serviceKeysPath, deadline);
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
      if (keyset::HasControlCharacter(line)) {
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
