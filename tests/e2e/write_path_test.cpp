// The commands that change the user's account and keyset (login, init,
// publish, revoke, refresh) as processes against the local directory service,
// with the real ssh-keygen, ssh-agent and gpg. What the service holds after
// each command is fetched and parsed; signatures are checked again with
// ssh-keygen -Y verify. A recording proxy in front of the service shows the
// requests themselves (headers and bodies).

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "apiclient/apiclient.h"
#include "e2e/harness.h"
#include "keyset/keyset.h"
#include "platform/lock.h"
#include "sshkey/sshkey.h"
#include "sshsig/sshsig.h"
#include "util/base64.h"
#include "util/json_writer.h"
#include "util/text.h"
#include "util/time.h"

namespace {

using namespace std::chrono_literals;
using e2e::DevServer;
using e2e::RunOptions;
using e2e::RunResult;
using e2e::Sandbox;
using e2e::TempDir;

const std::string kCheck = "\xE2\x9C\x93 ";    // "✓ "
const std::string kEllipsis = "\xE2\x80\xA6";  // "…"
const std::string kDash = "\xE2\x80\x94";      // "—"

// --- the recording proxy ---

struct Recorded {
  std::string method;
  std::string path;
  std::optional<std::string> authorization;
  std::string body;
  std::chrono::steady_clock::time_point at;
};

// Forwards every request to the service unchanged and remembers it.
class RecordingProxy {
 public:
  explicit RecordingProxy(const DevServer& upstream) : upstreamPort_(upstream.port()) {
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) { forward(req, res); };
    srv_.Get(".*", handler);
    srv_.Post(".*", handler);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the proxy cannot listen");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;
  ~RecordingProxy() {
    while (!srv_.is_running()) std::this_thread::sleep_for(5ms);
    srv_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // From now on GET requests for paths that begin with `prefix` are recorded
  // and answered with 500 instead of being forwarded.
  void failGets(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    failingGets_ = prefix;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_.size();
  }
  // The requests from number `from` on.
  std::vector<Recorded> since(std::size_t from) const {
    std::lock_guard<std::mutex> lock(mu_);
    return {log_.begin() + static_cast<std::ptrdiff_t>(std::min(from, log_.size())), log_.end()};
  }

 private:
  void forward(const httplib::Request& req, httplib::Response& res) {
    Recorded r{req.method, req.path, std::nullopt, req.body, std::chrono::steady_clock::now()};
    if (req.has_header("Authorization")) r.authorization = req.get_header_value("Authorization");
    {
      std::lock_guard<std::mutex> lock(mu_);
      log_.push_back(r);
      if (req.method == "GET" && failingGets_ && req.path.rfind(*failingGets_, 0) == 0) {
        res.status = 500;
        res.set_content(R"({"error":"down for the test"})", "application/json");
        return;
      }
    }
    httplib::Headers headers;
    for (const char* name : {"Authorization", "User-Agent"}) {
      if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
    }
    httplib::Client c("127.0.0.1", upstreamPort_);
    c.set_read_timeout(30, 0);
    httplib::Result answer =
        req.method == "GET" ? c.Get(req.path.c_str(), headers)
                            : c.Post(req.path.c_str(), headers, req.body, req.get_header_value("Content-Type").c_str());
    if (!answer) {
      res.status = 502;
      return;
    }
    res.status = answer->status;
    res.set_content(answer->body, answer->get_header_value("Content-Type").c_str());
  }

  int upstreamPort_;
  int port_ = 0;
  httplib::Server srv_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Recorded> log_;
  std::optional<std::string> failingGets_;
};

std::vector<Recorded> matching(const std::vector<Recorded>& all, const std::string& method, const std::string& path) {
  std::vector<Recorded> out;
  for (const auto& r : all) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

// A string member of a JSON body, by JSON pointer; throws when absent.
std::string jsonAt(const std::string& body, const std::string& pointer) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(body).get(doc) != simdjson::SUCCESS) throw std::runtime_error("not JSON: " + body);
  std::string_view s;
  if (doc.at_pointer(pointer).get_string().get(s) != simdjson::SUCCESS) {
    throw std::runtime_error("no string at " + pointer + " in " + body);
  }
  return std::string(s);
}

// --- keys, agents, the service's keysets ---

std::string trimmedFile(const std::string& path) { return std::string(util::trimSpace(e2e::readFile(path))); }

// ssh-keygen -t TYPE [-b BITS] -N "" -C COMMENT -f PATH; returns the .pub line.
std::string keygen(const std::string& path, const std::string& comment, const std::string& type = "ed25519",
                   const std::string& bits = "") {
  std::vector<std::string> args = {"-q", "-t", type};
  if (!bits.empty()) args.insert(args.end(), {"-b", bits});
  args.insert(args.end(), {"-N", "", "-C", comment, "-f", path});
  const RunResult r = e2e::run("ssh-keygen", args);
  if (r.status != 0) throw std::runtime_error("ssh-keygen " + path + ": " + r.err);
  return trimmedFile(path + ".pub");
}

std::string fingerprintOf(const std::string& pubLine) {
  auto k = sshkey::parseAuthorizedKey(pubLine);
  if (!k) throw std::runtime_error("bad key line " + pubLine + ": " + k.error().text());
  return k->key.fingerprint();
}

// Key type and base64, the form a keyset stores.
std::string twoFields(const std::string& pubLine) {
  const auto f = util::fields(pubLine);
  return std::string(f.at(0)) + " " + std::string(f.at(1));
}

// ssh-keygen's own check of an armored signature over `message`.
::testing::AssertionResult sshKeygenVerifies(const std::string& pubLine, const std::string& ns,
                                             const std::string& message, const std::string& signature) {
  TempDir dir("vellum-verify");
  e2e::writeFile(dir.file("allowed"), "signer " + pubLine + "\n");
  e2e::writeFile(dir.file("sig"), signature);
  RunOptions o;
  o.input = message;
  const RunResult r = e2e::run(
      "ssh-keygen", {"-Y", "verify", "-f", dir.file("allowed"), "-I", "signer", "-n", ns, "-s", dir.file("sig")}, o);
  if (r.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "ssh-keygen -Y verify (" << ns << "): " << r.out << r.err;
}

struct Held {
  keyset::Signed envelope;
  keyset::Keyset ks;
};

std::optional<Held> tryFetch(const DevServer& srv, const std::string& handle) {
  auto client = apiclient::New(srv.url(), "");
  auto got = client.GetKeyset(handle);
  if (!got) {
    if (apiclient::IsNotFound(got.error())) return std::nullopt;
    throw std::runtime_error("fetching the keyset: " + got.error().text());
  }
  auto ks = keyset::Parse(got->Signed.Payload);
  if (!ks) throw std::runtime_error("the service holds a bad keyset: " + ks.error().text());
  return Held{got->Signed, *ks};
}

Held fetch(const DevServer& srv, const std::string& handle) {
  auto h = tryFetch(srv, handle);
  if (!h) throw std::runtime_error("no keyset for " + handle);
  return *h;
}

struct LogHead {
  std::uint64_t seq;
  std::string hash;
};
LogHead lastLogEntry(const DevServer& srv, const std::string& handle) {
  auto log = apiclient::New(srv.url(), "").GetUserLog(handle);
  if (!log || log->empty()) throw std::runtime_error("no log for " + handle);
  // Whatever order the service lists them in, the newest has the highest number.
  const auto newest =
      std::max_element(log->begin(), log->end(), [](const auto& a, const auto& b) { return a.Seq < b.Seq; });
  return {newest->Seq, newest->EntryHash};
}

void expectWholeUTCSeconds(const util::Time& t, const std::string& what) {
  EXPECT_FALSE(t.isZero()) << what;
  EXPECT_EQ(t.nanos(), 0) << what;
  EXPECT_EQ(t.offset(), 0) << what;
}

// A keyset made by a command just now: fresh window of 168 hours, signed by
// the identity key it names, checked again by ssh-keygen.
void expectFreshlySigned(const Held& h, const util::Time& started, const std::string& identityPub) {
  expectWholeUTCSeconds(h.ks.IssuedAt, "issued_at");
  expectWholeUTCSeconds(h.ks.ValidUntil, "valid_until");
  EXPECT_FALSE(h.ks.IssuedAt.before(started.truncateSeconds()));
  EXPECT_FALSE(h.ks.IssuedAt.after(util::now()));
  EXPECT_EQ(h.ks.ValidUntil.since(h.ks.IssuedAt), util::Duration(168h));
  EXPECT_EQ(h.ks.Format, "vellum-keyset/v1");
  EXPECT_EQ(h.ks.IdentityKey, identityPub);
  EXPECT_TRUE(sshKeygenVerifies(identityPub, "vellum-keyset", h.envelope.Payload, h.envelope.Signature));
}

// ssh-agent -D on a socket in `dir`, killed with the object.
class Agent {
 public:
  explicit Agent(const TempDir& dir) : sock_(dir.file("agent.sock")) {
    proc_ = std::make_unique<e2e::Process>("ssh-agent", std::vector<std::string>{"-D", "-a", sock_});
    for (int i = 0; i < 500 && !std::filesystem::exists(sock_); ++i) std::this_thread::sleep_for(10ms);
    if (!std::filesystem::exists(sock_)) throw std::runtime_error("ssh-agent did not create " + sock_);
  }
  const std::string& sock() const { return sock_; }
  RunOptions env() const {
    RunOptions o;
    o.env = {{"SSH_AUTH_SOCK", sock_}};
    return o;
  }
  void add(const std::string& privatePath) const {
    const RunResult r = e2e::run("ssh-add", {"-q", privatePath}, env());
    if (r.status != 0) throw std::runtime_error("ssh-add " + privatePath + ": " + r.err);
  }

 private:
  std::string sock_;
  std::unique_ptr<e2e::Process> proc_;
};

// `vellum login` with `serverArgs`, approved for `handle` through the
// service's form as soon as the instructions are out, so before the first poll.
RunResult loginApproved(const Sandbox& sb, const DevServer& srv, const std::string& handle,
                        const std::vector<std::string>& serverArgs) {
  std::vector<std::string> args = {"login"};
  args.insert(args.end(), serverArgs.begin(), serverArgs.end());
  const RunOptions o = sb.options();
  e2e::Process p(e2e::vellumPath(), args, o);
  if (p.waitForOutput("Waiting for approval", 30s)) {
    const std::string& out = p.out();
    const auto at = out.find("Code:  ");
    if (at != std::string::npos) {
      const auto start = at + 7;
      const auto approved = srv.approve(out.substr(start, out.find('\n', start) - start), handle);
      if (approved.status != 200) p.signal(SIGTERM);
    }
  }
  return p.wait(60s);
}

// A logged-in home with an identity key (init) for `handle`.
void loginAndInit(const Sandbox& sb, const DevServer& srv, const std::string& handle) {
  const RunResult login = sb.login(srv, handle);
  if (login.status != 0) throw std::runtime_error("login: " + login.out + login.err);
  const RunResult init = sb.vellum({"init"});
  if (init.status != 0) throw std::runtime_error("init: " + init.out + init.err);
}

std::string configText(const std::string& server, const std::string& token, const std::string& handle,
                       const std::string& keyPath, const std::string& pub) {
  std::string s = "{\n  \"server\": " + util::jsonString(server) + ",\n  \"token\": " + util::jsonString(token) +
                  ",\n  \"handle\": " + util::jsonString(handle);
  if (!keyPath.empty()) s += ",\n  \"identity_key_path\": " + util::jsonString(keyPath);
  if (!pub.empty()) s += ",\n  \"identity_pub\": " + util::jsonString(pub);
  return s + "\n}";
}

std::string storedMember(const Sandbox& sb, const std::string& name) {
  return jsonAt(e2e::readFile(sb.configFile()), "/" + name);
}

// The lines every init ends with.
std::string initHints(const std::string& handle, const std::string& fingerprint) {
  return "\nNext: vellum publish ~/.ssh/id_ed25519.pub --label work-laptop\n"
         "DNS verification TXT record (for domains):\n  _vellum.<domain>  TXT  \"vellum-verify=" +
         handle + ":" + fingerprint + "\"\n";
}

// --- login ---

TEST(WriteLogin, PollsWithoutTokenSavesThreeMembersAndKeepsIdentityOnRelogin) {
  DevServer srv;
  RecordingProxy proxy(srv);
  Sandbox sb;

  // A trailing "/" is not stored.
  const RunResult r = loginApproved(sb, srv, "alice", {"--server", proxy.url() + "/"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  auto reqs = proxy.since(0);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "POST /v1/device/code");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "POST /v1/device/token");
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path, "GET /v1/me");
  EXPECT_FALSE(reqs[0].authorization);
  EXPECT_FALSE(reqs[1].authorization);  // approved on the one and only poll
  ASSERT_TRUE(reqs[2].authorization);
  // Two seconds at least, although the service asked for one.
  EXPECT_GE(reqs[1].at - reqs[0].at, 2s);

  const std::string code = jsonAt(reqs[1].body, "/device_code");
  EXPECT_EQ(reqs[1].body, "{\"device_code\":" + util::jsonString(code) + "}");
  const std::string userCodeLine = r.out.substr(r.out.find("Code:  ") + 7);
  const std::string shownCode = userCodeLine.substr(0, userCodeLine.find('\n'));
  EXPECT_EQ(r.out, "Open:  " + srv.url() + "/device?code=" + shownCode + "\nCode:  " + shownCode +
                       "\nWaiting for approval" + kEllipsis + "\n" + kCheck + "logged in as @alice\n");

  const std::string token = reqs[2].authorization->substr(std::string("Bearer ").size());
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(e2e::readFile(sb.configFile()), configText(proxy.url(), token, "alice", "", ""));

  // Logged in, no keyset yet.
  const RunResult refresh = sb.vellum({"refresh"});
  EXPECT_EQ(refresh.status, 1);
  EXPECT_EQ(refresh.err, "error: no keyset published yet " + kDash + " run vellum init\n");

  const RunResult init = sb.vellum({"init"});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  const std::string keyPath = storedMember(sb, "identity_key_path");
  const std::string pub = storedMember(sb, "identity_pub");

  // A second login without --server uses the stored one; the device flow
  // still goes without the stored token, and the identity stays.
  const std::size_t mark = proxy.count();
  const RunResult again = loginApproved(sb, srv, "alice", {});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  reqs = proxy.since(mark);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].authorization);
  EXPECT_FALSE(reqs[1].authorization);
  ASSERT_TRUE(reqs[2].authorization);
  const std::string newToken = reqs[2].authorization->substr(std::string("Bearer ").size());
  EXPECT_NE(newToken, token);
  EXPECT_EQ(e2e::readFile(sb.configFile()), configText(proxy.url(), newToken, "alice", keyPath, pub));
}

