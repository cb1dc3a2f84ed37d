// vellum-authorized-keys: the built program against the local directory
// service, run by hand and as a real sshd's AuthorizedKeysCommand on
// 127.0.0.1, logging in with a real ssh. Between the program and the service
// stands a small front that passes requests on, answers with a server error
// or holds them unanswered, and can be stopped like a service that is down.
// The program trusts only files that root alone can change, so the tests run
// as root, in a directory under /run, and skip otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "authkeys/cache.h"
#include "e2e/crafted_keyset.h"
#include "e2e/harness.h"
#include "e2e/sshd.h"
#include "platform/file_status.h"
#include "translog/translog.h"
#include "trust/trust.h"
#include "util/text.h"
#include "util/time.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e2e;
using namespace e2e::crafted;

const std::string kProgram = std::string(VELLUM_BINARY_DIR) + "/vellum-authorized-keys";
const std::string kPrefix = "vellum-authorized-keys: ";

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// "TYPE BASE64 handle/label": the line the program prints for a key.
std::string keyLine(const KeyPair& kp, const std::string& comment) {
  const auto f = util::fields(kp.publicLine);
  return std::string(f[0]) + " " + std::string(f[1]) + " " + comment;
}

// A directory that nobody but root can change, all the way up, as sshd
// demands of the AuthorizedKeysCommand and the program of its files.
class RootOwnedDir {
 public:
  RootOwnedDir() {
    std::string pattern = "/run/vellum-akc-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp under /run failed");
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
  }
  ~RootOwnedDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  RootOwnedDir(const RootOwnedDir&) = delete;
  RootOwnedDir& operator=(const RootOwnedDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Between the program and the local service.
class Front {
 public:
  // slow: each request is passed on after `delay`.
  enum class Mode { pass, serverError, hold, slow };

  explicit Front(int upstream) : upstream_(upstream) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the front found no free port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Front() { stop(); }
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set(Mode mode, std::chrono::milliseconds delay = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = mode;
    delay_ = delay;
  }
  // Closes the port: the service cannot be reached at all.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    released_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu_);
    if (mode_ == Mode::hold) released_.wait_for(lock, 120s, [this] { return closing_; });
    if (mode_ == Mode::slow) released_.wait_for(lock, delay_, [this] { return closing_; });
    if ((mode_ != Mode::pass && mode_ != Mode::slow) || closing_) {
      res.status = 503;
      res.set_content("{\"error\":\"down for maintenance\"}", "application/json");
      return;
    }
    lock.unlock();
    httplib::Client upstream("127.0.0.1", upstream_);
    auto r = upstream.Get(req.target);
    if (!r) {
      res.status = 502;
      return;
    }
    res.status = r->status;
    res.set_content(r->body, "application/json");
  }

  int upstream_;
  int port_ = 0;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable released_;
  Mode mode_ = Mode::pass;
  std::chrono::milliseconds delay_{};
  bool closing_ = false;
};

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

uid_t ownerOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

// A cache file's modification time is when its keyset was last verified.
util::Time modificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path);
  return util::Time::fromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec));
}
void setModificationTime(const std::string& path, const util::Time& t) {
  const timespec times[2] = {{t.unixSeconds(), 0}, {t.unixSeconds(), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path);
}

std::string hashPrefix(const keyset::Signed& s) { return translog::HashPayload(s.Payload).substr(0, 16); }

class AuthorizedKeys : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program trusts only files that root alone can change";
    root.emplace();
    if (auto safe = platform::checkOnlyWritableBy(root->path(), 0); !safe) {
      GTEST_SKIP() << "no directory that only root can change: " << safe.error().text();
    }
    front.emplace(srv.port());
    fs::create_directories(root->file("etc"));
    ::chmod(root->file("etc").c_str(), 0755);
    // Made by hand, as for the account sshd runs the program as: run as
    // root, the program never makes its cache itself.
    fs::create_directories(cacheDir());
    ::chmod(cacheDir().c_str(), 0700);
    id = std::make_unique<KeyPair>(makeKey(keys, "id"));
    laptop = std::make_unique<KeyPair>(makeKey(keys, "laptop"));
    phone = std::make_unique<KeyPair>(makeKey(keys, "phone"));
    mallory = std::make_unique<KeyPair>(makeKey(keys, "mallory"));
    pin("alice " + id->publicLine + "\nbob " + id->publicLine + "\n");
    configure("user deploy alice\n");
  }

  std::string configPath() const { return root->file("etc/authorized-keys.conf"); }
  std::string cacheDir() const { return root->file("cache"); }

  void pin(const std::string& text) const { writeFile(root->file("etc/pinned"), text, 0644); }

  // The required lines for the front and the root-owned files, then `rest`.
  void configure(const std::string& rest) const { configureServer(front->url(), rest); }
  // The same with the server spelled as given.
  void configureServer(const std::string& server, const std::string& rest) const {
    writeFile(configPath(),
              fmt::format("server {}\npinned {}\ncache {}\n{}", server, root->file("etc/pinned"), cacheDir(), rest),
              0644);
  }

  // The files the program keeps for the front's service, by the cache's and
  // the trust store's own naming.
  std::string cacheFile(const std::string& handle) const {
    return authkeys::Cache(cacheDir(), front->url()).KeysetPath(handle);
  }
  std::string storeFile() const { return trust::Store(cacheDir() + "/trust", front->url()).Path(); }
  // What the store's own reading says of its file.
  std::string storeError() const {
    auto loaded = trust::Store(cacheDir() + "/trust", front->url()).Load();
    return loaded ? "(the store reads)" : loaded.error().text();
  }
  // A cache entry for `handle` holding `envelope`, as verified at the file's
  // modification time.
  void writeCacheEntry(const std::string& handle, const keyset::Signed& envelope) const {
    writeFile(cacheFile(handle), authkeys::EncodeCache({front->url(), handle, envelope, {}}), 0600);
  }

  RunResult lookup(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"--config", configPath()};
    all.insert(all.end(), args.begin(), args.end());
    return run(kProgram, all);
  }
  RunResult lookup(const std::string& user) const { return lookup(std::vector<std::string>{user}); }

  // The one cache file of a handle (their names are hashes).
  std::vector<std::string> cacheFiles() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(cacheDir() + "/keysets", ec)) {
      if (f.path().extension() == ".json") files.push_back(f.path().string());
    }
    return files;
  }

  keyset::Keyset aliceWith(std::uint64_t sequence, std::vector<keyset::Key> entries) const {
    keyset::Keyset ks = draft("alice", sequence, *id);
    ks.Keys = std::move(entries);
    return ks;
  }

  DevServer srv{std::vector<std::string>{"--test-hooks"}};
  TempDir keys{"vellum-akc-keys"};
  std::optional<RootOwnedDir> root;
  std::optional<Front> front;
  std::unique_ptr<KeyPair> id, laptop, phone, mallory;
};

