// The harness itself, the built program, and the client against the local
// directory service.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "apiclient/apiclient.h"
#include "e2e/harness.h"
#include "version/version.h"

namespace {

using e2e::DevServer;
using e2e::RunOptions;
using e2e::Sandbox;

TEST(Smoke, VersionLine) {
  Sandbox sb;
  const auto r = sb.vellum({"version"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The commit part may differ from this test binary's when the tree moved
  // between the two links, so only the version and the layout are compared.
  EXPECT_EQ(r.out.rfind("vellum " + version::Version(), 0), 0u) << r.out;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(vellum \S+ \([a-z0-9]+/[a-z0-9]+, [^)]+\)\n)"))) << r.out;
  EXPECT_EQ(r.err, "");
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
  r = e2e::run("sh", {"-c", "cat; cat /dev/zero | head -c 1048576 >&2"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, big);
  EXPECT_EQ(r.err.size(), 1u << 20);

  RunOptions env;
  env.env = {{"VELLUM_E2E_SET", "x y"}, {"HOME", std::nullopt}};
  r = e2e::run("sh", {"-c", "printf '%s|%s' \"$VELLUM_E2E_SET\" \"${HOME-unset}\""}, env);
  EXPECT_EQ(r.out, "x y|unset");

  r = e2e::run("sh", {"-c", "kill -TERM $$"});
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
  EXPECT_EQ(r.out.rfind("Open:  " + srv.url() + "/device?code=", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nWaiting for approval\xE2\x80\xA6\n\xE2\x9C\x93 logged in as @carol\n"), std::string::npos)
      << r.out;
  const std::string config = e2e::readFile(sb.configFile());
  EXPECT_NE(config.find("\"handle\": \"carol\""), std::string::npos) << config;
  EXPECT_NE(config.find(srv.url()), std::string::npos) << config;
}

}  // namespace
