// The harness itself, the built program, and the client against the local
// directory service.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "apiclient/apiclient.h"
#include "e2e/harness.h"
#include "version/version.h"

namespace {

using e2e::DevServer;
using e2e::RunOptions;
using e2e::Sandbox;

// A service that only records the User-Agent of the device-code request and
// refuses it.
class UserAgentRecorder {
 public:
  // Binding comes before the thread starts, so the port is known once the constructor returns, and
  // a failed bind throws while there is no thread to join. The handler runs on a server thread,
  // hence the lock around agent_.
  UserAgentRecorder() {
    srv_.Post("/v1/device/code", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        agent_ = req.get_header_value("User-Agent");
      }
      res.status = 503;
      res.set_content(R"({"error":"closed for the test"})", "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the recorder cannot listen");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  // The handler and the thread both hold this, so a copy would leave them tied to the first
  // object.
  UserAgentRecorder(const UserAgentRecorder&) = delete;
  UserAgentRecorder& operator=(const UserAgentRecorder&) = delete;
  ~UserAgentRecorder() {
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above is needed because stop() has no effect on a server that is not running yet;
    // the thread would then start listening and join() would never return.
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string agent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return agent_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  // Mutable so that the const agent() can lock it.
  mutable std::mutex mu_;
  std::string agent_;
};

// Puts a backslash before every character with a meaning in a regex, so that "1.2+a" becomes
// "1\.2\+a" and its dot matches a dot alone. In the replacement, $& stands for the matched
// character.
std::string literally(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The program's version string arrives by two routes, the version line and
// the User-Agent of its requests, and both must agree byte for byte. The
// commit in it is the one the build directory was last configured at, which
// may be newer than this test binary's, so the test binary's own version
// string only fixes its form.
TEST(Smoke, VersionLine) {
  UserAgentRecorder recorder;
  Sandbox sb;
  const auto r = sb.vellum({"version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The login is meant to fail: the recorder has noted the header by the time it answers 503, and
  // its error text comes back in the message.
  const auto login = sb.vellum({"login", "--server", recorder.url()});
  EXPECT_EQ(login.status, 1);
  EXPECT_EQ(login.err, "error: starting device flow: server: closed for the test (HTTP 503)\n");

  const std::string agent = recorder.agent();
  ASSERT_EQ(agent.rfind("vellum/", 0), 0u) << agent;
  // Skips the seven characters of "vellum/", which the assertion above has shown to be there.
  const std::string shown = agent.substr(7);
  EXPECT_EQ(r.out, "vellum " + shown + " (" + version::detail::target() + ", " + version::detail::compiler() + ")\n");

  std::string form = literally(version::String());
  // With no commit known to the test binary but a version string longer than the bare version, the
  // pattern loosens to the version, a plus sign, eight hex digits and an optional "-dirty".
  // Otherwise the string must match exactly.
  if (version::detail::buildCommit().empty() && version::String() != version::Version()) {
    form = literally(version::Version()) + R"(\+[0-9a-f]{8}(-dirty)?)";
  }
  EXPECT_TRUE(std::regex_match(shown, std::regex(form))) << shown;
}

TEST(Smoke, HarnessKeepsStreamsStatusAndInputApart) {
  RunOptions o;
  o.input = "from stdin";
  auto r = e2e::run("sh", {"-c", "cat; echo oops >&2; exit 3"}, o);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "from stdin");
  EXPECT_EQ(r.err, "oops\n");

  // More than a pipe holds, both ways, without a deadlock.
  const std::string big(3u << 20, 'z');
  o.input = big;
  // Three MiB go in and come back while one more MiB goes to standard error. A harness that wrote
  // all its input before reading, or drained one stream before the other, would block on a full
  // pipe.
  r = e2e::run("sh", {"-c", "cat; cat /dev/zero | head -c 1048576 >&2"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, big);
  EXPECT_EQ(r.err.size(), 1u << 20);

  RunOptions env;
  // A value of nullopt removes the variable. The shell's ${HOME-unset} tells that from an empty
  // one, as it falls back only when HOME is not set at all.
  env.env = {{"VELLUM_E2E_SET", "x y"}, {"HOME", std::nullopt}};
  r = e2e::run("sh", {"-c", "printf '%s|%s' \"$VELLUM_E2E_SET\" \"${HOME-unset}\""}, env);
  EXPECT_EQ(r.out, "x y|unset");

  r = e2e::run("sh", {"-c", "kill -TERM $$"});
  // A death by signal is reported the way a shell does it, as 128 plus the signal number: 143 for
  // SIGTERM here and 137 for the SIGKILL that ends the timed-out run below.
  EXPECT_EQ(r.status, 128 + 15);

  r = e2e::run("vellum-e2e-no-such-program", {});
  EXPECT_EQ(r.status, 127);

  RunOptions slow;
  slow.timeout = std::chrono::milliseconds(200);
  r = e2e::run("sleep", {"30"}, slow);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, 128 + 9);
}

TEST(Smoke, ClientAgainstTheDevServer) {
  DevServer srv;
  const std::string token = srv.tokenFor("alice");
  ASSERT_FALSE(token.empty());

  auto client = apiclient::New(srv.url(), token);
  auto me = client.Me();
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(*me, "alice");

  // A user who has published nothing gets two different answers: the keyset is a 404 error, while
  // the log is a success with an empty list.
  auto ks = client.GetKeyset("alice");
  ASSERT_FALSE(ks);
  EXPECT_TRUE(apiclient::IsNotFound(ks.error()));
  EXPECT_EQ(ks.error().text(), "server: no keyset for alice (HTTP 404)");

  auto log = client.GetUserLog("alice");
  ASSERT_TRUE(log) << log.error().text();
  EXPECT_TRUE(log->empty());

  auto bogus = apiclient::New(srv.url(), "not-a-token").Me();
  ASSERT_FALSE(bogus);
  EXPECT_EQ(bogus.error().text(), "server: missing or invalid token (HTTP 401)");
}

TEST(Smoke, LoginThroughTheApprovalForm) {
  DevServer srv;
  Sandbox sb;
  const auto r = sb.login(srv, "carol");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The code at the end of the URL changes with each login, so the line is compared up to it. The
  // escapes below are the UTF-8 bytes of the ellipsis and the check mark.
  EXPECT_EQ(r.out.rfind("Open:  " + srv.url() + "/device?code=", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nWaiting for approval\xE2\x80\xA6\n\xE2\x9C\x93 logged in as @carol\n"), std::string::npos)
      << r.out;
  const std::string config = e2e::readFile(sb.configFile());
  EXPECT_NE(config.find("\"handle\": \"carol\""), std::string::npos) << config;
  EXPECT_NE(config.find(srv.url()), std::string::npos) << config;
}

}  // namespace