TEST_F(AuthorizedKeys, BadCommandLinesAndConfigurationsPrintNoKey) {
  publish(srv, aliceWith(1, {sshEntry(*laptop, "laptop")}), *id);
  const std::string usage = "usage: vellum-authorized-keys [--config FILE] USER";
  const struct {
    const char* name;
    std::string config;  // written before the run; empty: the standard one
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no user", "", {}, kPrefix + "error: " + usage + "\n"},
      {"two users", "", {"deploy", "ops"}, kPrefix + "error: " + usage + "\n"},
      {"unknown flag", "", {"--verbose", "deploy"}, kPrefix + "error: unknown flag \"--verbose\"\n" + usage + "\n"},
      {"--config without a file",
       "",
       {"deploy", "--config"},
       kPrefix + "error: flag needs an argument: --config\n" + usage + "\n"},
      {"unknown keyword",
       "sever https://x.example\n",
       {"deploy"},
       kPrefix + "error: " + configPath() + " line 5: unknown keyword \"sever\"\n"},
      {"two values",
       "max-age 5 minutes\n",
       {"deploy"},
       kPrefix + "error: " + configPath() + " line 5: max-age: takes one value\n"},
      {"bad duration",
       "timeout 5x\n",
       {"deploy"},
       kPrefix + "error: " + configPath() + " line 5: timeout: time: unknown unit \"x\" in duration \"5x\"\n"},
      {"missing value",
       "timeout\n",
       {"deploy"},
       kPrefix + "error: " + configPath() + " line 5: timeout: missing value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure("user deploy alice\n" + c.config);
    const auto r = lookup(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  // No file at all, and a required line missing.
  auto r = run(kProgram, {"--config", root->file("etc/missing.conf"), "deploy"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kPrefix + "error: refusing to run: configuration " + root->file("etc/missing.conf") + ": stat " +
                       root->file("etc/missing.conf") + ": no such file or directory\n");
  writeFile(configPath(), "server " + front->url() + "\nuser deploy alice\n", 0644);
  r = lookup("deploy");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kPrefix + "error: " + configPath() +
                       ": no pinned line (login access is never granted on trust on first use)\n");
  EXPECT_TRUE(cacheFiles().empty());
}

// As sshd's strict modes: a file that someone besides root could change
// would let them decide who logs in.
TEST_F(AuthorizedKeys, RefusesToRunOnFilesOthersCanChange) {
  publish(srv, aliceWith(1, {sshEntry(*laptop, "laptop")}), *id);
  const std::string etc = root->file("etc");
  const std::string pinned = root->file("etc/pinned");
  const struct {
    const char* name;
    std::function<void()> spoil, mend;
    std::string err;
  } cases[] = {
      {"configuration writable by its group", [&] { ::chmod(configPath().c_str(), 0664); },
       [&] { ::chmod(configPath().c_str(), 0644); },
       "refusing to run: configuration " + configPath() + ": " + configPath() +
           " is writable by group or others (mode 0664)"},
      {"configuration's directory writable by others", [&] { ::chmod(etc.c_str(), 0757); },
       [&] { ::chmod(etc.c_str(), 0755); },
       "refusing to run: configuration " + configPath() + ": " + etc + " is writable by group or others (mode 0757)"},
      {"configuration owned by another account", [&] { (void)::chown(configPath().c_str(), 4242, 0); },
       [&] { (void)::chown(configPath().c_str(), 0, 0); },
       "refusing to run: configuration " + configPath() + ": " + configPath() + " is owned by uid 4242, not by root"},
      {"pinned file writable by others", [&] { ::chmod(pinned.c_str(), 0666); }, [&] { ::chmod(pinned.c_str(), 0644); },
       "refusing to run: pinned keys file " + pinned + ": " + pinned + " is writable by group or others (mode 0666)"},
      {"pinned file owned by another account", [&] { (void)::chown(pinned.c_str(), 4242, 4242); },
       [&] { (void)::chown(pinned.c_str(), 0, 0); },
       "refusing to run: pinned keys file " + pinned + ": " + pinned + " is owned by uid 4242, not by root"},
      {"pinned file through a link in a directory others can change",
       [&] {
         fs::create_directories(root->file("open"));
         ::chmod(root->file("open").c_str(), 0777);
         fs::create_symlink(pinned, root->file("open/pinned"));
         writeFile(configPath(),
                   fmt::format("server {}\npinned {}\ncache {}\nuser deploy alice\n", front->url(),
                               root->file("open/pinned"), cacheDir()),
                   0644);
       },
       [&] {
         fs::remove_all(root->file("open"));
         configure("user deploy alice\n");
       },
       "refusing to run: pinned keys file " + root->file("open/pinned") + ": " + root->file("open") +
           " is writable by group or others (mode 0777)"},
      {"checkpoint keys beside the configuration writable by others",
       [&] { writeFile(root->file("etc/service-keys"), "", 0646); },
       [&] { fs::remove(root->file("etc/service-keys")); },
       "refusing to run: checkpoint keys file " + root->file("etc/service-keys") + ": " +
           root->file("etc/service-keys") + " is writable by group or others (mode 0646)"},
      {"cache of another account",
       [&] {
         fs::create_directories(cacheDir());
         (void)::chown(cacheDir().c_str(), 4242, 4242);
       },
       [&] { (void)::chown(cacheDir().c_str(), 0, 0); },
       "refusing to run: cache " + cacheDir() + ": " + cacheDir() + " is owned by uid 4242, not by root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const auto r = lookup("deploy");
    c.mend();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kPrefix + "error: " + c.err + "\n");
  }
  // Mended, it runs.
  const auto r = lookup("deploy");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, keyLine(*laptop, "alice/laptop") + "\n");
}

TEST_F(AuthorizedKeys, PrintsTheVerifiedKeysOfEveryHandleWithTheAccountsOptions) {
  KeyPair desk = makeKey(keys, "desk");
  publish(srv,
          aliceWith(1, {sshEntry(*laptop, "laptop"), sshEntry(*phone, "phone", at("2099-05-06T10:00:00+02:00")),
                        sshEntry(*mallory, "old", at("2020-01-01T00:00:00Z"))}),
          *id);
  keyset::Keyset bob = draft("bob", 1, *id);
  bob.Keys = {sshEntry(desk, "desk")};
  publish(srv, bob, *id);
  configure(
      "user deploy alice bob\nuser ops bob\nfrom deploy 10.0.0.0/8,192.168.1.*\n"
      "options deploy restrict,command=\"/usr/bin/deploy --from ssh\"\n");

  auto r = lookup("deploy");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string options = "from=\"10.0.0.0/8,192.168.1.*\",restrict,command=\"/usr/bin/deploy --from ssh\"";
  EXPECT_EQ(r.out, options + " " + keyLine(*laptop, "alice/laptop") + "\n" + options +
                       ",expiry-time=\"20990506080000\" " + keyLine(*phone, "alice/phone") + "\n" + options + " " +
                       keyLine(desk, "bob/desk") + "\n");
  EXPECT_EQ(r.err, "");

  r = lookup("ops");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, keyLine(desk, "bob/desk") + "\n");
  EXPECT_EQ(r.err, "");

  // An account without a mapping gets nothing, and that is no error.
  r = lookup("root");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // The cache: one file per handle, named by a hash, for this user alone.
  const auto files = cacheFiles();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    EXPECT_EQ(modeOf(f), 0600u) << f;
    EXPECT_FALSE(contains(fs::path(f).filename().string(), "alice")) << f;
  }
  EXPECT_EQ(modeOf(cacheDir()), 0700u);
  EXPECT_EQ(modeOf(cacheDir() + "/keysets"), 0700u);
  EXPECT_EQ(modeOf(cacheDir() + "/trust"), 0700u);
}

