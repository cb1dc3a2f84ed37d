// Crash safety of every file the programs replace. For each writer and each
// step of platform::writeFileAtomic, a child process runs the real writer
// over an old file and is stopped at that step, as a crash would stop it.
// The file must then read, through the real reader, as the old contents
// before the rename and the new ones after it, never torn or empty; and the
// next run of the writer must work despite a stray temporary file. A writer
// that replaces its file any other way never reaches the step and fails.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "authkeys/cache.h"
#include "authkeys/safe_dir.h"  // tests/authkeys: a directory the cache accepts
#include "cli/config.h"
#include "cli/watch_state.h"
#include "keyset/keyset.h"
#include "keyset/test_support.h"
#include "platform/atomic_replace_hook.h"
#include "platform/env.h"
#include "platform/files.h"
#include "trust/trust.h"
#include "util/error.h"

namespace {

using namespace std::chrono_literals;
using platform::AtomicReplaceStep;

const std::string kServer = "https://keys.example.org";

// The exit status of a child stopped by the hook.
constexpr int kStopped = 77;

// One file the programs write, through its real writer and reader. A
// generation (1, 2) picks the contents: each writer case writes 1 as the old
// file and 2 as the new one.
struct Writer {
  const char* name;
  std::function<std::string(const std::string& dir)> path;
  std::function<util::Status(const std::string& dir, int generation)> write;
  // The reader's view of the file, as comparable text.
  std::function<util::Result<std::string>(const std::string& dir)> read;
};

// The configuration and the watch state live in the per-user configuration
// directory, which the environment names.
void useConfigDir(const std::string& dir) { ::setenv("XDG_CONFIG_HOME", (dir + "/cfg").c_str(), 1); }

std::string configFile(const std::string& dir) {
  useConfigDir(dir);
  return cli::configPath().value_or("<no configuration path>");
}

std::string watchFile(const std::string& dir) {
  return platform::joinPath(platform::dirName(configFile(dir)), "watch-alice.json");
}

std::string hashOf(int generation) { return std::string(64, static_cast<char>('a' + generation)); }

trust::Store trustStore(const std::string& dir) { return trust::Store(dir + "/trust", kServer, 2s); }

authkeys::Cache cache(const std::string& dir) { return authkeys::Cache(dir + "/cache", kServer); }

authkeys::CachedKeyset cacheEntry(int generation) {
  keyset::Keyset ks = keyset_test::validKeyset();
  ks.Sequence = static_cast<std::uint64_t>(generation);
  auto payload = keyset::Marshal(ks);
  EXPECT_TRUE(payload.has_value());
  return authkeys::CachedKeyset{
      kServer,
      "alice",
      keyset::Signed{payload.value_or(""), "-----BEGIN SSH SIGNATURE-----\nU1NIU0lH" + std::to_string(generation) +
                                               "\n-----END SSH SIGNATURE-----\n"},
      {}};
}

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"TrustStore", [](const std::string& dir) { return trustStore(dir).Path(); },
       [](const std::string& dir, int generation) {
         trust::Observation seen;
         seen.Handle = "alice";
         seen.Sequence = static_cast<std::uint64_t>(generation);
         seen.PayloadHash = hashOf(generation);
         seen.Identity = "SHA256:" + std::string(43, 'I');
         seen.CheckpointKey = "SHA256:" + std::string(43, 'C');
         seen.CheckpointSeq = static_cast<std::uint64_t>(100 * generation);
         seen.At = keyset_test::at(generation == 1 ? "2026-03-07T10:05:00Z" : "2026-03-08T11:06:00Z");
         return trustStore(dir).Record(seen);
       },
       [](const std::string& dir) -> util::Result<std::string> {
         auto record = trustStore(dir).Load();
         if (!record) return util::fail(record.error());
         return trust::Encode(*record);
       }},
      {"KeysetCache", [](const std::string& dir) { return cache(dir).KeysetPath("alice"); },
       [](const std::string& dir, int generation) -> util::Status {
         auto saved = cache(dir).Save(cacheEntry(generation), static_cast<std::uint64_t>(generation), 2s);
         if (!saved) return util::fail(saved.error());
         if (*saved != authkeys::Saved::replaced) return util::fail("the cache kept the entry it had");
         return {};
       },
       [](const std::string& dir) -> util::Result<std::string> {
         auto entry = cache(dir).Load("alice");
         if (!entry) return util::fail(entry.error());
         if (!entry->has_value()) return std::string("<no entry>");
         return authkeys::EncodeCache(**entry);
       }},
      {"Configuration", configFile,
       [](const std::string& dir, int generation) {
         useConfigDir(dir);
         cli::cliConfig cfg;
         cfg.Server = kServer;
         cfg.Token = "token-" + std::to_string(generation);
         cfg.Handle = "alice";
         if (generation == 2) {
           cfg.IdentityKeyPath = "/home/alice/.ssh/id_ed25519";
           cfg.IdentityPub = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOm2 alice";
         }
         return cli::saveConfig(cfg);
       },
       [](const std::string& dir) -> util::Result<std::string> {
         useConfigDir(dir);
         auto cfg = cli::loadConfig();
         if (!cfg) return util::fail(cfg.error());
         return cli::encodeConfig(*cfg);
       }},
      // As the watch command writes its state (cmd_verify.cpp).
      {"WatchState", watchFile,
       [](const std::string& dir, int generation) -> util::Status {
         const std::string path = watchFile(dir);
         if (auto st = platform::mkdirAll(platform::dirName(path), 0700); !st) return st;
         return platform::writeFileAtomic(
             path, cli::encodeWatchState({static_cast<std::uint64_t>(generation), hashOf(generation)}), 0600);
       },
       [](const std::string& dir) -> util::Result<std::string> {
         auto text = platform::readFile(watchFile(dir), platform::kMaxStateFileBytes);
         if (!text) return util::fail(text.error());
         // decodeWatchState takes anything; what it made of the file is the view.
         return cli::encodeWatchState(cli::decodeWatchState(*text));
       }},
  };
  return all;
}