TEST(WriteLogin, FailuresBeforeApprovalWriteNoConfiguration) {
  DevServer expiring({"--expires-in", "0"});
  RecordingProxy proxy(expiring);
  std::string downURL;
  {
    DevServer gone;
    downURL = gone.url();
  }

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string outPrefix;
    std::string err;  // whole, or the start of it when errIsPrefix
    bool errIsPrefix;
  };
  const Case cases[] = {
      {"no server", {"login"}, "", "error: --server is required on first login\n", false},
      {"expired at once",
       {"login", "--server", proxy.url()},
       "Open:  " + expiring.url() + "/device?code=",
       "error: device code expired before approval\nhint: approve the code in time: run vellum login again for a "
       "new one\n",
       false},
      {"service down", {"login", "--server", downURL}, "", "error: starting device flow: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    const std::size_t mark = proxy.count();
    const RunResult r = sb.vellum(c.args);
    EXPECT_EQ(r.status, 1);
    if (c.errIsPrefix) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out.rfind(c.outPrefix, 0), 0u) << r.out;
    EXPECT_FALSE(std::filesystem::exists(sb.configFile()));
    if (c.name == "expired at once") {
      EXPECT_NE(r.out.find("\nWaiting for approval" + kEllipsis + "\n"), std::string::npos) << r.out;
      const auto reqs = proxy.since(mark);
      ASSERT_EQ(reqs.size(), 1u);  // no poll at all
      EXPECT_EQ(reqs[0].path, "/v1/device/code");
    }
  }
}

