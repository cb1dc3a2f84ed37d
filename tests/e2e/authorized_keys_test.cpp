// vellum-authorized-keys: the built program against the local directory
// service, run by hand and as a real sshd's AuthorizedKeysCommand on
// 127.0.0.1, logging in with a real ssh. Between the program and the service
// stands a small front that passes requests on, answers with a server error
// or holds them unanswered, and can be stopped like a service that is down.
// The program trusts only files that root alone can change, so the tests run
// as root, in a directory under /run, and skip otherwise.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/crafted_keyset.h"
#include "e2e/harness.h"
#include "platform/file_status.h"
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
  enum class Mode { pass, serverError, hold };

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
  void set(Mode mode) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = mode;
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
    if (mode_ != Mode::pass || closing_) {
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
  bool closing_ = false;
};

// A throwaway local account, removed again with the object.
class LocalAccount {
 public:
  LocalAccount(const std::string& prefix, const std::string& home, const std::string& shell) {
    std::mt19937 rng(std::random_device{}());
    name_ = fmt::format("{}{:08x}", prefix, rng());
    // Retried: parallel tests may hold the password file's lock for a moment.
    int status = -1;
    for (int attempt = 0; attempt < 50 && status != 0; ++attempt) {
      status = run("useradd", {"-M", "-d", home, "-s", shell, "-p", "*", name_}).status;
      if (status != 0) std::this_thread::sleep_for(100ms);
    }
    if (status != 0) throw std::runtime_error("useradd " + name_ + " failed");
    const passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) throw std::runtime_error("no account " + name_ + " after useradd");
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  ~LocalAccount() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (run("userdel", {name_}).status == 0) break;
      std::this_thread::sleep_for(100ms);
    }
  }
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
  void configure(const std::string& rest) const {
    writeFile(
        configPath(),
        fmt::format("server {}\npinned {}\ncache {}\n{}", front->url(), root->file("etc/pinned"), cacheDir(), rest),
        0644);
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

// A real sshd on a free port of 127.0.0.1 that asks the program, copied into
// a root-owned directory, for the keys of a throwaway account; the program
// runs as an account of its own, which owns the cache.
class SshdLogin : public AuthorizedKeys {
 protected:
  void SetUp() override {
    AuthorizedKeys::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "/usr/sbin/sshd is not installed";
    if (!fs::exists("/usr/sbin/useradd")) GTEST_SKIP() << "useradd is not installed";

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

    ASSERT_EQ(run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", work.file("host_key")}).status, 0);
    port = freePort();
    writeFile(work.file("sshd_config"),
              fmt::format("Port {}\n"
                          "ListenAddress 127.0.0.1\n"
                          "HostKey {}\n"
                          "PidFile {}\n"
                          "AuthorizedKeysFile none\n"
                          "AuthorizedKeysCommand {} --config {} %u\n"
                          "AuthorizedKeysCommandUser {}\n"
                          "AllowUsers {}\n"
                          "PubkeyAuthentication yes\n"
                          "PasswordAuthentication no\n"
                          "KbdInteractiveAuthentication no\n"
                          "UsePAM no\n"
                          "StrictModes no\n"
                          "PermitRootLogin no\n"
                          "LogLevel VERBOSE\n",
                          port, work.file("host_key"), work.file("sshd.pid"), program(), configPath(),
                          commandUser->name(), loginUser->name()),
              0644);
    fs::create_directories("/run/sshd");  // sshd's privilege separation directory
    RunOptions o;
    o.stderrFile = work.file("sshd.log");
    sshd.emplace("/usr/sbin/sshd", std::vector<std::string>{"-D", "-e", "-f", work.file("sshd_config")}, o);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!accepts(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(accepts(port)) << sshLog();
  }

  void TearDown() override { sshd.reset(); }

  std::string program() const { return root->file("bin/vellum-authorized-keys"); }
  std::string sshLog() const { return readFile(work.file("sshd.log")); }

  // Logs in with this key alone; true when the remote command ran.
  bool logsIn(const KeyPair& kp) const {
    const auto r = run("/usr/bin/ssh",
                       {"-F", "/dev/null", "-p", std::to_string(port), "-i", kp.privatePath, "-o", "IdentitiesOnly=yes",
                        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                        "-o", "LogLevel=ERROR", loginUser->name() + "@127.0.0.1", "echo logged-in"});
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
  int port = 0;
  std::optional<Process> sshd;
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

}  // namespace