// While the cache is younger than max-age the service is not asked at all:
// with it gone, the run says nothing.
TEST_F(AuthorizedKeys, AFreshCacheAsksNothing) {
  publish(srv, aliceWith(1, {sshEntry(*laptop, "laptop")}), *id);
  configure("max-age 1h\nuser deploy alice\n");
  auto r = lookup("deploy");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string granted = keyLine(*laptop, "alice/laptop") + "\n";
  EXPECT_EQ(r.out, granted);

  front->stop();
  r = lookup("deploy");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, granted);
  EXPECT_EQ(r.err, "");
}

TEST_F(AuthorizedKeys, FallsBackToTheCacheWhenTheServiceIsUnavailable) {
  keyset::Keyset ks = aliceWith(1, {sshEntry(*laptop, "laptop")});
  publish(srv, ks, *id);
  configure("max-age 0s\ntimeout 2s\nuser deploy alice\nuser ops alice bob\nuser nobody-cached bob\n");
  auto r = lookup("deploy");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string granted = keyLine(*laptop, "alice/laptop") + "\n";
  ASSERT_EQ(r.out, granted);
  const std::string using_ = kPrefix + "warning: @alice: using the cached keyset verified ";
  const std::string window = " (sequence 1, valid until " + minuteUTC(ks.ValidUntil) + ")\n";

  const struct {
    const char* name;
    Front::Mode mode;
    std::string why;
  } cases[] = {
      {"a server error", Front::Mode::serverError, "server: down for maintenance (HTTP 503)"},
      // Held far longer than the run may take: only the limit ends it.
      {"no answer within the timeout", Front::Mode::hold, "Operation timed out after "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    front->set(c.mode);
    RunOptions o;
    o.timeout = 60s;
    r = run(kProgram, {"--config", configPath(), "deploy"}, o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, granted);
    EXPECT_TRUE(contains(r.err, kPrefix + "warning: @alice: the directory service is unavailable: ")) << r.err;
    EXPECT_TRUE(contains(r.err, c.why)) << r.err;
    EXPECT_TRUE(contains(r.err, using_)) << r.err;
    EXPECT_TRUE(contains(r.err, window)) << r.err;
  }
  front->set(Front::Mode::pass);

  front->stop();
  // A handle without a cache grants nothing; the others still count. Once
  // the service failed it is not asked again in the same run.
  r = lookup("ops");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, granted);
  EXPECT_TRUE(contains(r.err, "Couldn't connect to server")) << r.err;
  EXPECT_TRUE(contains(r.err, kPrefix + "warning: @bob: the directory service is unavailable: ")) << r.err;
  EXPECT_TRUE(contains(r.err, kPrefix + "error: @bob: no cached keyset to fall back on; no key is granted\n")) << r.err;
  // When nothing at all is granted, the exit status says so too (sshd logs it).
  r = lookup("nobody-cached");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, kPrefix + "error: @bob: no cached keyset to fall back on; no key is granted\n")) << r.err;
}