// A login service that misbehaves the way a hostile one might: terminal
// escapes in what the client shows, and an approval without a token; or,
// with other answers, a poll or the account question refused.
class OddLoginService {
 public:
  struct Answer {
    int status;
    std::string body;
  };
  struct Answers {
    Answer token{200, R"({"status":"ok"})"};
    Answer me{200, R"({"handle":"eve\u001b]0;owned\u0007"})"};
  };

  OddLoginService() : OddLoginService(Answers{}) {}
  explicit OddLoginService(Answers answers) : answers_(std::move(answers)) {
    srv_.Post("/v1/device/code", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"device_code":"dc","user_code":"AB\u001b[2JCD","verification_uri":"http://127.0.0.1/)"
                      R"(dev\u0007ice","interval":0,"expires_in":30})",
                      "application/json");
    });
    srv_.Post("/v1/device/token", [this](const httplib::Request&, httplib::Response& res) {
      res.status = answers_.token.status;
      res.set_content(answers_.token.body, "application/json");
    });
    srv_.Get("/v1/me", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      meHadAuthorization_ = req.has_header("Authorization");
      res.status = answers_.me.status;
      res.set_content(answers_.me.body, "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~OddLoginService() {
    while (!srv_.is_running()) std::this_thread::sleep_for(5ms);
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::optional<bool> meHadAuthorization() const {
    std::lock_guard<std::mutex> lock(mu_);
    return meHadAuthorization_;
  }

 private:
  const Answers answers_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::optional<bool> meHadAuthorization_;
};

TEST(WriteLogin, ServiceTextIsShownEscapedAndAnEmptyTokenIsUsedAsSent) {
  OddLoginService svc;
  Sandbox sb;
  const RunResult r = sb.vellum({"login", "--server", svc.url()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Open:  http://127.0.0.1/dev\\aice?code=AB\\x1b[2JCD\nCode:  AB\\x1b[2JCD\nWaiting for approval" +
                       kEllipsis + "\n" + kCheck + "logged in as @eve\\x1b]0;owned\\a\n");
  // An empty token: the account question goes without a header.
  EXPECT_EQ(svc.meHadAuthorization(), std::optional<bool>(false));
  EXPECT_EQ(e2e::readFile(sb.configFile()), configText(svc.url(), "", "eve\x1b]0;owned\a", "", ""));
}

// A refused poll or account question ends the login with the service's error
// as it came (made safe for the terminal), after the instructions; the
// configuration, identity included, stays as it was.
TEST(WriteLogin, RefusedPollOrAccountQuestionWritesNothing) {
  struct Case {
    std::string name;
    OddLoginService::Answers answers;
    std::string err;
  };
  const Case cases[] = {
      {"poll refused",
       {{403, R"({"error":"access_denied"})"}, {200, R"({"handle":"eve"})"}},
       "error: server: access_denied (HTTP 403)\n"},
      {"account question refused",
       {{200, R"({"status":"ok","token":"new"})"}, {401, R"({"error":"token \u001b[31mrevoked"})"}},
       "error: server: token \\x1b[31mrevoked (HTTP 401)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OddLoginService svc(c.answers);
    Sandbox sb;
    std::filesystem::create_directories(sb.configHome() + "/vellum");
    const std::string before = configText(svc.url(), "old-token", "zed", "/keys/id", "ssh-ed25519 AAAA zed");
    e2e::writeFile(sb.configFile(), before, 0600);
    const RunResult r = sb.vellum({"login"});  // the stored server
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "Open:  http://127.0.0.1/dev\\aice?code=AB\\x1b[2JCD\nCode:  AB\\x1b[2JCD\nWaiting for approval" +
                         kEllipsis + "\n");
    EXPECT_EQ(e2e::readFile(sb.configFile()), before);
  }
}

// --- init ---

// alice, logged in through the recording proxy, before her first init: no
// identity key, no keyset.
class WriteInitFreshHome : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(loginApproved(sb, srv, "alice", {"--server", proxy.url()}).status, 0);
    loggedIn = e2e::readFile(sb.configFile());
  }

  // The first init, which must succeed; `first` is then what it published.
  void initOnce() {
    const RunResult r = sb.vellum({"init"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    pub = trimmedFile(keyPath + ".pub");
    fp = fingerprintOf(pub);
    first = fetch(srv, "alice");
  }

  DevServer srv;
  RecordingProxy proxy{srv};
  Sandbox sb;
  std::string loggedIn;  // the configuration as login wrote it
  const std::string keyPath = sb.home() + "/.ssh/vellum_identity";
  std::string pub, fp;
  Held first;
};

TEST_F(WriteInitFreshHome, GeneratesRegistersAndPublishesTheFirstKeyset) {
  const util::Time started = util::now();
  const std::size_t mark = proxy.count();
  const RunResult r = sb.vellum({"init"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  pub = trimmedFile(keyPath + ".pub");
  fp = fingerprintOf(pub);
  EXPECT_EQ(util::fields(pub).at(2), "vellum-identity-alice");
  EXPECT_EQ(util::fields(pub).at(0), "ssh-ed25519");
  struct stat st {};
  ASSERT_EQ(::stat((sb.home() + "/.ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No passphrase on the new key.
  EXPECT_EQ(e2e::run("ssh-keygen", {"-y", "-P", "", "-f", keyPath}).status, 0);

  // The generating line comes out before ssh-keygen's own output, the rest after it.
  const std::string generating = "Generating identity key at " + keyPath + " " + kEllipsis + "\n";
  const std::string tail = kCheck + "identity key registered: " + fp + "\n" + kCheck +
                           "initial keyset published (sequence 1)\n" + initHints("alice", fp);
  EXPECT_EQ(r.out.rfind(generating, 0), 0u) << r.out;
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  const auto keygenSays = r.out.find("Your identification has been saved in " + keyPath);
  EXPECT_NE(keygenSays, std::string::npos) << r.out;
  EXPECT_GT(keygenSays, generating.size() - 1);
  EXPECT_LT(keygenSays, r.out.size() - tail.size());

  auto reqs = proxy.since(mark);
  const auto registrations = matching(reqs, "POST", "/v1/account/identity-key");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].body, "{\"cross_signature\":\"\",\"public_key\":" + util::jsonString(pub) + "}");
  const auto uploads = matching(reqs, "POST", "/v1/keysets");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].body.find("\"attestations\":null"), std::string::npos);
  EXPECT_NE(uploads[0].body.find("\"pops\":null"), std::string::npos);

  const std::string token = jsonAt(loggedIn, "/token");
  EXPECT_EQ(e2e::readFile(sb.configFile()), configText(proxy.url(), token, "alice", keyPath, pub));

  first = fetch(srv, "alice");
  EXPECT_EQ(first.ks.Sequence, 1u);
  EXPECT_EQ(first.ks.Handle, "alice");
  EXPECT_TRUE(first.ks.Keys.empty());
  EXPECT_TRUE(first.ks.PGPKeys.empty());
  EXPECT_TRUE(first.ks.Revoked.empty());
  EXPECT_NE(first.envelope.Payload.find("\"keys\": []"), std::string::npos) << first.envelope.Payload;
  EXPECT_NE(first.envelope.Payload.find("\"revoked\": []"), std::string::npos);
  EXPECT_EQ(first.envelope.Payload.find("pgp_keys"), std::string::npos);
  expectFreshlySigned(first, started, pub);
}

// Again with the same key: registered again, no new keyset, the hints again.
TEST_F(WriteInitFreshHome, AgainWithTheSameKeyRegistersItAgainAndPublishesNothing) {
  initOnce();
  const std::size_t mark = proxy.count();
  const RunResult again = sb.vellum({"init"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out, kCheck + "identity key registered: " + fp + "\n" + initHints("alice", fp));
  EXPECT_EQ(matching(proxy.since(mark), "POST", "/v1/account/identity-key").size(), 1u);
  EXPECT_EQ(fetch(srv, "alice").envelope.Payload, first.envelope.Payload);
}

// Failures leave the configuration and the keyset as they were.
TEST_F(WriteInitFreshHome, FailuresLeaveTheConfigurationAsItWas) {
  initOnce();
  const std::string configured = e2e::readFile(sb.configFile());
  const std::string lonely = sb.home() + "/lonely_identity";
  e2e::writeFile(lonely, "not even a key\n", 0600);
  const std::string other = sb.home() + "/other_identity";
  keygen(other, "someone else");
  const std::string locked = sb.home() + "/locked_identity";
  ASSERT_EQ(e2e::run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "old secret", "-C", "", "-f", locked}).status, 0);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    std::string errPrefix;
    RunOptions env;
    std::size_t registrations = 0;  // registration requests sent
  };
  RunOptions noKeygen;
  noKeygen.env = {{"PATH", sb.home() + "/no-programs-here"}};
  const Case failures[] = {
      // The private half alone: ssh-keygen is not run, nothing is made.
      {"no .pub",
       {"init", "--identity-key", lonely},
       "",
       "error: reading " + lonely + ".pub: open " + lonely + ".pub: no such file or directory\n",
       {}},
      // The service refuses a second key without a cross-signature.
      {"other key", {"init", "--identity-key", other}, "", "error: server: ", {}, 1},
      {"old key missing",
       {"init", "--identity-key", other, "--rotate-from", sb.home() + "/nothing"},
       "",
       "error: loading old identity key: open " + sb.home() + "/nothing: no such file or directory\n",
       {}},
      // An encrypted old key asks for its passphrase before anything is sent;
      // without a terminal there is none to read.
      {"old key encrypted",
       {"init", "--identity-key", other, "--rotate-from", locked},
       "",
       "Enter passphrase for " + locked + ": \nerror: loading old identity key: ",
       {}},
      {"no ssh-keygen",
       {"init", "--identity-key", "fresh/id"},
       "Generating identity key at fresh/id " + kEllipsis + "\n",
       "error: ssh-keygen failed: exec: \"ssh-keygen\": executable file not found in $PATH\n",
       noKeygen},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = proxy.count();
    const RunResult f = sb.vellum(c.args, c.env);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err.rfind(c.errPrefix, 0), 0u) << f.err;
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(e2e::readFile(sb.configFile()), configured);
    EXPECT_EQ(matching(proxy.since(mark), "POST", "/v1/account/identity-key").size(), c.registrations);
  }
  EXPECT_TRUE(std::filesystem::is_directory(sb.home() + "/fresh"));  // made before ssh-keygen ran
  EXPECT_FALSE(std::filesystem::exists(lonely + ".pub"));
  EXPECT_EQ(e2e::readFile(lonely), "not even a key\n");
  EXPECT_EQ(fetch(srv, "alice").envelope.Payload, first.envelope.Payload);
}

TEST(WriteInit, RotateFromCrossSignsTheNewKeyAndTheNextKeysetUsesIt) {
  DevServer srv;
  RecordingProxy proxy(srv);
  Sandbox sb;
  ASSERT_EQ(loginApproved(sb, srv, "bob", {"--server", proxy.url()}).status, 0);
  ASSERT_EQ(sb.vellum({"init"}).status, 0);
  const std::string oldPub = trimmedFile(sb.home() + "/.ssh/vellum_identity.pub");
  const Held before = fetch(srv, "bob");

  // Relative paths, from the home directory: stored as typed.
  const std::size_t mark = proxy.count();
  const RunResult r =
      sb.vellum({"init", "--identity-key", "keys/next_identity", "--rotate-from", ".ssh/vellum_identity"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string newPub = trimmedFile(sb.home() + "/keys/next_identity.pub");
  const std::string newFp = fingerprintOf(newPub);
  EXPECT_EQ(r.out.rfind("Generating identity key at keys/next_identity " + kEllipsis + "\n", 0), 0u) << r.out;
  const std::string tail = kCheck + "identity key registered: " + newFp + "\n" + initHints("bob", newFp);
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;  // the keyset exists: no initial one

  const auto registrations = matching(proxy.since(mark), "POST", "/v1/account/identity-key");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(jsonAt(registrations[0].body, "/public_key"), newPub);
  const std::string cross = jsonAt(registrations[0].body, "/cross_signature");
  EXPECT_TRUE(sshKeygenVerifies(oldPub, "vellum-rotate", newPub, cross));
  EXPECT_FALSE(sshKeygenVerifies(newPub, "vellum-rotate", newPub, cross));

  EXPECT_EQ(storedMember(sb, "identity_key_path"), "keys/next_identity");
  EXPECT_EQ(storedMember(sb, "identity_pub"), newPub);
  // The existing keyset is left alone until the next change.
  EXPECT_EQ(fetch(srv, "bob").envelope.Payload, before.envelope.Payload);

  const util::Time started = util::now();
  const RunResult refresh = sb.vellum({"refresh"});
  ASSERT_EQ(refresh.status, 0) << refresh.err;
  const Held after = fetch(srv, "bob");
  EXPECT_EQ(after.ks.Sequence, 2u);
  expectFreshlySigned(after, started, newPub);
  EXPECT_FALSE(sshKeygenVerifies(oldPub, "vellum-keyset", after.envelope.Payload, after.envelope.Signature));
}

// A logged-in home without going through the device flow: the
// configuration as login writes it.
void loggedInByHand(const Sandbox& sb, const std::string& server, const std::string& handle, const std::string& token) {
  std::filesystem::create_directories(sb.configHome() + "/vellum");
  e2e::writeFile(sb.configFile(), configText(server, token, handle, "", ""), 0600);
}

// An ssh-keygen first on the search path that records its arguments (each
// followed by a NUL) and its standard input in `dir`, then runs the real one,
// or fails when there is none.
RunOptions recordingKeygen(const std::string& dir, const std::string& real) {
  std::filesystem::create_directories(dir + "/bin");
  e2e::writeFile(dir + "/bin/ssh-keygen",
                 "#!/bin/sh\n"
                 "printf '%s\\0' \"$@\" > '" +
                     dir +
                     "/keygen.args'\n"
                     "cat > '" +
                     dir + "/keygen.stdin'\n" +
                     (real.empty() ? std::string("exit 1\n") : "exec '" + real + "' \"$@\"\n"),
                 0755);
  RunOptions o;
  const char* path = std::getenv("PATH");
  o.env = {{"PATH", dir + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin")}};
  // What an inherited standard input would hand on to ssh-keygen.
  o.input = "y\ny\n";
  return o;
}

TEST(WriteInit, SshKeygenGetsItsEightArgumentsAndNoInput) {
  DevServer srv;
  const RunResult which = e2e::run("sh", {"-c", "command -v ssh-keygen"});
  ASSERT_EQ(which.status, 0);
  const std::string real(util::trimSpace(which.out));

  struct Case {
    std::string handle;
    std::string keygen;  // empty: a failing one
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"hal", real, 0, ""},
      // A configuration edited by hand: the comment is the prefix alone.
      {"", "", 1, "error: ssh-keygen failed: exit status 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    Sandbox sb;
    // The failing case never reaches the service.
    loggedInByHand(sb, srv.url(), c.handle, c.keygen.empty() ? "unused-token" : srv.tokenFor(c.handle));
    const std::string keyPath = sb.home() + "/.ssh/vellum_identity";
    const RunResult r = sb.vellum({"init"}, recordingKeygen(sb.home(), c.keygen));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out.rfind("Generating identity key at " + keyPath + " " + kEllipsis + "\n", 0), 0u) << r.out;

    const std::vector<std::string> want = {"-t", "ed25519", "-N", "", "-C", "vellum-identity-" + c.handle,
                                           "-f", keyPath};
    std::string wantBytes;
    for (const auto& a : want) wantBytes += a + std::string(1, '\0');
    EXPECT_EQ(e2e::readFile(sb.home() + "/keygen.args"), wantBytes);
    EXPECT_EQ(e2e::readFile(sb.home() + "/keygen.stdin"), "");
    if (c.status == 0) {
      EXPECT_EQ(util::fields(trimmedFile(keyPath + ".pub")).at(2), "vellum-identity-hal");
    }
  }
}

// The success lines printed before a failure come before the error line, also
// when both streams go into one pipe; what was done stays done.
TEST(WriteInit, LinesBeforeAFailureStayInOrder) {
  DevServer srv;
  Sandbox sb;
  loggedInByHand(sb, srv.url(), "ivy", srv.tokenFor("ivy"));
  const std::string keyPath = sb.home() + "/.ssh/vellum_identity";
  std::filesystem::create_directories(sb.home() + "/.ssh");
  const std::string pub = keygen(keyPath, "ivy");
  // The public half registers, but the first keyset cannot be signed.
  e2e::writeFile(keyPath, "not a private key\n", 0600);

  const RunResult r = sb.runProgram("sh", {"-c", "exec \"$0\" \"$@\" 2>&1", e2e::vellumPath(), "init"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  const std::string registered = kCheck + "identity key registered: " + fingerprintOf(pub) + "\nerror: ";
  EXPECT_EQ(r.out.rfind(registered, 0), 0u) << r.out;
  EXPECT_EQ(r.out.find('\n', registered.size()), r.out.size() - 1) << r.out;  // one error line, last

  EXPECT_EQ(storedMember(sb, "identity_key_path"), keyPath);
  EXPECT_EQ(storedMember(sb, "identity_pub"), pub);
  EXPECT_FALSE(tryFetch(srv, "ivy"));
}

// Only a 404 for the keyset publishes the first one: a look-up that fails
// otherwise publishes nothing, prints nothing and is no error.
TEST(WriteInit, FailedKeysetLookUpPublishesNothing) {
  DevServer srv;
  RecordingProxy proxy(srv);
  Sandbox sb;
  loggedInByHand(sb, proxy.url(), "jo", srv.tokenFor("jo"));
  std::filesystem::create_directories(sb.home() + "/.ssh");
  const std::string pub = keygen(sb.home() + "/.ssh/vellum_identity", "jo");
  const std::string fp = fingerprintOf(pub);
  proxy.failGets("/v1/users/jo/keyset");

  const RunResult r = sb.vellum({"init"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kCheck + "identity key registered: " + fp + "\n" + initHints("jo", fp));
  const auto reqs = proxy.since(0);
  EXPECT_EQ(matching(reqs, "POST", "/v1/account/identity-key").size(), 1u);
  EXPECT_EQ(matching(reqs, "GET", "/v1/users/jo/keyset").size(), 1u);
  EXPECT_TRUE(matching(reqs, "POST", "/v1/keysets").empty());
  EXPECT_FALSE(tryFetch(srv, "jo"));
  EXPECT_EQ(storedMember(sb, "identity_pub"), pub);
}

// --- publish ---

// carol, logged in through the recording proxy with an identity key, an agent
// of her own, and key files to publish in every way a proof of possession can
// be made.
class WritePublishProofs : public testing::Test {
 protected:
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string pub;
    std::string label;
    std::optional<util::Duration> expires;
    bool withAgent;
    std::optional<std::string> attestationB64, challengeB64;  // none: "attestations":null
  };

  void SetUp() override {
    ASSERT_EQ(loginApproved(sb, srv, "carol", {"--server", proxy.url()}).status, 0);
    ASSERT_EQ(sb.vellum({"init"}).status, 0);
    identityPub = trimmedFile(sb.home() + "/.ssh/vellum_identity.pub");
  }

  // The challenge is asked for with the whole line, comment included; the
  // proof is the new key's signature over it.
  void expectRequests(const Case& c, const std::string& fp, std::size_t mark) const {
    const auto reqs = proxy.since(mark);
    const auto challenges = matching(reqs, "POST", "/v1/challenges");
    ASSERT_EQ(challenges.size(), 1u);
    EXPECT_EQ(challenges[0].body, "{\"public_key\":" + util::jsonString(c.pub) + "}");
    const auto uploads = matching(reqs, "POST", "/v1/keysets");
    ASSERT_EQ(uploads.size(), 1u);
    const std::string& body = uploads[0].body;
    EXPECT_EQ(jsonAt(body, "/pops/0/fingerprint"), fp);
    const std::string challenge = jsonAt(body, "/pops/0/challenge");
    EXPECT_TRUE(sshKeygenVerifies(c.pub, "vellum-pop", challenge, jsonAt(body, "/pops/0/signature")));
    EXPECT_THROW(jsonAt(body, "/pops/1/fingerprint"), std::runtime_error);
    if (c.attestationB64) {
      EXPECT_EQ(jsonAt(body, "/attestations/0/fingerprint"), fp);
      EXPECT_EQ(jsonAt(body, "/attestations/0/blob_b64"), *c.attestationB64);
      EXPECT_EQ(jsonAt(body, "/attestations/0/challenge_b64"), *c.challengeB64);
    } else {
      EXPECT_NE(body.find("\"attestations\":null"), std::string::npos) << body;
    }
  }

  // The keyset is the one before it plus the new key, signed just now; then
  // it is the one before the next.
  void expectKeyset(const Case& c, const std::string& fp, const util::Time& started) {
    const Held h = fetch(srv, "carol");
    EXPECT_EQ(h.ks.Sequence, sequence);
    expectFreshlySigned(h, started, identityPub);
    ASSERT_EQ(h.ks.Keys.size(), keys.size() + 1);
    // Earlier entries are carried over unchanged, in order.
    EXPECT_TRUE(std::equal(keys.begin(), keys.end(), h.ks.Keys.begin()));
    const keyset::Key& k = h.ks.Keys.back();
    EXPECT_EQ(k.PublicKey, twoFields(c.pub));  // never the comment
    EXPECT_EQ(k.Fingerprint, fp);
    EXPECT_EQ(k.Label, c.label);
    expectWholeUTCSeconds(k.AddedAt, "added_at");
    EXPECT_FALSE(k.AddedAt.before(started.truncateSeconds()));
    EXPECT_FALSE(k.AddedAt.after(h.ks.IssuedAt));
    ASSERT_TRUE(k.PossessionVerifiedAt);
    EXPECT_EQ(*k.PossessionVerifiedAt, k.AddedAt);
    if (c.expires) {
      ASSERT_TRUE(k.ExpiresAt);
      EXPECT_EQ(k.ExpiresAt->since(k.AddedAt), *c.expires);
      expectWholeUTCSeconds(*k.ExpiresAt, "expires_at");
    } else {
      EXPECT_FALSE(k.ExpiresAt);
    }
    EXPECT_FALSE(k.Attestation);
    EXPECT_TRUE(h.ks.Revoked.empty());
    keys = h.ks.Keys;
  }

  DevServer srv;
  RecordingProxy proxy{srv};
  Sandbox sb;
  TempDir agentDir{"vellum-agent"};
  Agent agent{agentDir};
  std::string identityPub;
  std::vector<keyset::Key> keys;  // what the service held before the latest publish
  std::uint64_t sequence = 1;     // of the service's keyset
};

// One publish after another, each carrying over what the ones before it
// published.
TEST_F(WritePublishProofs, FromSiblingKeyFileNamedKeyFileAndAgentAreAccepted) {
  const std::string sibling = keygen(sb.home() + "/.ssh/id_ed25519", "laptop key");
  // Named with a backslash (one file name on this system), no comment, its
  // private half elsewhere.
  const std::string workPub = keygen(sb.home() + "/work_private", "");
  e2e::writeFile(sb.home() + "/pubs\\work.pub", workPub + "\n");
  const std::string upperPub = keygen(sb.home() + "/upper", "");
  e2e::writeFile(sb.home() + "/Upper.PUB", upperPub + "\n");
  const std::string agentPub = keygen(sb.home() + "/agent_only", "in the agent");
  agent.add(sb.home() + "/agent_only");
  std::filesystem::remove(sb.home() + "/agent_only");
  const std::string attestedPub = keygen(sb.home() + "/attested", "attested");
  e2e::writeFile(sb.home() + "/att.bin", std::string("\x01\x02\xff attestation\n", 15));
  e2e::writeFile(sb.home() + "/chal.bin", "challenge bytes");
  const std::string halfPub = keygen(sb.home() + "/half", "half");
  // Options in front, as in an authorized_keys line: what is asked for and
  // stored is the key alone.
  const std::string optionsPub = keygen(sb.home() + "/options_private", "with options");
  e2e::writeFile(sb.home() + "/options.pub", "no-pty,command=\"echo a b\" " + optionsPub + "\n");

  const Case cases[] = {
      {"sibling private key, comment as label",
       {"publish", ".ssh/id_ed25519.pub"},
       sibling,
       "laptop key",
       std::nullopt,
       false,
       std::nullopt,
       std::nullopt},
      {"key file, label from a backslash path, expiry",
       {"publish", "--label=", "pubs\\work.pub", "--expires", "2160h", "--key-file", "work_private"},
       workPub,
       "work",
       util::Duration(2160h),
       false,
       std::nullopt,
       std::nullopt},
      {"upper-case suffix stays",
       {"publish", "Upper.PUB", "--key-file=upper", "--expires", "-5m"},
       upperPub,
       "Upper.PUB",
       std::nullopt,
       false,
       std::nullopt,
       std::nullopt},
      {"key only in the agent",
       {"publish", "agent_only.pub", "--label", "from \"agent\""},
       agentPub,
       "from \"agent\"",
       std::nullopt,
       true,
       std::nullopt,
       std::nullopt},
      {"attestation files",
       {"publish", "attested.pub", "--attestation", "att.bin", "--attestation-challenge", "chal.bin"},
       attestedPub,
       "attested",
       std::nullopt,
       false,
       util::base64Encode(std::string("\x01\x02\xff attestation\n", 15)),
       util::base64Encode("challenge bytes")},
      {"options before the key",
       {"publish", "options.pub", "--key-file", "options_private"},
       optionsPub,
       "with options",
       std::nullopt,
       false,
       std::nullopt,
       std::nullopt},
      {"attestation challenge alone is ignored",
       {"publish", "half.pub", "--attestation-challenge", "chal.bin"},
       halfPub,
       "half",
       std::nullopt,
       false,
       std::nullopt,
       std::nullopt},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fp = fingerprintOf(c.pub);
    const std::size_t mark = proxy.count();
    const util::Time started = util::now();
    const RunResult r = sb.vellum(c.args, c.withAgent ? agent.env() : RunOptions{});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    ++sequence;

    const LogHead head = lastLogEntry(srv, "carol");
    EXPECT_EQ(r.out, "Signing proof-of-possession with " + fp + " " + kEllipsis + "\n" + kCheck + "published " +
                         util::quote(c.label) + " (" + fp + ")\n" + kCheck + "keyset sequence " +
                         std::to_string(sequence) + ", transparency log entry " + std::to_string(head.seq) + " (" +
                         head.hash.substr(0, 16) + kEllipsis + ")\n");
    ASSERT_NO_FATAL_FAILURE(expectRequests(c, fp, mark));
    ASSERT_NO_FATAL_FAILURE(expectKeyset(c, fp, started));
  }
}

TEST(WritePublish, FirstKeysetWhenNoneExistsYet) {
  DevServer srv;
  Sandbox sb;
  // An account with a registered identity key but no keyset: set up over the
  // API, the configuration written as login and init would write it.
  const std::string token = srv.tokenFor("gina");
  std::filesystem::create_directories(sb.home() + "/.ssh");
  const std::string identity = sb.home() + "/.ssh/vellum_identity";
  const std::string identityPub = keygen(identity, "vellum-identity-gina");
  const auto registered =
      srv.post("/v1/account/identity-key",
               "{\"cross_signature\":\"\",\"public_key\":" + util::jsonString(identityPub) + "}", token);
  ASSERT_EQ(registered.status, 200) << registered.body;
  std::filesystem::create_directories(sb.configHome() + "/vellum");
  e2e::writeFile(sb.configFile(), configText(srv.url(), token, "gina", identity, identityPub), 0600);

  const RunResult revoke = sb.vellum({"revoke", "anything"});
  EXPECT_EQ(revoke.status, 1);
  EXPECT_EQ(revoke.err, "error: no keyset published yet\n");
  EXPECT_FALSE(tryFetch(srv, "gina"));

  const std::string pub = keygen(sb.home() + "/first", "first key");
  const util::Time started = util::now();
  const RunResult r = sb.vellum({"publish", "first.pub"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const LogHead head = lastLogEntry(srv, "gina");
  EXPECT_NE(r.out.find("\n" + kCheck + "keyset sequence 1, transparency log entry " + std::to_string(head.seq) + " (" +
                       head.hash.substr(0, 16) + kEllipsis + ")\n"),
            std::string::npos)
      << r.out;
  const Held h = fetch(srv, "gina");
  EXPECT_EQ(h.ks.Sequence, 1u);
  ASSERT_EQ(h.ks.Keys.size(), 1u);
  EXPECT_EQ(h.ks.Keys[0].Fingerprint, fingerprintOf(pub));
  EXPECT_TRUE(h.ks.PGPKeys.empty());
  EXPECT_TRUE(h.ks.Revoked.empty());
  expectFreshlySigned(h, started, identityPub);
}

TEST(WriteCommands, NeedALoginFirst) {
  Sandbox sb;
  const std::string notLoggedIn =
      "error: not logged in " + kDash + " run: vellum login --server https://your-key-server.example\n";
  const std::vector<std::vector<std::string>> commands = {
      {"init"}, {"publish", "key.pub"}, {"revoke", "work"}, {"refresh"}, {"refresh", "--if-needed"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    const RunResult r = sb.vellum(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, notLoggedIn);
  }
  // Nothing generated, nothing written.
  EXPECT_FALSE(std::filesystem::exists(sb.home() + "/.ssh"));
  EXPECT_FALSE(std::filesystem::exists(sb.configFile()));
}

// A key file beside the .pub that cannot be used does not end the search:
// the agent may hold the key. Its reason is told on standard error.
TEST(WritePublish, AnUnusableSiblingKeyFileIsNamedAndTheAgentSigns) {
  DevServer srv;
  Sandbox sb;
  ASSERT_EQ(loginApproved(sb, srv, "dave", {"--server", srv.url()}).status, 0);
  ASSERT_EQ(sb.vellum({"init"}).status, 0);
  TempDir agentDir("vellum-agent");
  Agent agent(agentDir);
  const std::string broken = keygen(sb.home() + "/broken", "broken");
  agent.add(sb.home() + "/broken");
  e2e::writeFile(sb.home() + "/broken",
                 "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n", 0600);
  const std::string other = keygen(sb.home() + "/other", "other");
  const std::string mismatched = keygen(sb.home() + "/mismatched", "mismatched");
  agent.add(sb.home() + "/mismatched");
  std::filesystem::copy_file(sb.home() + "/other", sb.home() + "/mismatched",
                             std::filesystem::copy_options::overwrite_existing);

  const struct {
    const char* name;
    std::string pub;
    std::string note;
  } cases[] = {
      {"unreadable key file", "broken.pub",
       "note: cannot use the key file broken: keyauth: parsing broken: " +
           sshkey::parsePrivateKey(e2e::readFile(sb.home() + "/broken")).error().text() + " — trying the SSH agent\n"},
      {"another key's file", "mismatched.pub",
       "note: the key file mismatched does not match mismatched.pub — trying the SSH agent\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = sb.vellum({"publish", c.pub}, agent.env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.note);
  }
  EXPECT_EQ(fetch(srv, "dave").ks.Keys.size(), 2u);
}

TEST(WritePublish, RSAIdentityKeyHeldOnlyInTheAgentSignsTheKeyset) {
  DevServer srv;
  Sandbox sb;
  ASSERT_EQ(sb.login(srv, "dave").status, 0);
  const std::string identity = sb.home() + "/.ssh/vellum_identity";
  std::filesystem::create_directories(sb.home() + "/.ssh");
  const std::string identityPub = keygen(identity, "dave rsa", "rsa", "3072");
  const RunResult init = sb.vellum({"init"});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  EXPECT_EQ(init.out.find("Generating"), std::string::npos) << init.out;  // an existing key is used

  TempDir agentDir("vellum-agent");
  Agent agent(agentDir);
  agent.add(identity);
  std::filesystem::remove(identity);
  // No key path: the identity signer is the agent's.
  e2e::writeFile(sb.configFile(),
                 configText(storedMember(sb, "server"), storedMember(sb, "token"), "dave", "", identityPub), 0600);

  const std::string newPub = keygen(sb.home() + "/id_new", "new");
  const util::Time started = util::now();
  const RunResult r = sb.vellum({"publish", "id_new.pub"}, agent.env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Held h = fetch(srv, "dave");
  EXPECT_EQ(h.ks.Sequence, 2u);
  ASSERT_EQ(h.ks.Keys.size(), 1u);
  EXPECT_EQ(h.ks.Keys[0].Fingerprint, fingerprintOf(newPub));
  expectFreshlySigned(h, started, identityPub);
  auto blob = sshsig::dearmor(h.envelope.Signature);
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_NE(blob->find("rsa-sha2-512"), std::string::npos);

  // Without the agent there is no identity signer, before anything is read.
  const RunResult noAgent = sb.vellum({"publish", "id_new.pub"});
  EXPECT_EQ(noAgent.status, 1);
  EXPECT_EQ(noAgent.out, "");
  // The sandbox has no SSH_AUTH_SOCK: the error says so, not the Windows pipe advice.
  EXPECT_EQ(noAgent.err.rfind("error: keyauth: no SSH agent: SSH_AUTH_SOCK is not set — ", 0), 0u) << noAgent.err;
}

// erin, logged in through the recording proxy with an identity key, with key
// files that cannot be published as they are; key one is published already,
// labelled with key two's fingerprint.
class WritePublishRefused : public testing::Test {
 protected:
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    std::string err;  // whole, or its start when errIsPrefix
    bool errIsPrefix;
    std::size_t challenges;
  };

  void SetUp() override {
    ASSERT_EQ(loginApproved(sb, srv, "erin", {"--server", proxy.url()}).status, 0);
    ASSERT_EQ(sb.vellum({"init"}).status, 0);

    one = keygen(sb.home() + "/one", "one");
    two = keygen(sb.home() + "/two", "two");
    keygen(sb.home() + "/three", "three");
    std::filesystem::rename(sb.home() + "/three", sb.home() + "/three_private");
    four = keygen(sb.home() + "/four", "four");
    keygen(sb.home() + "/weak", "weak", "rsa", "2048");
    e2e::writeFile(sb.home() + "/junk.pub", "this is no key\n");
    // Files people take for a public key: a certificate, and the RFC 4716 form.
    keygen(sb.home() + "/ca", "ca");
    ASSERT_EQ(
        e2e::run("ssh-keygen", {"-q", "-s", sb.home() + "/ca", "-I", "four", "-n", "erin", sb.home() + "/four.pub"})
            .status,
        0);
    const RunResult rfc4716 = e2e::run("ssh-keygen", {"-e", "-f", sb.home() + "/four.pub"});
    ASSERT_EQ(rfc4716.status, 0) << rfc4716.err;
    e2e::writeFile(sb.home() + "/four-rfc4716.pub", rfc4716.out);
    fpOne = fingerprintOf(one);
    fpTwo = fingerprintOf(two);
    fpFour = fingerprintOf(four);

    // Key one carries key two's fingerprint as its label.
    ASSERT_EQ(sb.vellum({"publish", "one.pub", "--label", fpTwo}).status, 0);
  }

  // Each refused: its output and error, the challenges it asked for, no
  // keyset sent, and the service's keyset as it was.
  void expectUnchanged(const std::vector<Case>& table) const {
    for (const auto& c : table) {
      SCOPED_TRACE(c.name);
      const Held before = fetch(srv, "erin");
      const std::size_t mark = proxy.count();
      const RunResult r = sb.vellum(c.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, c.out);
      if (c.errIsPrefix) {
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      } else {
        EXPECT_EQ(r.err, c.err);
      }
      const auto reqs = proxy.since(mark);
      EXPECT_EQ(matching(reqs, "POST", "/v1/challenges").size(), c.challenges);
      EXPECT_TRUE(matching(reqs, "POST", "/v1/keysets").empty());
      EXPECT_EQ(fetch(srv, "erin").envelope.Payload, before.envelope.Payload);
    }
  }

  DevServer srv;
  RecordingProxy proxy{srv};
  Sandbox sb;
  std::string one, two, four;  // .pub lines
  std::string fpOne, fpTwo, fpFour;
  const std::string signing = "Signing proof-of-possession with ";
};

TEST_F(WritePublishRefused, RefusedKeysPublishNothing) {
  const std::vector<Case> cases = {
      {"no path", {"publish"}, "", "error: usage: vellum publish PUBKEY.pub [flags]\n", false, 0},
      {"two paths",
       {"publish", "one.pub", "two.pub"},
       "",
       "error: usage: vellum publish PUBKEY.pub [flags]\n",
       false,
       0},
      {"missing file", {"publish", "gone.pub"}, "", "error: open gone.pub: no such file or directory\n", false, 0},
      {"not a key", {"publish", "junk.pub"}, "", "error: keyset: bad public key line: ", true, 0},
      {"certificate",
       {"publish", "four-cert.pub"},
       "",
       "error: keyset: bad public key line: sshkey: \"ssh-ed25519-cert-v01@openssh.com\" is an OpenSSH certificate, "
       "which is not accepted: use the public key it certifies\n",
       false,
       0},
      {"RFC 4716 file",
       {"publish", "four-rfc4716.pub"},
       "",
       "error: keyset: bad public key line: sshkey: an RFC 4716 public key file is not accepted: convert it with "
       "ssh-keygen -i -f FILE\n",
       false,
       0},
      {"weak RSA",
       {"publish", "weak.pub"},
       "",
       "error: keyset: RSA keys below 3072 bits are not accepted (got 2048)\n",
       false,
       0},
      {"already published", {"publish", "one.pub"}, "", "error: key " + fpOne + " is already published\n", false, 0},
      {"label equals its fingerprint",
       {"publish", "two.pub"},
       "",
       "error: key " + fpTwo + " is already published\n",
       false,
       0},
      {"no private key, no agent",
       {"publish", "three.pub"},
       "",
       "error: cannot sign with the new key (needed for proof-of-possession): keyauth: no SSH agent: "
       "SSH_AUTH_SOCK is not set — ",
       true,
       1},
      {"key file of another key",
       {"publish", "three.pub", "--key-file", "one"},
       "",
       "error: cannot sign with the new key (needed for proof-of-possession): keyauth: one does not match the "
       "public key\n",
       false,
       1},
      {"attestation file missing",
       {"publish", "four.pub", "--attestation", "nope.bin"},
       signing + fpFour + " " + kEllipsis + "\n",
       "error: open nope.bin: no such file or directory\n",
       false,
       1},
  };
  expectUnchanged(cases);
}

// Once revoked, a key passes the duplicate check, proves possession, and is
// then refused by the keyset rules.
TEST_F(WritePublishRefused, ARevokedKeyIsRefusedByTheKeysetRules) {
  ASSERT_EQ(sb.vellum({"revoke", fpOne}).status, 0);
  expectUnchanged({{"revoked earlier",
                    {"publish", "one.pub"},
                    signing + fpOne + " " + kEllipsis + "\n",
                    "error: keyset: fingerprint " + fpOne + " is both active and revoked\n",
                    false,
                    1}});
}

// --- revoke and refresh ---

// Signs `ks` with the identity key file and stores it as is.
void storeCrafted(const DevServer& srv, const keyset::Keyset& ks, const std::string& identityPath) {
  auto signer = sshkey::parsePrivateKey(e2e::readFile(identityPath));
  if (!signer) throw std::runtime_error(signer.error().text());
  auto s = keyset::Sign(ks, **signer);
  if (!s) throw std::runtime_error("signing a crafted keyset: " + s.error().text());
  const auto r = srv.post("/v1/test/keyset", "{\"handle\":" + util::jsonString(ks.Handle) + ",\"payload_b64\":" +
                                                 util::jsonString(util::base64Encode(s->Payload)) +
                                                 ",\"signature\":" + util::jsonString(s->Signature) + "}");
  if (r.status != 200) throw std::runtime_error("storing a crafted keyset: " + r.body);
}

std::string gpgFingerprint(const Sandbox& sb) {
  const RunResult r = sb.runProgram("gpg", {"--batch", "--with-colons", "--list-keys"});
  const auto at = r.out.find("\nfpr:");
  if (at == std::string::npos) throw std::runtime_error("no gpg key: " + r.out + r.err);
  const auto end = r.out.find('\n', at + 1);
  const std::string line = r.out.substr(at + 1, end - at - 2);  // without the final ':'
  return line.substr(line.rfind(':') + 1);
}

// frank's account after the real commands published three SSH keys (labelled
// "shared", "laptop" and "laptop") and an OpenPGP key (labelled "shared"):
// keyset sequence 5, a fresh window.
class WriteRevokeRefresh : public testing::Test {
 protected:
  void SetUp() override {
    loginAndInit(sb, srv, "frank");
    identityPath = sb.home() + "/.ssh/vellum_identity";
    identityPub = trimmedFile(identityPath + ".pub");
    fp1 = fingerprintOf(keygen(sb.home() + "/s1", "s1"));
    fp2 = fingerprintOf(keygen(sb.home() + "/s2", "s2"));
    fp3 = fingerprintOf(keygen(sb.home() + "/s3", "s3"));
    ASSERT_EQ(sb.vellum({"publish", "s1.pub", "--label", "shared"}).status, 0);
    ASSERT_EQ(sb.vellum({"publish", "s2.pub", "--label", "laptop"}).status, 0);
    ASSERT_EQ(sb.vellum({"publish", "s3.pub", "--label", "laptop"}).status, 0);
    const RunResult gen =
        sb.runProgram("gpg", {"--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key",
                              "Frank <frank@example.org>", "ed25519", "sign", "never"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    gpgFp = gpgFingerprint(sb);
    const RunResult pgp = sb.vellum({"publish-gpg", gpgFp, "--label", "shared"});
    ASSERT_EQ(pgp.status, 0) << pgp.out << pgp.err;
    current = fetch(srv, "frank");
    ASSERT_EQ(current.ks.Sequence, 5u);
    ASSERT_EQ(current.ks.PGPKeys.size(), 1u);
  }

  // Revokes the first SSH key with the real command, so that there is a
  // revocation to carry over; `current` is then what the service holds.
  void revokeOne() {
    const RunResult r = sb.vellum({"revoke", fp1});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    current = fetch(srv, "frank");
    ASSERT_EQ(current.ks.Revoked.size(), 1u);
  }

  // The current keyset under the next sequence, for a test to change and
  // store through the test hook as the commands would never write it.
  keyset::Keyset craftedNext() const {
    keyset::Keyset crafted = current.ks;
    crafted.Sequence = current.ks.Sequence + 1;
    return crafted;
  }

  // The service's keyset after a refresh that re-signed `before` just now.
  void expectReSigned(const RunResult& r, const keyset::Keyset& before, const util::Time& started) const {
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(kCheck + "keyset re-signed: sequence " + std::to_string(before.Sequence + 1) + ",", 0), 0u)
        << r.out;
    const Held after = fetch(srv, "frank");
    EXPECT_EQ(after.ks.Sequence, before.Sequence + 1);
    expectFreshlySigned(after, started, identityPub);
    EXPECT_EQ(after.ks.Keys, before.Keys);
    EXPECT_EQ(after.ks.PGPKeys, before.PGPKeys);
    EXPECT_EQ(after.ks.Revoked, before.Revoked);
  }

  DevServer srv{std::vector<std::string>{"--test-hooks"}};
  Sandbox sb;
  std::string identityPath, identityPub;
  std::string fp1, fp2, fp3, gpgFp;
  Held current;
};

TEST_F(WriteRevokeRefresh, RefusedLookupsPublishNothing) {
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const Refusal refusals[] = {
      {{"revoke"}, "error: usage: vellum revoke LABEL|FINGERPRINT [--reason R]\n"},
      {{"revoke", "a", "b"}, "error: usage: vellum revoke LABEL|FINGERPRINT [--reason R]\n"},
      {{"revoke", "shared"},
       "error: \"shared\" matches both an SSH key and a GPG key " + kDash + " use a fingerprint\n"},
      {{"revoke", "nope"}, "error: no active key matches \"nope\"\n"},
      // SSH fingerprints only whole and exact.
      {{"revoke", fp1.substr(7)}, "error: no active key matches " + util::quote(fp1.substr(7)) + "\n"},
      {{"refresh", "extra"}, "error: usage: vellum refresh [--if-needed] [--min-remaining DUR]\n"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = sb.vellum(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(fetch(srv, "frank").envelope.Payload, current.envelope.Payload);
}

// Each revocation is the keyset before it less one key, plus its record; the
// last leaves no key at all.
TEST_F(WriteRevokeRefresh, RevokesByLabelFingerprintAndKeyIDUntilNoKeyIsLeft) {
  struct Revocation {
    std::string name;
    std::vector<std::string> args;
    std::string fingerprint, label, reason;
  };
  std::string lowerKeyID = gpgFp.substr(gpgFp.size() - 16);
  std::transform(lowerKeyID.begin(), lowerKeyID.end(), lowerKeyID.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  const Revocation revocations[] = {
      // Two keys share the label: the first in stored order goes.
      {"label", {"revoke", "laptop", "--reason", "lost \"it\""}, fp2, "laptop", "lost \"it\""},
      {"SSH fingerprint", {"revoke", fp1}, fp1, "shared", ""},
      {"GPG long key ID", {"revoke", "0x" + lowerKeyID}, gpgFp, "shared", ""},
      {"the last key", {"revoke", "--reason=done", fp3}, fp3, "laptop", "done"},
  };
  for (const auto& c : revocations) {
    SCOPED_TRACE(c.name);
    const util::Time started = util::now();
    const RunResult r = sb.vellum(c.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Held next = fetch(srv, "frank");
    const LogHead head = lastLogEntry(srv, "frank");
    EXPECT_EQ(r.out, kCheck + "revoked " + util::quote(c.label) + " (" + c.fingerprint + ")\n" + kCheck +
                         "keyset sequence " + std::to_string(next.ks.Sequence) + ", log entry " +
                         std::to_string(head.seq) + " " + kDash + " revocation is permanent history\n");
    EXPECT_EQ(next.ks.Sequence, current.ks.Sequence + 1);
    expectFreshlySigned(next, started, identityPub);

    std::vector<keyset::Key> keys;
    for (const auto& k : current.ks.Keys) {
      if (k.Fingerprint != c.fingerprint) keys.push_back(k);
    }
    std::vector<keyset::PGPKey> pgpKeys;
    for (const auto& k : current.ks.PGPKeys) {
      if (k.Fingerprint != c.fingerprint) pgpKeys.push_back(k);
    }
    EXPECT_EQ(next.ks.Keys, keys);
    EXPECT_EQ(next.ks.PGPKeys, pgpKeys);
    ASSERT_EQ(next.ks.Revoked.size(), current.ks.Revoked.size() + 1);
    EXPECT_TRUE(std::equal(current.ks.Revoked.begin(), current.ks.Revoked.end(), next.ks.Revoked.begin()));
    const keyset::Revocation& rev = next.ks.Revoked.back();
    EXPECT_EQ(rev.Fingerprint, c.fingerprint);
    EXPECT_EQ(rev.Label, c.label);
    EXPECT_EQ(rev.Reason, c.reason);
    EXPECT_FALSE(rev.RevokedAt.before(started.truncateSeconds()));
    EXPECT_FALSE(rev.RevokedAt.after(next.ks.IssuedAt));
    expectWholeUTCSeconds(rev.RevokedAt, "revoked_at");
    current = next;
  }
  EXPECT_NE(current.envelope.Payload.find("\"keys\": []"), std::string::npos);
  EXPECT_EQ(current.envelope.Payload.find("pgp_keys"), std::string::npos);
  EXPECT_EQ(current.envelope.Payload.find("\"reason\": \"\""), std::string::npos);
}

// refresh: a new window, the keys, OpenPGP keys and revocations carried over.
TEST_F(WriteRevokeRefresh, RefreshCarriesEverythingOver) {
  revokeOne();
  const util::Time started = util::now();
  const RunResult r = sb.vellum({"refresh"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Held refreshed = fetch(srv, "frank");
  EXPECT_EQ(r.out, kCheck + "keyset re-signed: sequence " + std::to_string(current.ks.Sequence + 1) + ", valid until " +
                       util::formatRFC3339Seconds(refreshed.ks.ValidUntil) + "\n");
  expectReSigned(r, current.ks, started);
}

TEST_F(WriteRevokeRefresh, IfNeededReSignsOnlyBelowTheMinimumRemaining) {
  // With plenty of validity left, --if-needed does nothing.
  RunResult r = sb.vellum({"refresh", "--if-needed"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "keyset valid until " + util::formatRFC3339Seconds(current.ks.ValidUntil) +
                       " (168h0m0s remaining) " + kDash + " nothing to do\n");
  EXPECT_EQ(fetch(srv, "frank").envelope.Payload, current.envelope.Payload);

  // A larger minimum re-signs.
  const util::Time started = util::now();
  r = sb.vellum({"refresh", "--min-remaining", "200h", "--if-needed"});
  expectReSigned(r, current.ks, started);
}

// A window the commands never make themselves, stored through the test hook:
// about 100 hours left, written with an offset.
TEST_F(WriteRevokeRefresh, IfNeededReadsAWindowWrittenWithAnOffset) {
  keyset::Keyset crafted = craftedNext();
  const util::Time issued = util::now().truncateSeconds().add(-68h);
  crafted.IssuedAt = issued.withOffset(2 * 3600);
  crafted.ValidUntil = issued.add(168h).withOffset(2 * 3600);
  storeCrafted(srv, crafted, identityPath);
  RunResult r = sb.vellum({"refresh", "--if-needed"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "keyset valid until " + util::formatRFC3339Seconds(crafted.ValidUntil) + " (100h0m0s remaining) " +
                       kDash + " nothing to do\n");
  EXPECT_NE(r.out.find("+02:00 (100h0m0s"), std::string::npos) << r.out;
  // With a minimum of zero, any validity left is enough.
  r = sb.vellum({"refresh", "--if-needed", "--min-remaining=0"});
  EXPECT_EQ(r.out.rfind("keyset valid until ", 0), 0u) << r.out;
  EXPECT_EQ(fetch(srv, "frank").ks.Sequence, crafted.Sequence);
}

// A window that has passed, holding a key that expired: re-signed, the
// expired key kept.
TEST_F(WriteRevokeRefresh, APassedWindowIsReSignedWithTheExpiredKeyKept) {
  revokeOne();
  const std::string s4 = keygen(sb.home() + "/s4", "s4");
  const util::Time issued = util::now().truncateSeconds().add(-68h);
  keyset::Key expired;
  expired.PublicKey = twoFields(s4);
  expired.Fingerprint = fingerprintOf(s4);
  expired.Label = "old";
  expired.AddedAt = issued.add(-300h).utc();
  expired.ExpiresAt = issued.add(-100h).utc();
  keyset::Keyset crafted = craftedNext();
  crafted.Keys = {expired};
  crafted.IssuedAt = issued.add(-200h).utc();
  crafted.ValidUntil = issued.add(-32h).utc();
  storeCrafted(srv, crafted, identityPath);

  const util::Time started = util::now();
  const RunResult r = sb.vellum({"refresh", "--if-needed"});
  expectReSigned(r, crafted, started);
}

// The passphrase of an encrypted identity key is asked for only when a
// re-sign happens; here, with standard input not a console, asking fails.
TEST_F(WriteRevokeRefresh, AnEncryptedIdentityKeyIsAskedForOnlyWhenSigning) {
  const std::string encrypted = sb.home() + "/encrypted_identity";
  std::filesystem::copy_file(identityPath, encrypted);
  std::filesystem::permissions(encrypted, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_EQ(e2e::run("ssh-keygen", {"-q", "-p", "-P", "", "-N", "secret words", "-f", encrypted}).status, 0);
  e2e::writeFile(sb.configFile(),
                 configText(storedMember(sb, "server"), storedMember(sb, "token"), "frank", encrypted, identityPub),
                 0600);
  keyset::Keyset crafted = craftedNext();
  crafted.ValidUntil = util::now().truncateSeconds().add(100h);
  crafted.IssuedAt = crafted.ValidUntil.add(-168h);
  storeCrafted(srv, crafted, identityPath);
  RunResult r = sb.vellum({"refresh", "--if-needed"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = sb.vellum({"refresh"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Enter passphrase for " + encrypted + ": "), std::string::npos) << r.err;
  EXPECT_EQ(fetch(srv, "frank").ks.Sequence, crafted.Sequence);

  // The other commands ask for it first of all: the failed prompt ends them
  // before the file, the gpg export or the keyset fetch (from a service that
  // is gone), each of which would fail with its own error.
  std::string downURL;
  {
    DevServer gone;
    downURL = gone.url();
  }
  e2e::writeFile(sb.configFile(), configText(downURL, storedMember(sb, "token"), "frank", encrypted, identityPub),
                 0600);
  struct IdentityFirst {
    std::vector<std::string> args;
    std::string laterError;
  };
  const IdentityFirst identityFirst[] = {
      {{"revoke", "nope"}, downURL},
      {{"publish", "missing.pub"}, "open missing.pub"},
      {{"publish-gpg", "nobody@example.org"}, "gpg exported nothing"},
  };
  for (const auto& c : identityFirst) {
    SCOPED_TRACE(c.args.front());
    r = sb.vellum(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Enter passphrase for " + encrypted + ": ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find(c.laterError), std::string::npos) << r.err;
  }
}

// --- mistakes caught before anything is signed ---

// What reaches the service in a run: no challenge, no keyset, no
// registration, when a mistake is refused.
struct Sent {
  std::size_t challenges, uploads, registrations;
};
Sent sentSince(const RecordingProxy& proxy, std::size_t mark) {
  const auto reqs = proxy.since(mark);
  return {matching(reqs, "POST", "/v1/challenges").size(), matching(reqs, "POST", "/v1/keysets").size(),
          matching(reqs, "POST", "/v1/account/identity-key").size()};
}

// kim, logged in through the recording proxy with an identity key, with files
// that are easy to take for the public key to publish or the old identity
// key to rotate from.
class WriteMistakes : public testing::Test {
 protected:
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };

  void SetUp() override {
    ASSERT_EQ(loginApproved(sb, srv, "kim", {"--server", proxy.url()}).status, 0);
    ASSERT_EQ(sb.vellum({"init"}).status, 0);
    identityPub = trimmedFile(home + "/.ssh/vellum_identity.pub");
    identityFp = fingerprintOf(identityPub);

    keygen(home + "/laptop", "laptop");
    keygen(home + "/ec_pem", "pem", "ecdsa");
    ASSERT_EQ(e2e::run("ssh-keygen", {"-q", "-p", "-P", "", "-N", "", "-m", "PEM", "-f", home + "/ec_pem"}).status, 0);
    std::filesystem::remove(home + "/ec_pem.pub");
    keygen(home + "/ec_p8", "p8", "ecdsa");
    ASSERT_EQ(e2e::run("ssh-keygen", {"-q", "-p", "-P", "", "-N", "", "-m", "PKCS8", "-f", home + "/ec_p8"}).status, 0);
    std::filesystem::copy_file(home + "/laptop", home + "/oops.pub");
    // The identity key's public half under another name and comment.
    e2e::writeFile(home + "/copy.pub", twoFields(identityPub) + " not my identity\n");
    plain = keygen(home + "/plain", "");
    e2e::writeFile(home + "/escape.pub", twoFields(plain) + " evil\x1b[2J\n");
    e2e::writeFile(home + "/ke\ty.pub", twoFields(plain) + "\n");
    ASSERT_EQ(e2e::readFile(home + "/ec_pem").rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
    ASSERT_EQ(e2e::readFile(home + "/ec_p8").rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  }

  // Each refused with its error before anything reached the service: no
  // challenge, no keyset, no registration; the keyset and the configuration
  // as they were.
  void expectRefused(const std::vector<Case>& cases) const {
    const std::string configured = e2e::readFile(sb.configFile());
    const Held before = fetch(srv, "kim");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t mark = proxy.count();
      const RunResult r = sb.vellum(c.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
      const Sent sent = sentSince(proxy, mark);
      EXPECT_EQ(sent.challenges, 0u);
      EXPECT_EQ(sent.uploads, 0u);
      EXPECT_EQ(sent.registrations, 0u);
      EXPECT_EQ(fetch(srv, "kim").envelope.Payload, before.envelope.Payload);
      EXPECT_EQ(e2e::readFile(sb.configFile()), configured);
    }
  }

  // The error for --rotate-from naming the new identity key as `given`.
  std::string sameKey(const std::string& given) const {
    return "error: --rotate-from " + given + " is the new identity key itself (" + identityFp + ") " + kDash +
           " name the previous identity key there, and the new one with --identity-key\n";
  }

  DevServer srv;
  RecordingProxy proxy{srv};
  Sandbox sb;
  const std::string home = sb.home();
  std::string identityPub, identityFp;
  std::string plain;  // the .pub line of a key with no comment
};

TEST_F(WriteMistakes, PrivateKeysAndTheIdentityKeyAreNotPublished) {
  const std::string identityKey = "error: " + identityFp + " is your identity key, which signs your keysets " + kDash +
                                  " it is not published as a login key; publish another key\n";
  expectRefused({
      {"private key beside its .pub",
       {"publish", "laptop"},
       "error: laptop is a private key " + kDash + " publish its public half: vellum publish laptop.pub\n"},
      {"PEM private key without a .pub",
       {"publish", "ec_pem"},
       "error: ec_pem is a private key " + kDash +
           " publish its public half, a .pub file (ssh-keygen -y -f ec_pem prints it)\n"},
      {"PKCS #8 private key",
       {"publish", "ec_p8"},
       "error: ec_p8 is a private key " + kDash + " publish its public half: vellum publish ec_p8.pub\n"},
      {"private key named .pub",
       {"publish", "oops.pub"},
       "error: oops.pub is a private key " + kDash +
           " publish its public half, a .pub file (ssh-keygen -y -f oops.pub prints it)\n"},
      {"the identity key", {"publish", ".ssh/vellum_identity.pub"}, identityKey},
      {"the identity key under another comment", {"publish", "copy.pub", "--label", "work"}, identityKey},
  });
}

TEST_F(WriteMistakes, LabelsWithControlCharactersAreRefused) {
  const std::string controlLabel =
      " has a control character, which an authorized_keys line cannot hold " + kDash + " choose another with --label\n";
  expectRefused({
      {"tab in --label",
       {"publish", "plain.pub", "--label", "work\tlaptop"},
       "error: label \"work\\tlaptop\"" + controlLabel},
      {"line feed in --label",
       {"publish", "plain.pub", "--label=a\nssh-ed25519 AAAA evil"},
       "error: label \"a\\nssh-ed25519 AAAA evil\"" + controlLabel},
      {"DEL in --label", {"publish", "plain.pub", "--label", "desk\x7f"}, "error: label \"desk\\x7f\"" + controlLabel},
      {"escape in the comment", {"publish", "escape.pub"}, "error: label \"evil\\x1b[2J\"" + controlLabel},
      {"tab in the file name", {"publish", "ke\ty.pub"}, "error: label \"ke\\ty\"" + controlLabel},
  });
}

TEST_F(WriteMistakes, RotatingFromTheNewIdentityKeyItselfIsRefused) {
  // A copy of the identity key pair elsewhere is the same key.
  std::filesystem::create_directories(home + "/copies");
  std::filesystem::copy_file(home + "/.ssh/vellum_identity", home + "/copies/id");
  std::filesystem::copy_file(home + "/.ssh/vellum_identity.pub", home + "/copies/id.pub");
  expectRefused({
      {"rotate from the default identity key itself",
       {"init", "--rotate-from", ".ssh/vellum_identity"},
       sameKey(".ssh/vellum_identity")},
      {"rotate from the same key by another path",
       {"init", "--identity-key", ".ssh/vellum_identity", "--rotate-from", home + "/.ssh/vellum_identity"},
       sameKey(home + "/.ssh/vellum_identity")},
      {"rotate from a copy of the new key",
       {"init", "--identity-key", "copies/id", "--rotate-from", ".ssh/vellum_identity"},
       sameKey(".ssh/vellum_identity")},
  });
}

// Printable text beyond ASCII is a label like any other, and the account
// stays one that sync can install.
TEST_F(WriteMistakes, PrintableTextBeyondASCIIIsALabel) {
  const RunResult ok = sb.vellum({"publish", "plain.pub", "--label", "Zo\xc3\xab's \xe2\x98\x95 laptop"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(fetch(srv, "kim").ks.Keys.back().Label, "Zo\xc3\xab's \xe2\x98\x95 laptop");
  const RunResult dry = sb.vellum({"sync", "kim", "nowhere.example", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "# >>> vellum:kim >>>\n" + twoFields(plain) + " kim/Zo\xc3\xab's \xe2\x98\x95 laptop\n" +
                         "# <<< vellum:kim <<<\n");
}

// --- a rotation made on this machine ---

// After init --rotate-from here, whichever command publishes the first keyset
// under the new key teaches this machine's trust store the new identity: the
// user's own verify passes, while another reader is told of the change.
TEST(WriteRotation, ThisMachineLearnsTheNewIdentityOtherReadersSeeTheChange) {
  DevServer srv;
  struct Case {
    std::string handle;
    std::vector<std::string> publishes;
  };
  const Case cases[] = {
      {"rot-refresh", {"refresh"}},
      {"rot-publish", {"publish", "next.pub"}},
      {"rot-revoke", {"revoke", "first"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    Sandbox owner;
    Sandbox reader;
    loginAndInit(owner, srv, c.handle);
    const std::string oldFp = fingerprintOf(trimmedFile(owner.home() + "/.ssh/vellum_identity.pub"));
    keygen(owner.home() + "/first", "first");
    keygen(owner.home() + "/next", "next");
    ASSERT_EQ(owner.vellum({"publish", "first.pub"}).status, 0);
    std::filesystem::create_directories(reader.configHome() + "/vellum");
    e2e::writeFile(reader.configFile(), configText(srv.url(), "", "", "", ""), 0600);
    // Both remember the old identity key.
    for (const Sandbox* sb : {&owner, &reader}) {
      const RunResult seen = sb->vellum({"verify", c.handle});
      ASSERT_EQ(seen.status, 0) << seen.out << seen.err;
    }

    const RunResult rotate =
        owner.vellum({"init", "--identity-key", "new_identity", "--rotate-from", ".ssh/vellum_identity"});
    ASSERT_EQ(rotate.status, 0) << rotate.out << rotate.err;
    const std::string newPub = trimmedFile(owner.home() + "/new_identity.pub");
    const std::string newFp = fingerprintOf(newPub);
    const RunResult published = owner.vellum(c.publishes);
    ASSERT_EQ(published.status, 0) << published.out << published.err;
    EXPECT_EQ(published.err, "");
    ASSERT_EQ(fetch(srv, c.handle).ks.IdentityKey, newPub);

    const RunResult own = owner.vellum({"verify", c.handle});
    EXPECT_EQ(own.status, 0) << own.out << own.err;
    EXPECT_EQ(own.err, "");
    EXPECT_EQ(own.out.rfind(kCheck + "keyset signature valid: identity " + newFp + " (TOFU " + kDash +
                                " pin with --pinned for real trust)\n",
                            0),
              0u)
        << own.out;
    EXPECT_EQ(own.out.find("CHANGED"), std::string::npos) << own.out;
    EXPECT_EQ(own.out.find("\xE2\x9C\x97"), std::string::npos) << own.out;  // no failed line

    const RunResult other = reader.vellum({"verify", c.handle});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.out.find("\xE2\x9C\x97 identity key CHANGED: " + newFp + ", not " + oldFp + " (first seen "),
              std::string::npos)
        << other.out;
  }
}

// A trust store that cannot be written does not undo a publish: a warning.
TEST(WriteRotation, ATrustStoreThatCannotBeWrittenIsAWarning) {
  DevServer srv;
  Sandbox sb;
  loginAndInit(sb, srv, "tess");
  const std::string trustDir = sb.configHome() + "/vellum/trust";
  std::filesystem::remove_all(trustDir);
  e2e::writeFile(trustDir, "not a directory\n", 0600);
  const std::string pub = keygen(sb.home() + "/k", "k");
  const RunResult r = sb.vellum({"publish", "k.pub"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("warning: the trust store was not updated: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
  EXPECT_NE(r.out.find(kCheck + "published \"k\" (" + fingerprintOf(pub) + ")\n"), std::string::npos) << r.out;
  EXPECT_EQ(fetch(srv, "tess").ks.Keys.size(), 1u);
}

// --- write commands take turns ---

const std::string kWaiting = "waiting for another vellum command " + kEllipsis + "\n";

// Reads `path` until it holds `needle`; false when the time runs out first.
bool fileGets(const std::string& path, const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The lock every write command of this configuration takes, held by the test.
std::optional<platform::FileLock> holdWriteLock(const Sandbox& sb) {
  auto lock = platform::FileLock::acquire(sb.configHome() + "/vellum/write.lock", 0ms);
  if (!lock) throw std::runtime_error(lock.error().text());
  return std::optional<platform::FileLock>(std::move(*lock));
}

TEST(WriteTurns, ParallelPublishesBothSucceed) {
  DevServer srv;
  RecordingProxy proxy(srv);
  Sandbox sb;
  TempDir logs("vellum-turns");
  ASSERT_EQ(loginApproved(sb, srv, "lars", {"--server", proxy.url()}).status, 0);
  ASSERT_EQ(sb.vellum({"init"}).status, 0);
  const std::uint64_t start = fetch(srv, "lars").ks.Sequence;

  // Both start while another command holds the lock: each says once that it
  // waits, sends nothing meanwhile, and both go on, one after the other.
  std::vector<std::string> fps;
  std::vector<std::unique_ptr<e2e::Process>> procs;
  std::optional<platform::FileLock> held = holdWriteLock(sb);
  const std::size_t mark = proxy.count();
  for (const std::string name : {"one", "two"}) {
    fps.push_back(fingerprintOf(keygen(sb.home() + "/" + name, name)));
    RunOptions o;
    o.stderrFile = logs.file(name + ".err");
    procs.push_back(std::make_unique<e2e::Process>(e2e::vellumPath(),
                                                   std::vector<std::string>{"publish", name + ".pub"}, sb.options(o)));
  }
  for (const std::string name : {"one", "two"}) ASSERT_TRUE(fileGets(logs.file(name + ".err"), kWaiting, 60s)) << name;
  EXPECT_EQ(proxy.count(), mark);
  held.reset();
  for (std::size_t i = 0; i < procs.size(); ++i) {
    const RunResult r = procs[i]->wait(120s);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(kCheck + "published \"" + std::string(i == 0 ? "one" : "two") + "\" (" + fps[i] + ")\n"),
              std::string::npos)
        << r.out;
  }
  EXPECT_EQ(e2e::readFile(logs.file("one.err")), kWaiting);
  EXPECT_EQ(e2e::readFile(logs.file("two.err")), kWaiting);
  Held after = fetch(srv, "lars");
  EXPECT_EQ(after.ks.Sequence, start + 2);
  ASSERT_EQ(after.ks.Keys.size(), 2u);
  std::vector<std::string> published = {after.ks.Keys[0].Fingerprint, after.ks.Keys[1].Fingerprint};
  std::sort(published.begin(), published.end());
  std::sort(fps.begin(), fps.end());
  EXPECT_EQ(published, fps);

  // Started together with nothing else running: whichever comes second waits
  // or finds the first done; none is refused for a keyset changed under it.
  procs.clear();
  for (const std::string name : {"three", "four", "five"}) {
    keygen(sb.home() + "/" + name, name);
    RunOptions o;
    o.stderrFile = logs.file(name + ".err");
    procs.push_back(std::make_unique<e2e::Process>(e2e::vellumPath(),
                                                   std::vector<std::string>{"publish", name + ".pub"}, sb.options(o)));
  }
  for (const std::string name : {"three", "four", "five"}) {
    const RunResult r = procs.front()->wait(120s);
    procs.erase(procs.begin());
    EXPECT_EQ(r.status, 0) << name << ": " << r.out << e2e::readFile(logs.file(name + ".err"));
    const std::string err = e2e::readFile(logs.file(name + ".err"));
    EXPECT_TRUE(err.empty() || err == kWaiting) << err;
  }
  after = fetch(srv, "lars");
  EXPECT_EQ(after.ks.Sequence, start + 5);
  EXPECT_EQ(after.ks.Keys.size(), 5u);
}

TEST(WriteTurns, EveryWriteCommandWaitsForTheOneBeforeIt) {
  DevServer srv;
  RecordingProxy proxy(srv);
  Sandbox sb;
  TempDir logs("vellum-turns");
  ASSERT_EQ(loginApproved(sb, srv, "mo", {"--server", proxy.url()}).status, 0);
  ASSERT_EQ(sb.vellum({"init"}).status, 0);
  keygen(sb.home() + "/k", "k");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outStart;  // what it prints once it has its turn
    std::string errEnd;
  };
  const Case cases[] = {
      {{"init"}, 0, kCheck + "identity key registered: ", ""},
      {{"publish", "k.pub"}, 0, "Signing proof-of-possession with ", ""},
      {{"refresh"}, 0, kCheck + "keyset re-signed: sequence ", ""},
      {{"revoke", "k"}, 0, kCheck + "revoked \"k\" (", ""},
      {{"publish-gpg", "nobody@example.org"},
       1,
       "",
       "error: gpg exported nothing for \"nobody@example.org\" " + kDash +
           " check `gpg --list-keys nobody@example.org`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const std::string errFile = logs.file(c.args.front() + ".err");
    std::optional<platform::FileLock> held = holdWriteLock(sb);
    const std::size_t mark = proxy.count();
    RunOptions o;
    o.stderrFile = errFile;
    e2e::Process p(e2e::vellumPath(), c.args, sb.options(o));
    ASSERT_TRUE(fileGets(errFile, kWaiting, 60s));
    EXPECT_EQ(proxy.count(), mark);  // nothing fetched or sent while it waits
    held.reset();
    const RunResult r = p.wait(120s);
    const std::string err = e2e::readFile(errFile);
    EXPECT_EQ(r.status, c.status) << r.out << err;
    EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << r.out;
    EXPECT_EQ(err.rfind(kWaiting, 0), 0u) << err;
    EXPECT_EQ(err.find(kWaiting, 1), std::string::npos) << err;  // said once
    ASSERT_GE(err.size(), c.errEnd.size());
    EXPECT_EQ(err.substr(err.size() - c.errEnd.size()), c.errEnd) << err;
  }
}

// --- the challenge text ---

TEST(WritePublish, TheChallengeCarriesAPlainKeyLineAsWritten) {
  DevServer srv;
  RecordingProxy proxy(srv);
  Sandbox sb;
  ASSERT_EQ(loginApproved(sb, srv, "nia", {"--server", proxy.url()}).status, 0);
  ASSERT_EQ(sb.vellum({"init"}).status, 0);

  // TYPE and BLOB stand for the two fields of a fresh ssh-keygen key.
  struct Case {
    std::string name;
    std::string file;
    std::string sent;  // the request's public key text
    std::string label;
  };
  const Case cases[] = {
      {"tab before the comment", "TYPE BLOB\tlaptop one\n", "TYPE BLOB\tlaptop one", "laptop one"},
      {"blanks around the comment, CRLF", "TYPE BLOB   two  \r\n", "TYPE BLOB   two", "two"},
      {"blank lines and blanks before the key", "\n\n  TYPE BLOB three\n", "TYPE BLOB three", "three"},
      {"tab after the key type", "TYPE\tBLOB four\n", "TYPE\tBLOB four", "four"},
      // Not one plain key line: the parsed key and its comment.
      {"a comment line first", "# my laptop\nTYPE BLOB\tfive\n", "TYPE BLOB five", "five"},
      {"options in front, with tabs", "restrict,command=\"echo a\tb\"\tTYPE BLOB\tsix\n", "TYPE BLOB six", "six"},
  };
  const auto fill = [](std::string text, const std::string& type, const std::string& blob) {
    text.replace(text.find("TYPE"), 4, type);
    text.replace(text.find("BLOB"), 4, blob);
    return text;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = "c" + std::to_string(++n);
    const std::string pub = keygen(sb.home() + "/" + stem, "");
    const auto f = util::fields(pub);
    const std::string type(f.at(0)), blob(f.at(1));
    e2e::writeFile(sb.home() + "/" + stem + ".pub", fill(c.file, type, blob));
    const std::size_t mark = proxy.count();
    const RunResult r = sb.vellum({"publish", stem + ".pub", "--key-file", stem});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto challenges = matching(proxy.since(mark), "POST", "/v1/challenges");
    ASSERT_EQ(challenges.size(), 1u);
    EXPECT_EQ(challenges[0].body, "{\"public_key\":" + util::jsonString(fill(c.sent, type, blob)) + "}");
    const Held held = fetch(srv, "nia");
    const keyset::Key& stored = held.ks.Keys.back();
    EXPECT_EQ(stored.PublicKey, type + " " + blob);
    EXPECT_EQ(stored.Label, c.label);
  }
}

}  // namespace