const char* stepName(AtomicReplaceStep step) {
  switch (step) {
    case AtomicReplaceStep::written: return "Written";
    case AtomicReplaceStep::synced: return "Synced";
    case AtomicReplaceStep::renamed: return "Renamed";
  }
  return "?";
}

// The file's bytes and the reader's view of them.
struct Snapshot {
  std::string bytes;
  std::string view;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot(const Writer& w, const std::string& dir) {
  auto bytes = platform::readFile(w.path(dir));
  auto view = w.read(dir);
  return {bytes ? *bytes : "<unreadable: " + bytes.error().text() + ">",
          view ? *view : "<reader failed: " + view.error().text() + ">"};
}

void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << "file " << testing::PrintToString(s.bytes) << ", read as " << testing::PrintToString(s.view);
}

// Runs the writer of generation 2 in a child stopped at `step` on `target`;
// the child's exit status.
int writeAndStop(const Writer& w, const std::string& dir, AtomicReplaceStep step) {
  const std::string target = w.path(dir);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    platform_test::StepHook hook([&](AtomicReplaceStep at, const std::string& path) {
      if (at == step && path == target) ::_exit(kStopped);
    });
    const auto st = w.write(dir, 2);
    if (!st) std::fprintf(stderr, "writer failed: %s\n", st.error().text().c_str());
    ::_exit(st ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Names beside the target that begin with its own: what a stopped writer left.
std::vector<std::string> strays(const std::string& target) {
  const std::string name = target.substr(target.rfind('/') + 1);
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(platform::dirName(target))) {
    const std::string n = entry.path().filename().string();
    if (n != name && n != name + ".lock" && n.rfind(name, 0) == 0) found.push_back(n);
  }
  return found;
}

// One writer stopped at one step.
struct Case {
  std::size_t writer;  // in writers()
  AtomicReplaceStep step;
};

std::string caseName(const Case& c) { return std::string(writers().at(c.writer).name) + stepName(c.step); }

void PrintTo(const Case& c, std::ostream* os) { *os << caseName(c); }

std::vector<Case> everyWriterAndStep() {
  std::vector<Case> cases;
  for (std::size_t w = 0; w < writers().size(); ++w) {
    for (auto step : {AtomicReplaceStep::written, AtomicReplaceStep::synced, AtomicReplaceStep::renamed}) {
      cases.push_back({w, step});
    }
  }
  return cases;
}

class CrashAt : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The cache refuses files in a directory that others may change.
    if (const std::string why = dir_.unusable(); !why.empty()) GTEST_SKIP() << "the build tree is unsafe: " << why;
  }
  authkeys_test::SafeDir dir_;
};

TEST_P(CrashAt, LeavesTheOldFileOrTheNewOneWhole) {
  const Writer& w = writers().at(GetParam().writer);
  const AtomicReplaceStep step = GetParam().step;
  const std::string crashDir = dir_.file("crash");
  const std::string cleanDir = dir_.file("clean");

  const auto write = [&](const std::string& dir, int generation) {
    const auto st = w.write(dir, generation);
    ASSERT_TRUE(st) << st.error().text();
  };

  // The new file as a run without a crash leaves it.
  ASSERT_NO_FATAL_FAILURE(write(cleanDir, 1));
  ASSERT_NO_FATAL_FAILURE(write(cleanDir, 2));
  const Snapshot newFile = snapshot(w, cleanDir);

  ASSERT_NO_FATAL_FAILURE(write(crashDir, 1));
  const Snapshot oldFile = snapshot(w, crashDir);
  ASSERT_NE(oldFile.view, newFile.view);
  ASSERT_EQ(oldFile.view.find("<reader failed"), std::string::npos) << oldFile.view;

  const int status = writeAndStop(w, crashDir, step);
  ASSERT_EQ(status, kStopped) << "the writer did not stop at step " << stepName(step) << " of replacing "
                              << w.path(crashDir) << " (0: it finished without writeFileAtomic reaching it)";

  const Snapshot afterCrash = snapshot(w, crashDir);
  if (step == AtomicReplaceStep::renamed) {
    EXPECT_EQ(afterCrash, newFile);
  } else {
    EXPECT_EQ(afterCrash, oldFile);
    // The stray temporary file that the next run must live with.
    EXPECT_EQ(strays(w.path(crashDir)).size(), 1u);
  }

  ASSERT_NO_FATAL_FAILURE(write(crashDir, 2));
  EXPECT_EQ(snapshot(w, crashDir), newFile);
}

INSTANTIATE_TEST_SUITE_P(EveryWriterAndStep, CrashAt, testing::ValuesIn(everyWriterAndStep()),
                         [](const testing::TestParamInfo<Case>& c) { return caseName(c.param); });

}  // namespace