// The cache's modification time is when its keyset was last verified; one in
// the future (a clock set back, a file restored by hand) proves nothing.
TEST_F(AuthorizedKeys, ACacheDatedInTheFutureIsNotFresh) {
  configure("max-age 1h\nuser deploy alice\n");
  publish(srv, aliceWith(1, {sshEntry(*laptop, "laptop")}), *id);
  auto r = lookup("deploy");
  ASSERT_EQ(r.out, keyLine(*laptop, "alice/laptop") + "\n") << r.err;
  publish(srv, aliceWith(2, {sshEntry(*phone, "phone")}), *id);
  setModificationTime(cacheFile("alice"), util::now().add(std::chrono::hours(1)));

  r = lookup("deploy");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, keyLine(*phone, "alice/phone") + "\n");
  EXPECT_EQ(r.err, "");
}

// alice and bob are pinned to one identity key, so bob's keyset carries a
// signature that alice's pin accepts: only the handle inside the signed
// payload tells them apart, fresh or as the fallback. Its sequence is ahead
// of alice's, so that nothing but the handle stands in its way.
TEST_F(AuthorizedKeys, ACachedKeysetSignedForAnotherHandleIsNeverServed) {
  publish(srv, aliceWith(1, {sshEntry(*laptop, "laptop")}), *id);
  keyset::Keyset bob = draft("bob", 5, *id);
  bob.Keys = {sshEntry(*mallory, "desk")};
  const keyset::Signed bobs = sign(bob, *id);
  configure("max-age 1h\ntimeout 2s\nuser deploy alice\n");
  ASSERT_EQ(lookup("deploy").status, 0);

  const std::string failsItsChecks = kPrefix +
                                     "warning: @alice: the cached keyset fails its checks: keyset is signed for "
                                     "handle \"bob\", not for \"alice\"\n";
  const struct {
    const char* name;
    Front::Mode mode;
    int status;
    std::string out, err;
  } cases[] = {
      {"fresh, and the service serves alice's", Front::Mode::pass, 0, keyLine(*laptop, "alice/laptop") + "\n",
       failsItsChecks},
      {"the service down", Front::Mode::serverError, 1, "",
       failsItsChecks + kPrefix +
           "warning: @alice: the directory service is unavailable: server: down for maintenance (HTTP 503)\n" +
           kPrefix +
           "error: @alice: the cached keyset cannot be used: keyset is signed for handle \"bob\", not for \"alice\"; "
           "no key is granted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeCacheEntry("alice", bobs);
    front->set(c.mode);
    const auto r = lookup("deploy");
    front->set(Front::Mode::pass);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A cached keyset is held to what the trust store verified since: a cache
// write that failed, or a file restored by hand, leaves an older keyset, or
// another one under the store's sequence, that grants nothing, fresh or as
// the fallback, however the configuration spells the service.
TEST_F(AuthorizedKeys, ACachedKeysetBehindTheTrustStoreGrantsNothing) {
  KeyPair old = makeKey(keys, "old");
  const keyset::Signed first = sign(aliceWith(1, {sshEntry(old, "old")}), *id);
  keyset::Keyset next = aliceWith(2, {sshEntry(*laptop, "laptop")});
  next.Revoked = {revocation(old.fingerprint, "old", "2026-01-06T08:00:00Z", "retired")};
  const keyset::Signed second = sign(next, *id);
  const keyset::Signed otherSecond = sign(aliceWith(2, {sshEntry(old, "old"), sshEntry(*laptop, "laptop")}), *id);
  const std::string laptopLine = keyLine(*laptop, "alice/laptop") + "\n";
  const std::string unavailable =
      kPrefix + "warning: @alice: the directory service is unavailable: server: down for maintenance (HTTP 503)\n";

  for (const std::string& server : {front->url(), front->url() + "/"}) {
    SCOPED_TRACE("server " + server);
    fs::remove_all(cacheDir());
    fs::create_directories(cacheDir());
    ::chmod(cacheDir().c_str(), 0700);
    configureServer(server, "max-age 0s\ntimeout 2s\nuser deploy alice\n");
    store(srv, "alice", first);
    ASSERT_EQ(lookup("deploy").out, keyLine(old, "alice/old") + "\n");
    store(srv, "alice", second);
    ASSERT_EQ(lookup("deploy").out, laptopLine);

    // One name for the service: one store, and the cache's entry names it so.
    std::vector<std::string> stores;
    for (const auto& f : fs::directory_iterator(cacheDir() + "/trust")) {
      if (f.path().extension() == ".json") stores.push_back(f.path().string());
    }
    EXPECT_EQ(stores, std::vector<std::string>{storeFile()});
    EXPECT_TRUE(contains(readFile(cacheFile("alice")), "\"server\": \"" + front->url() + "\",\n"));
    auto remembered = trust::Store(cacheDir() + "/trust", front->url()).Load();
    ASSERT_TRUE(remembered.has_value() && remembered->Users.contains("alice"));
    const std::string verified = minuteUTC(remembered->Users["alice"].Seen);
    const std::string conflict = "sequence 2 was verified " + verified + " with payload hash " + hashPrefix(second) +
                                 "…, the cached keyset has " + hashPrefix(otherSecond) + "…";

    const struct {
      const char* name;
      const keyset::Signed* cached;
      std::string maxAge;
      Front::Mode mode;
      int status;
      std::string out, err;
    } cases[] = {
        {"an older keyset, fresh", &first, "1h", Front::Mode::pass, 0, laptopLine,
         kPrefix +
             "warning: @alice: the cached keyset fails its checks: sequence 1 is older than sequence 2, verified " +
             verified + "\n"},
        {"an older keyset as the fallback", &first, "0s", Front::Mode::serverError, 1, "",
         unavailable + kPrefix + "error: @alice: the cached keyset (sequence 1) is older than sequence 2, verified " +
             verified + "; no key is granted\n"},
        {"another keyset under the store's sequence, fresh", &otherSecond, "1h", Front::Mode::pass, 0, laptopLine,
         kPrefix + "warning: @alice: the cached keyset fails its checks: " + conflict + "\n"},
        {"another keyset under the store's sequence as the fallback", &otherSecond, "0s", Front::Mode::serverError, 1,
         "",
         unavailable + kPrefix + "error: @alice: the cached keyset cannot be used: " + conflict +
             "; no key is granted\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      writeCacheEntry("alice", *c.cached);
      configureServer(server, "max-age " + c.maxAge + "\ntimeout 2s\nuser deploy alice\n");
      front->set(c.mode);
      const auto r = lookup("deploy");
      front->set(Front::Mode::pass);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// The cache is a floor of its own: with the trust store moved away (as its
// own error message advises for a damaged one), a served keyset older than
// the cached one, or another one under its sequence, is refused, and the
// cached keyset is used and kept.
TEST_F(AuthorizedKeys, AServedKeysetBelowTheCacheIsRefused) {
  const keyset::Signed first = sign(aliceWith(1, {sshEntry(*mallory, "old")}), *id);
  keyset::Keyset next = aliceWith(2, {sshEntry(*laptop, "laptop")});
  next.Revoked = {revocation(mallory->fingerprint, "old", "2026-01-06T08:00:00Z", "retired")};
  const keyset::Signed second = sign(next, *id);
  const keyset::Signed sameSequence = sign(aliceWith(2, {sshEntry(*laptop, "laptop"), sshEntry(*mallory, "m")}), *id);
  configure("max-age 0s\ntimeout 2s\nuser deploy alice\n");
  store(srv, "alice", first);
  ASSERT_EQ(lookup("deploy").status, 0);
  store(srv, "alice", second);
  ASSERT_EQ(lookup("deploy").out, keyLine(*laptop, "alice/laptop") + "\n");
  const std::string cached = readFile(cacheFile("alice"));
  const std::string verified = minuteUTC(modificationTime(cacheFile("alice")));
  ASSERT_TRUE(fs::remove(storeFile()));

  const struct {
    const char* name;
    const keyset::Signed* served;
    std::string why;
  } cases[] = {
      {"an older keyset replayed", &first,
       "keyset ROLLBACK: sequence 1 is older than sequence 2, verified " + verified},
      {"another keyset under the cached sequence", &sameSequence,
       "keyset EQUIVOCATION: sequence 2 was verified " + verified + " with payload hash " + hashPrefix(second) +
           "…, now served with " + hashPrefix(sameSequence) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(srv, "alice", *c.served);
    const auto r = lookup("deploy");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, keyLine(*laptop, "alice/laptop") + "\n");
    EXPECT_EQ(r.err, kPrefix + "error: @alice: " + c.why + "\n" + kPrefix +
                         "error: @alice: the served keyset failed verification: it is not used and the cache is left "
                         "as it was\n" +
                         kPrefix + "warning: @alice: using the cached keyset verified " + verified +
                         " (sequence 2, valid until " + minuteUTC(next.ValidUntil) + ")\n");
    EXPECT_EQ(readFile(cacheFile("alice")), cached);
  }
}

// A trust store that cannot be read grants nothing from the cache: neither
// fresh nor as the fallback, since the cache could be behind it. A served
// keyset that passes every check is still used, so that a revocation takes
// effect; but then nothing is remembered and the cache is left as it was.
TEST_F(AuthorizedKeys, ATrustStoreThatCannotBeReadFailsClosed) {
  configure("max-age 1h\ntimeout 2s\nuser deploy alice\n");
  publish(srv, aliceWith(1, {sshEntry(*laptop, "laptop"), sshEntry(*phone, "phone")}), *id);
  ASSERT_EQ(lookup("deploy").status, 0);
  keyset::Keyset next = aliceWith(2, {sshEntry(*phone, "phone")});
  next.Revoked = {revocation(laptop->fingerprint, "laptop", "2026-01-06T08:00:00Z", "lost")};
  publish(srv, next, *id);
  const std::string cached = readFile(cacheFile("alice"));
  const std::string stored = readFile(storeFile());

  const struct {
    const char* name;
    std::function<void()> spoil;
  } spoilers[] = {
      {"damaged", [&] { writeFile(storeFile(), "{\"server\": 7}\n", 0600); }},
      {"not a regular file",
       [&] {
         fs::remove(storeFile());
         fs::create_directory(storeFile());
       }},
  };
  const struct {
    const char* name;
    Front::Mode mode;
    int status;
    std::string out, err;  // after the store's own error
  } services[] = {
      {"a served keyset that revokes a key", Front::Mode::pass, 0, keyLine(*phone, "alice/phone") + "\n",
       kPrefix +
           "warning: @alice: the trust store was not updated: it cannot be read, and the cache is left as it was\n"},
      {"the service down", Front::Mode::serverError, 1, "",
       kPrefix + "warning: @alice: the directory service is unavailable: server: down for maintenance (HTTP 503)\n" +
           kPrefix +
           "error: @alice: the cached keyset is not used while the trust store cannot be read; no key is granted\n"},
  };
  for (const auto& spoiler : spoilers) {
    for (const auto& c : services) {
      SCOPED_TRACE(std::string(spoiler.name) + ", " + c.name);
      spoiler.spoil();
      const std::string why = storeError();
      EXPECT_TRUE(contains(why, storeFile())) << why;
      front->set(c.mode);
      const auto r = lookup("deploy");
      front->set(Front::Mode::pass);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, kPrefix + "error: @alice: " + why + "\n" + c.err);
      EXPECT_EQ(readFile(cacheFile("alice")), cached);
      fs::remove_all(storeFile());
      writeFile(storeFile(), stored, 0600);
    }
  }
}

// sshd waits for the program at every login, so its timeout bounds the whole
// run: the requests to the service and the waits for a lock that another
// process holds, for all the handles together. A bound, not a speed test: a
// limit restarted per handle or a lock waited for per handle takes several
// times as long.
TEST_F(AuthorizedKeys, EveryWaitFitsInTheRunsTimeLimit) {
  const std::vector<std::string> handles = {"alice", "bob", "carol", "dave", "erin", "frank"};
  std::string pins;
  for (const auto& h : handles) {
    pins += h + " " + id->publicLine + "\n";
    keyset::Keyset ks = draft(h, 1, *id);
    ks.Keys = {sshEntry(*laptop, "laptop")};
    publish(srv, ks, *id);
  }
  pin(pins);
  configure("max-age 0s\ntimeout 2s\nuser three alice bob carol\nuser six alice bob carol dave erin frank\n");
  const auto granted = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += keyLine(*laptop, handles[i] + "/laptop") + "\n";
    return out;
  };
  ASSERT_EQ(lookup("six").out, granted(6));

  int held = -1;
  const struct {
    const char* name;
    std::string account;
    std::size_t handles;
    std::function<void()> before, after;
    std::string eachSays;  // in each handle's error line
  } cases[] = {
      // Held throughout: the store cannot be read, the served keysets are
      // still used.
      {"another process holds the trust store's lock", "three", 3,
       [&] {
         held = ::open((storeFile() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(held, 0);
         ASSERT_EQ(::flock(held, LOCK_EX), 0);
       },
       [&] { ::close(held); }, "lock " + storeFile() + ".lock: held by another process for "},
      // Each handle's requests fit in the limit alone, not all of them: the
      // cache serves the rest.
      {"a slow service", "six", 6, [&] { front->set(Front::Mode::slow, 450ms); },
       [&] { front->set(Front::Mode::pass); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const auto started = std::chrono::steady_clock::now();
    const auto r = lookup(c.account);
    const auto took = std::chrono::steady_clock::now() - started;
    c.after();
    EXPECT_LT(took, 6s) << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, granted(c.handles)) << r.err;
    for (std::size_t i = 0; i < c.handles && !c.eachSays.empty(); ++i) {
      EXPECT_TRUE(contains(r.err, kPrefix + "error: @" + handles[i] + ": " + c.eachSays)) << r.err;
    }
  }
}

// Run as root, the program never makes the cache: a root-owned cache would
// lock out the account that sshd runs it as at every login.
TEST_F(AuthorizedKeys, AsRootItNeverMakesTheCache) {
  publish(srv, aliceWith(1, {sshEntry(*laptop, "laptop")}), *id);
  fs::remove_all(cacheDir());
  const auto r = lookup("deploy");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kPrefix + "error: refusing to run as root: cache " + cacheDir() + " (" + configPath() +
                       ") does not exist — create it for the account that sshd runs this program as "
                       "(AuthorizedKeysCommandUser), mode 0700\n");
  EXPECT_FALSE(fs::exists(cacheDir()));
}

// A real sshd on a free port of 127.0.0.1 that asks the program, copied into
// a root-owned directory, for the keys of a throwaway account; the program
// runs as an account of its own, which owns the cache.
class SshdLogin : public AuthorizedKeys {
 protected:
  void SetUp() override {
    AuthorizedKeys::SetUp();
    if (IsSkipped()) return;
    if (const std::string why = sshdUnavailable(); !why.empty()) GTEST_SKIP() << why;

    ::chmod(work.path().c_str(), 0711);  // the login account must reach its home inside
    const std::string home = work.file("home");
    fs::create_directories(home);
    loginUser.emplace("vtest", home, "/bin/sh");
    ASSERT_EQ(::chown(home.c_str(), loginUser->uid(), loginUser->gid()), 0);
    ::chmod(home.c_str(), 0700);
    commandUser.emplace("vkeys", "/nonexistent", "/usr/sbin/nologin");
    fs::create_directories(cacheDir());
    ASSERT_EQ(::chown(cacheDir().c_str(), commandUser->uid(), commandUser->gid()), 0);
    ::chmod(cacheDir().c_str(), 0700);
    configure("user " + loginUser->name() + " alice\n");

    fs::create_directories(root->file("bin"));
    ::chmod(root->file("bin").c_str(), 0755);
    fs::copy_file(kProgram, program());
    ::chmod(program().c_str(), 0755);

    sshd.emplace(
        fmt::format("AuthorizedKeysFile none\n"
                    "AuthorizedKeysCommand {} --config {} %u\n"
                    "AuthorizedKeysCommandUser {}\n"
                    "AllowUsers {}\n"
                    "LogLevel VERBOSE\n",
                    program(), configPath(), commandUser->name(), loginUser->name()));
  }

  void TearDown() override { sshd.reset(); }

  std::string program() const { return root->file("bin/vellum-authorized-keys"); }
  std::string sshLog() const { return sshd->log(); }

  // Logs in with this key alone; true when the remote command ran.
  bool logsIn(const KeyPair& kp) const {
    std::vector<std::string> args = sshd->clientOptions(kp.privatePath);
    args.insert(args.end(), {loginUser->name() + "@127.0.0.1", "echo logged-in"});
    const auto r = run("/usr/bin/ssh", args);
    return r.status == 0 && r.out == "logged-in\n";
  }

  // The program by hand, as the account sshd runs it as.
  RunResult lookupAsCommandUser() const {
    return run("setpriv",
               {"--reuid=" + std::to_string(commandUser->uid()), "--regid=" + std::to_string(commandUser->gid()),
                "--clear-groups", program(), "--config", configPath(), loginUser->name()});
  }

  TempDir work{"vellum-akc-sshd"};
  std::optional<LocalAccount> loginUser, commandUser;
  std::optional<Sshd> sshd;
};

TEST_F(SshdLogin, APublishedKeyLogsInAndARevokedOneStopsAfterMaxAge) {
  configure("max-age 2s\nuser " + loginUser->name() + " alice\n");
  publish(srv, aliceWith(1, {sshEntry(*laptop, "laptop")}), *id);
  EXPECT_TRUE(logsIn(*laptop)) << sshLog();
  EXPECT_FALSE(logsIn(*phone));
  const auto lastFetch = std::chrono::steady_clock::now();

  // The cache is the command account's, for it alone.
  const auto files = cacheFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ownerOf(files[0]), commandUser->uid());
  EXPECT_EQ(modeOf(files[0]), 0600u);
  EXPECT_EQ(ownerOf(cacheDir() + "/keysets"), commandUser->uid());
  EXPECT_EQ(modeOf(cacheDir() + "/keysets"), 0700u);
  EXPECT_EQ(modeOf(cacheDir() + "/trust"), 0700u);

  keyset::Keyset next = aliceWith(2, {sshEntry(*phone, "phone")});
  next.Revoked = {revocation(laptop->fingerprint, "laptop", "2026-01-06T08:00:00Z", "lost")};
  publish(srv, next, *id);
  std::this_thread::sleep_until(lastFetch + 2500ms);
  EXPECT_FALSE(logsIn(*laptop));
  EXPECT_TRUE(logsIn(*phone)) << sshLog();
}

TEST_F(SshdLogin, ACachedKeyLogsInWhileTheServiceIsDownUntilValidUntil) {
  configure("max-age 0s\nuser " + loginUser->name() + " alice\n");
  keyset::Keyset ks = aliceWith(1, {sshEntry(*laptop, "laptop")});
  ks.ValidUntil = nowSeconds().add(std::chrono::seconds(15));
  publish(srv, ks, *id);
  EXPECT_TRUE(logsIn(*laptop)) << sshLog();

  front->stop();
  EXPECT_TRUE(logsIn(*laptop)) << sshLog();
  auto r = lookupAsCommandUser();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, keyLine(*laptop, "alice/laptop") + "\n");
  EXPECT_TRUE(contains(r.err, "@alice: using the cached keyset verified ")) << r.err;

  while (!util::now().after(ks.ValidUntil.add(std::chrono::seconds(1)))) std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(logsIn(*laptop));
  r = lookupAsCommandUser();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, kPrefix + "error: @alice: the cached keyset cannot be used: keyset: expired at " +
                                  util::formatRFC3339Seconds(ks.ValidUntil) + "; no key is granted\n"))
      << r.err;
}

// Whatever the service answers, nothing is granted that the last verified
// keyset did not grant, and the cache keeps that keyset.
TEST_F(SshdLogin, HostileAnswersNeverGrantAKeyTheLastVerifiedKeysetDidNot) {
  configure("max-age 0s\nuser " + loginUser->name() + " alice\n");
  KeyPair old = makeKey(keys, "old");
  KeyPair attacker = makeKey(keys, "attacker");
  const keyset::Signed first = sign(aliceWith(1, {sshEntry(old, "old")}), *id);
  store(srv, "alice", first);
  ASSERT_TRUE(logsIn(old)) << sshLog();
  keyset::Keyset second = aliceWith(2, {sshEntry(*laptop, "laptop")});
  second.Revoked = {revocation(old.fingerprint, "old", "2026-01-06T08:00:00Z", "retired")};
  store(srv, "alice", sign(second, *id));
  ASSERT_TRUE(logsIn(*laptop)) << sshLog();
  ASSERT_FALSE(logsIn(old));
  const auto files = cacheFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string cached = readFile(files[0]);

  keyset::Keyset more = aliceWith(3, {sshEntry(*laptop, "laptop"), sshEntry(*mallory, "mallory")});
  keyset::Keyset sameSequence = aliceWith(2, {sshEntry(*laptop, "laptop"), sshEntry(*mallory, "mallory")});
  keyset::Keyset forged = draft("alice", 3, attacker);
  forged.Keys = more.Keys;
  keyset::Signed tampered = sign(aliceWith(3, {sshEntry(*laptop, "laptop")}), *id);
  tampered.Payload = marshal(more);

  const struct {
    const char* name;
    std::function<void()> serve;
    const KeyPair* intruder;
    std::string why;
  } cases[] = {
      {"an older keyset replayed", [&] { store(srv, "alice", first); }, &old,
       "@alice: keyset ROLLBACK: sequence 1 is older than sequence 2"},
      {"a payload changed after signing", [&] { store(srv, "alice", tampered); }, mallory.get(),
       "@alice: keyset signature INVALID: "},
      {"a keyset signed by a key that is not pinned", [&] { publish(srv, forged, attacker); }, mallory.get(),
       "@alice: keyset signature INVALID: keyset: signed by unpinned identity key " + attacker.fingerprint},
      {"another keyset under the verified sequence", [&] { publish(srv, sameSequence, *id); }, mallory.get(),
       "@alice: keyset EQUIVOCATION: sequence 2 was verified "},
      // Signed by the owner, but the log shows the service another history.
      {"a log that does not match the keyset",
       [&] {
         publish(srv, more, *id);
         srv.setFault("head-mismatch");
       },
       mallory.get(), "@alice: log head does not match the served keyset (split view?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    EXPECT_FALSE(logsIn(*c.intruder));
    EXPECT_TRUE(logsIn(*laptop)) << sshLog();
    const auto r = lookupAsCommandUser();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, keyLine(*laptop, "alice/laptop") + "\n");
    EXPECT_TRUE(contains(r.err, kPrefix + "error: " + c.why)) << r.err;
    EXPECT_TRUE(contains(r.err, kPrefix +
                                    "error: @alice: the served keyset failed verification: it is not used and the "
                                    "cache is left as it was\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, kPrefix + "warning: @alice: using the cached keyset verified ")) << r.err;
    EXPECT_EQ(readFile(files[0]), cached);
  }
  srv.setFault("none");
}

TEST_F(SshdLogin, AWrongPinGrantsNothing) {
  configure("max-age 1h\nuser " + loginUser->name() + " alice\n");
  publish(srv, aliceWith(1, {sshEntry(*laptop, "laptop")}), *id);
  const std::string unpinned = "signed by unpinned identity key " + id->fingerprint + "\n";
  const std::string right = "alice " + id->publicLine + "\n";
  const std::string wrong = "alice " + mallory->publicLine + "\n";
  const struct {
    const char* name;
    std::string before;  // pinned for a first login, when not empty
    std::string pinned;
    std::string says;  // in the program's standard error
  } cases[] = {
      {"the wrong key pinned", "", wrong, "error: @alice: keyset signature INVALID: keyset: " + unpinned},
      // A keyset cached under the right pin is checked against the pin each time.
      {"the pin changed after a keyset was cached", right, wrong,
       "warning: @alice: the cached keyset fails its checks: keyset: " + unpinned},
      {"no pin for the handle", right, "bob " + id->publicLine + "\n",
       "error: @alice: no pinned identity key for \"alice\" in " + root->file("etc/pinned") + "; no key is granted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.before.empty()) {
      pin(c.before);
      EXPECT_TRUE(logsIn(*laptop)) << sshLog();
    }
    pin(c.pinned);
    EXPECT_FALSE(logsIn(*laptop));
    const auto r = lookupAsCommandUser();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, kPrefix + c.says)) << r.err;
    // Nothing that failed is ever cached.
    if (c.before.empty()) {
      EXPECT_TRUE(cacheFiles().empty());
    }
  }
}

// The cache and its trust directory must be the account's own, for it alone:
// one it cannot write keeps nothing for when the service is down, and one
// that others can write lets them choose the keys.
TEST_F(SshdLogin, RefusesACacheItsAccountCannotUse) {
  publish(srv, aliceWith(1, {sshEntry(*laptop, "laptop")}), *id);
  const std::string cache = cacheDir();
  const std::string trustDir = cacheDir() + "/trust";
  const std::string account = commandUser->name();
  const auto ownTrustDir = [&](uid_t uid, mode_t mode) {
    fs::create_directories(trustDir);
    ASSERT_EQ(::chown(trustDir.c_str(), uid, commandUser->gid()), 0);
    ::chmod(trustDir.c_str(), mode);
  };
  const struct {
    const char* name;
    std::function<void()> spoil, mend;
    std::string err;
  } cases[] = {
      {"a cache made by root", [&] { ASSERT_EQ(::chown(cache.c_str(), 0, 0), 0); },
       [&] { ASSERT_EQ(::chown(cache.c_str(), commandUser->uid(), commandUser->gid()), 0); },
       "refusing to run: cache " + cache + ": " + cache + " is owned by root, not by " + account},
      {"a cache its account cannot write", [&] { ::chmod(cache.c_str(), 0500); }, [&] { ::chmod(cache.c_str(), 0700); },
       "refusing to run: cache " + cache + ": " + cache + " is not writable and searchable by " + account +
           " (mode 0500)"},
      {"a trust directory made by root", [&] { ownTrustDir(0, 0700); }, [&] { fs::remove_all(trustDir); },
       "refusing to run: trust directory " + trustDir + ": " + trustDir + " is owned by root, not by " + account},
      {"a trust directory its group can write", [&] { ownTrustDir(commandUser->uid(), 0770); },
       [&] { fs::remove_all(trustDir); },
       "refusing to run: trust directory " + trustDir + ": " + trustDir +
           " is writable by group or others (mode 0770)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const auto r = lookupAsCommandUser();
    c.mend();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kPrefix + "error: " + c.err + "\n");
  }
  EXPECT_TRUE(logsIn(*laptop)) << sshLog();
}

}  // namespace
