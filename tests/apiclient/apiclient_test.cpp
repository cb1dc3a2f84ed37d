// The client against a real HTTP server on 127.0.0.1, started inside the test.

#include "apiclient/apiclient.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/base64.h"
#include "util/time.h"
#include "version/version.h"

namespace {

using namespace std::chrono_literals;

// A copy of one request, which stays valid after the server has finished with it.
struct Seen {
  std::string method;
  std::string target;  // as sent, before any percent-decoding
  std::string body;
  httplib::Headers headers;
  // The client's end of the connection: requests with the same port came over the same connection.
  int remotePort = 0;

  // Gives "" for a missing header as well as for an empty one; hasHeader tells the two apart.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// A local HTTP server that records every request and answers through a
// handler the test sets.
class TestServer {
 public:
  // The routes are set and the port is bound before the thread starts, and the constructor returns
  // once the server runs, so a test can send its first request at once.
  TestServer() {
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        // The lock covers the record and the copy of the handler, not the call. A handler that
        // sleeps therefore blocks neither seen() nor handle(). The request is recorded before it
        // is answered, so a test finds it as soon as its call has returned.
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(Seen{req.method, req.target, req.body, req.headers, req.remote_port});
        h = handler_;
      }
      if (h) h(req, res);
    };
    srv_.set_tcp_nodelay(true);
    // GET and POST on any path reach the same function; the tests need no other method.
    srv_.Get(".*", route);
    srv_.Post(".*", route);
    // The system picks a free port, so several servers can run side by side.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // Thrown before the thread exists, because destroying a std::thread that was not joined ends
    // the program.
    if (port_ <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // The route and the thread hold a pointer to this object, which a copy would not update.
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() {
    // The thread returns from listening after stop(), so joining first would wait forever. Joining
    // here also ends the thread before the members it uses are destroyed.
    srv_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Takes effect with the next request; one already being answered keeps its own copy of the old
  // handler.
  void handle(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  // Every request answered with this status and body.
  void answer(int status, std::string body, std::string contentType = "application/json") {
    // The handler owns its body and type, since it runs later, on a server thread, when the
    // arguments are gone.
    handle([status, body = std::move(body), contentType](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, contentType.c_str());
    });
  }
  // Returns a copy made under the lock, so a test can walk through it while more requests arrive.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // Throws when nothing arrived, since back() on an empty vector is undefined.
  Seen last() {
    auto all = seen();
    if (all.empty()) throw std::runtime_error("no request arrived");
    return all.back();
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  // Guards handler_ and seen_, which the test and the server's threads both use.
  std::mutex mu_;
  Handler handler_;
  std::vector<Seen> seen_;
};

apiclient::Client clientFor(const TestServer& s, const std::string& token = "") {
  return apiclient::New(s.url(), token);
}

TEST(ApiClient, NewRemovesOneTrailingSlash) {
  EXPECT_EQ(apiclient::New("http://h", "").Base(), "http://h");
  EXPECT_EQ(apiclient::New("http://h/", "").Base(), "http://h");
  EXPECT_EQ(apiclient::New("http://h//", "").Base(), "http://h/");
  EXPECT_EQ(apiclient::New("http://h/", "t").Token(), "t");
}

// The message is the answer's "error" member when that is a non-empty string, whatever the content
// type of the case. Otherwise it is the whole body without the white space around it, so
// {"error":5} is shown as it came.
TEST(ApiClient, ErrorAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string contentType;
    std::string text;
    std::string message;
    bool notFound;
  };
  const std::vector<Case> cases = {
      {404, R"({"error":"no keyset for \"alice\""})", "application/json", R"(server: no keyset for "alice" (HTTP 404))",
       R"(no keyset for "alice")", true},
      {404, "gone\n", "text/plain", "server: gone (HTTP 404)", "gone", true},
      {500, "internal trouble\n", "text/plain", "server: internal trouble (HTTP 500)", "internal trouble", false},
      {502, "", "text/plain", "server:  (HTTP 502)", "", false},
      {401, R"({"error":""})", "application/json", R"(server: {"error":""} (HTTP 401))", R"({"error":""})", false},
      {403, "  {\"error\":5}\n", "application/json", R"(server: {"error":5} (HTTP 403))", R"({"error":5})", false},
      {409, R"({"other":1,"error":"sequence must be 2"})", "application/json", "server: sequence must be 2 (HTTP 409)",
       "sequence must be 2", false},
      {400, R"({"error":null})", "application/json", R"(server: {"error":null} (HTTP 400))", R"({"error":null})",
       false},
      {503, "<html>busy</html>", "text/html", "server: <html>busy</html> (HTTP 503)", "<html>busy</html>", false},
      // A redirect without a Location is not followed.
      {303, "see elsewhere", "text/plain", "server: see elsewhere (HTTP 303)", "see elsewhere", false},
  };
  TestServer srv;
  auto client = clientFor(srv);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    srv.answer(c.status, c.body, c.contentType);
    auto got = client.GetKeyset("alice");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
    // The typed error travels inside the general one. A null pointer here would mean a failure
    // without an HTTP status.
    const apiclient::APIError* api = apiclient::errorsAs(got.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, c.status);
    EXPECT_EQ(api->Message, c.message);
    EXPECT_EQ(api->Error(), c.text);
    EXPECT_EQ(apiclient::IsNotFound(got.error()), c.notFound);
    // Still found after a command wraps it, twice.
    const util::Error wrapped = util::Error::wrap("outer", util::Error::wrap("fetching keyset", got.error()));
    EXPECT_EQ(wrapped.text(), "outer: fetching keyset: " + c.text);
    EXPECT_EQ(apiclient::IsNotFound(wrapped), c.notFound);
    ASSERT_NE(apiclient::errorsAs(wrapped), nullptr);
    EXPECT_EQ(apiclient::errorsAs(wrapped)->Status, c.status);
  }
}

// The text alone proves nothing: an error that merely reads like a 404 has no APIError inside. The
// status decides, and it is still found under a wrapper.
TEST(ApiClient, IsNotFoundOnlyForAn404APIError) {
  EXPECT_FALSE(apiclient::IsNotFound(util::Error("server: not found (HTTP 404)")));
  auto e = std::make_shared<apiclient::APIError>();
  e->Status = 410;
  EXPECT_FALSE(apiclient::IsNotFound(util::Error(e->Error(), e)));
  // The object is shared and can still be changed; the error below is built anew, so its text has
  // the new status as well.
  e->Status = 404;
  EXPECT_TRUE(apiclient::IsNotFound(util::Error::wrap("ctx", util::Error(e->Error(), e))));
}

// An empty body is a failure just for the calls that need something from it.
TEST(ApiClient, EmptySuccessBody) {
  TestServer srv;
  srv.answer(200, "", "application/json");
  auto client = clientFor(srv, "tok");
  // A call without an answer record ignores the body.
  EXPECT_TRUE(client.RegisterIdentityKey("ssh-ed25519 AAAA", ""));
  // Calls that expect an answer fail in the decoder, not as an APIError.
  auto cp = client.GetCheckpoint();
  ASSERT_FALSE(cp);
  EXPECT_EQ(cp.error().text(), "json: unexpected end of input");
  // The HTTP exchange itself succeeded with 200, so there is no status to report.
  EXPECT_EQ(apiclient::errorsAs(cp.error()), nullptr);
  auto me = client.Me();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().text(), "json: unexpected end of input");
  // Not JSON at all (a proxy's page) fails the same way.
  srv.answer(200, "<html>hi</html>", "text/html");
  auto dc = client.DeviceCode();
  ASSERT_FALSE(dc);
  // A search that may match at position 0 alone, which makes it a test for the prefix. The rest of
  // the parser's wording is left open.
  EXPECT_EQ(dc.error().text().rfind("json: ", 0), 0u) << dc.error().text();
  EXPECT_TRUE(client.RegisterIdentityKey("ssh-ed25519 AAAA", ""));
}

// The exact text "pending" means waiting, and a token sent along with it is dropped. Any other
// status, "denied" and a missing one included, comes back as not pending with the token as sent,
// so a caller must also look at whether the token is empty.
TEST(ApiClient, DeviceTokenPendingAndApproval) {
  struct Case {
    std::string answer;
    bool pending;
    std::string token;
  };
  const std::vector<Case> cases = {
      {R"({"status":"pending"})", true, ""},
      {R"({"status":"pending","token":"ignored"})", true, ""},
      {R"({"status":"approved","token":"t-123"})", false, "t-123"},
      {R"({"status":"denied","token":"x"})", false, "x"},
      {R"({"status":"Pending"})", false, ""},
      {R"({})", false, ""},
      {R"({"token":"only"})", false, "only"},
  };
  TestServer srv;
  auto client = clientFor(srv);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    srv.answer(200, c.answer);
    auto got = client.DeviceToken("dev-code");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Pending, c.pending);
    EXPECT_EQ(got->Token, c.token);
    const Seen s = srv.last();
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.target, "/v1/device/token");
    EXPECT_EQ(s.body, R"({"device_code":"dev-code"})");
  }
  // A status of the wrong type fails the decode and is not taken for "not pending".
  srv.answer(200, R"({"status":7})");
  auto bad = client.DeviceToken("dev-code");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(json: cannot decode number into string at "status")");
  // An HTTP error reaches the caller with the server's own message, as with the other calls.
  srv.answer(400, R"({"error":"device code expired"})");
  bad = client.DeviceToken("dev-code");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "server: device code expired (HTTP 400)");
}

// Every request: method, target, exact body bytes and the headers.
TEST(ApiClient, RequestsOnTheWire) {
  // The payload holds a control byte and 0xFF, which is not valid UTF-8, so it could not travel as
  // a plain JSON string. The bodies below carry it in base64.
  keyset::Signed signed_{"{\"payload\":1}\n\x01\xff",
                         "-----BEGIN SSH SIGNATURE-----\nAAA\n-----END SSH SIGNATURE-----\n"};
  const std::string payloadB64 = util::base64Encode(signed_.Payload);
  // A case without a body is a GET, for which the test also checks that no body headers are sent.
  struct Case {
    std::string name;
    std::function<void(apiclient::Client&)> call;
    std::string method;
    std::string target;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"device code", [](apiclient::Client& c) { (void)c.DeviceCode(); }, "POST", "/v1/device/code", "{}"},
      {"device token", [](apiclient::Client& c) { (void)c.DeviceToken("d\"c"); }, "POST", "/v1/device/token",
       R"({"device_code":"d\"c"})"},
      {"me", [](apiclient::Client& c) { (void)c.Me(); }, "GET", "/v1/me", std::nullopt},
      {"register", [](apiclient::Client& c) { (void)c.RegisterIdentityKey("ssh-ed25519 AAAA c<1>", ""); }, "POST",
       "/v1/account/identity-key", R"({"cross_signature":"","public_key":"ssh-ed25519 AAAA c\u003c1\u003e"})"},
      {"register rotated", [](apiclient::Client& c) { (void)c.RegisterIdentityKey("ssh-ed25519 BBBB", "SIG\n"); },
       "POST", "/v1/account/identity-key", R"({"cross_signature":"SIG\n","public_key":"ssh-ed25519 BBBB"})"},
      {"challenge", [](apiclient::Client& c) { (void)c.Challenge("ssh-ed25519 AAAA me@host\n"); }, "POST",
       "/v1/challenges", R"({"public_key":"ssh-ed25519 AAAA me@host\n"})"},
      {"challenge pgp", [](apiclient::Client& c) { (void)c.ChallengePGP("-----BEGIN PGP\n\n"); }, "POST",
       "/v1/challenges", R"({"pgp_key":"-----BEGIN PGP\n\n"})"},
      {"publish without lists",
       [&](apiclient::Client& c) { (void)c.PublishKeyset(signed_, std::nullopt, std::nullopt); }, "POST", "/v1/keysets",
       R"({"attestations":null,"payload_b64":")" + payloadB64 +
           R"(","pops":null,"signature":"-----BEGIN SSH SIGNATURE-----\nAAA\n-----END SSH SIGNATURE-----\n"})"},
      {"publish with lists",
       [&](apiclient::Client& c) {
         std::vector<apiclient::Pop> pops = {{"SHA256:abc", "vellum-pop:v1:xyz", "S1"}, {"F2", "C2", "S2"}};
         // The first attestation has an empty challenge, so its challenge_b64 member is left out
         // instead of being sent as "".
         std::vector<apiclient::Attestation> att = {{"SHA256:abc", "QkxPQg==", ""}, {"F2", "Qg==", "Q0g="}};
         (void)c.PublishKeyset(signed_, pops, att);
       },
       "POST", "/v1/keysets",
       R"({"attestations":[{"fingerprint":"SHA256:abc","blob_b64":"QkxPQg=="},)"
       R"({"fingerprint":"F2","blob_b64":"Qg==","challenge_b64":"Q0g="}],"payload_b64":")" +
           payloadB64 +
           R"(","pops":[{"fingerprint":"SHA256:abc","challenge":"vellum-pop:v1:xyz","signature":"S1"},)"
           R"({"fingerprint":"F2","challenge":"C2","signature":"S2"}],)"
           R"("signature":"-----BEGIN SSH SIGNATURE-----\nAAA\n-----END SSH SIGNATURE-----\n"})"},
      {"publish with empty lists",
       [&](apiclient::Client& c) {
         (void)c.PublishKeyset(signed_, std::vector<apiclient::Pop>{}, std::vector<apiclient::Attestation>{});
       },
       "POST", "/v1/keysets",
       R"({"attestations":[],"payload_b64":")" + payloadB64 +
           R"(","pops":[],"signature":"-----BEGIN SSH SIGNATURE-----\nAAA\n-----END SSH SIGNATURE-----\n"})"},
      {"keyset", [](apiclient::Client& c) { (void)c.GetKeyset("alice"); }, "GET", "/v1/users/alice/keyset",
       std::nullopt},
      {"profile", [](apiclient::Client& c) { (void)c.GetProfile("alice"); }, "GET", "/v1/users/alice", std::nullopt},
      {"log", [](apiclient::Client& c) { (void)c.GetUserLog("alice"); }, "GET", "/v1/users/alice/log", std::nullopt},
      {"checkpoint", [](apiclient::Client& c) { (void)c.GetCheckpoint(); }, "GET", "/v1/log/checkpoint", std::nullopt},
  };
  TestServer srv;
  // Enough for every call here. Some cannot decode it, but by then the request has been recorded
  // and the results are ignored.
  srv.answer(200, "{}");
  for (const std::string token : {"tok-1", ""}) {
    // The slash at the end would show up as "//v1" in the targets if it were not removed.
    auto client = apiclient::New(srv.url() + "/", token);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " token=" + token);
      c.call(client);
      const Seen s = srv.last();
      EXPECT_EQ(s.method, c.method);
      EXPECT_EQ(s.target, c.target);
      EXPECT_EQ(s.header("User-Agent"), "vellum/" + version::String());
      // Without a token the header is missing altogether; a bare "Bearer" would not do.
      if (token.empty()) {
        EXPECT_FALSE(s.hasHeader("Authorization"));
      } else {
        EXPECT_EQ(s.header("Authorization"), "Bearer " + token);
      }
      if (c.body) {
        EXPECT_EQ(s.body, *c.body);
        EXPECT_EQ(s.header("Content-Type"), "application/json");
      } else {
        EXPECT_EQ(s.body, "");
        EXPECT_FALSE(s.hasHeader("Content-Type"));
        // A length of zero is allowed on a GET, any other is not.
        EXPECT_FALSE(s.hasHeader("Content-Length") && s.header("Content-Length") != "0");
      }
    }
  }
}

// Letters, digits and -_.~$&+:=@ stay as they are. Each other byte becomes "%" and two upper-case
// hex digits, so "é" with its two bytes in UTF-8 gives %C3%A9.
TEST(ApiClient, EscapeHandle) {
  struct Case {
    std::string handle;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"alice", "alice"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"a@b", "a@b"},
      {"Az09-_.~$&+:=@", "Az09-_.~$&+:=@"},
      {";,?#%", "%3B%2C%3F%23%25"},
      {"\xc3\xa9\n", "%C3%A9%0A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(apiclient::escape(c.handle), c.escaped) << c.handle;

  TestServer srv;
  // The answer does not matter here, as the test looks at the request target alone.
  srv.answer(404, R"({"error":"nope"})");
  auto client = clientFor(srv);
  (void)client.GetKeyset("a/b c@d");
  // An escaped slash cannot split the handle into two path segments. The target is recorded
  // undecoded, so %2F is still visible.
  EXPECT_EQ(srv.last().target, "/v1/users/a%2Fb%20c@d/keyset");
  (void)client.GetProfile("x/y");
  EXPECT_EQ(srv.last().target, "/v1/users/x%2Fy");
  (void)client.GetUserLog("q?r");
  EXPECT_EQ(srv.last().target, "/v1/users/q%3Fr/log");
}

// One answer for each kind of record. Members the client does not know, such as "extra" and
// "more", are skipped.
TEST(ApiClient, DecodesAnswers) {
  TestServer srv;
  auto client = clientFor(srv);

  srv.answer(200, R"({"device_code":"dc","user_code":"UC-1","verification_uri":"http://v/device",)"
                  R"("interval":5,"expires_in":600,"extra":{"nested":[1,2]}})");
  auto dc = client.DeviceCode();
  ASSERT_TRUE(dc) << dc.error().text();
  EXPECT_EQ(dc->DeviceCode, "dc");
  EXPECT_EQ(dc->UserCode, "UC-1");
  EXPECT_EQ(dc->VerificationURI, "http://v/device");
  EXPECT_EQ(dc->Interval, 5);
  EXPECT_EQ(dc->ExpiresIn, 600);

  srv.answer(200, R"({"fingerprint":"SHA256:x","challenge":"vellum-pop:v1:c","namespace":"vellum-pop"})");
  auto ch = client.Challenge("k");
  ASSERT_TRUE(ch) << ch.error().text();
  EXPECT_EQ(ch->Fingerprint, "SHA256:x");
  EXPECT_EQ(ch->Challenge, "vellum-pop:v1:c");
  EXPECT_EQ(ch->Namespace, "vellum-pop");
  // The answer has no such member, and a missing text decodes as empty.
  EXPECT_EQ(ch->PGPMessage, "");

  // The largest 64-bit unsigned value. A decoder that went through a double or a signed integer
  // would change or refuse it.
  srv.answer(200, R"({"sequence":18446744073709551615,"log_seq":0,"entry_hash":"ab"})");
  auto pub = client.PublishKeyset({"p", "s"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(pub) << pub.error().text();
  EXPECT_EQ(pub->Sequence, 18446744073709551615u);
  EXPECT_EQ(pub->LogSeq, 0u);
  EXPECT_EQ(pub->EntryHash, "ab");

  srv.answer(200, R"({"payload_b64":"aGVsbG8=","signature":"SIG","sequence":3})");
  auto ks = client.GetKeyset("alice");
  ASSERT_TRUE(ks) << ks.error().text();
  // The call undoes the base64, so callers get the payload's own bytes.
  EXPECT_EQ(ks->Signed.Payload, "hello");
  EXPECT_EQ(ks->Signed.Signature, "SIG");
  EXPECT_EQ(ks->Sequence, 3u);

  srv.answer(200, R"({"body":"vellum-checkpoint/v1\n","signature":"S","service_key":"ssh-ed25519 AAAA"})");
  auto cp = client.GetCheckpoint();
  ASSERT_TRUE(cp) << cp.error().text();
  // The line feed at the end belongs to the body and must not be trimmed.
  EXPECT_EQ(cp->Body, "vellum-checkpoint/v1\n");
  EXPECT_EQ(cp->Signature, "S");
  EXPECT_EQ(cp->ServiceKey, "ssh-ed25519 AAAA");

  // The names differ between the two sides: possession_verified fills AnyPoP and hardware_attested
  // fills AnyAttest. The second domain has no "verified" and must come out false.
  srv.answer(200,
             R"({"handle":"alice","display_name":"Alice","identities":[{"provider":"github","ref":"al",)"
             R"("last_checked_at":"2025-01-31T09:30:00+01:00"}],"domains":[{"domain":"a.example","verified":true},)"
             R"({"domain":"b.example"}],"possession_verified":true,"hardware_attested":false,)"
             R"("pgp_keys":[{"fingerprint":"ABCD","revocation_pending":true}]})");
  auto prof = client.GetProfile("alice");
  ASSERT_TRUE(prof) << prof.error().text();
  EXPECT_EQ(prof->Handle, "alice");
  EXPECT_EQ(prof->DisplayName, "Alice");
  ASSERT_EQ(prof->Identities.size(), 1u);
  EXPECT_EQ(prof->Identities[0].Provider, "github");
  EXPECT_EQ(prof->Identities[0].Ref, "al");
  EXPECT_EQ(prof->Identities[0].LastCheckedAt, *util::parseRFC3339("2025-01-31T09:30:00+01:00"));
  ASSERT_EQ(prof->Domains.size(), 2u);
  EXPECT_TRUE(prof->Domains[0].Verified);
  EXPECT_EQ(prof->Domains[1].Domain, "b.example");
  EXPECT_FALSE(prof->Domains[1].Verified);
  EXPECT_TRUE(prof->AnyPoP);
  EXPECT_FALSE(prof->AnyAttest);
  ASSERT_EQ(prof->PGPKeys.size(), 1u);
  EXPECT_EQ(prof->PGPKeys[0].Fingerprint, "ABCD");
  EXPECT_TRUE(prof->PGPKeys[0].RevocationPending);

  // Null lists and members count as absent.
  srv.answer(200, R"({"handle":"bob","display_name":null,"identities":null,"domains":null,"pgp_keys":null,)"
                  R"("possession_verified":null})");
  prof = client.GetProfile("bob");
  ASSERT_TRUE(prof) << prof.error().text();
  EXPECT_EQ(prof->Handle, "bob");
  EXPECT_TRUE(prof->Identities.empty());
  EXPECT_TRUE(prof->Domains.empty());
  EXPECT_TRUE(prof->PGPKeys.empty());
  EXPECT_FALSE(prof->AnyPoP);

  // The entries stay in the order in which they were served, here 2 before 0. Sequence 0 is a real
  // entry, and the time may have a fraction.
  srv.answer(200, R"([{"seq":2,"handle":"alice","keyset_hash":"k2","prev_hash":"p2","time":"2025-02-01T10:00:00.5Z",)"
                  R"("entry_hash":"e2","more":true},{"seq":0,"handle":"alice","keyset_hash":"k0","prev_hash":"p0",)"
                  R"("time":"2025-01-31T09:30:00Z","entry_hash":"e0"}])");
  auto log = client.GetUserLog("alice");
  ASSERT_TRUE(log) << log.error().text();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].Seq, 2u);
  EXPECT_EQ((*log)[0].Handle, "alice");
  EXPECT_EQ((*log)[0].KeysetHash, "k2");
  EXPECT_EQ((*log)[0].PrevHash, "p2");
  EXPECT_EQ((*log)[0].Time, *util::parseRFC3339("2025-02-01T10:00:00.5Z"));
  EXPECT_EQ((*log)[0].EntryHash, "e2");
  EXPECT_EQ((*log)[1].Seq, 0u);

  // A user without entries is a success with an empty list, whether the server writes null or [].
  for (const char* empty : {"null", "[]", " [ ] \n"}) {
    srv.answer(200, empty);
    log = client.GetUserLog("alice");
    ASSERT_TRUE(log) << empty << ": " << log.error().text();
    EXPECT_TRUE(log->empty());
  }
}

// White space around the value is accepted and anything else after it is an error, so a caller
// never acts on the first half of a garbled answer.
TEST(ApiClient, AnAnswerIsOneJSONValue) {
  struct Case {
    std::string body;
    std::optional<std::string> handle;  // none: the decode fails
  };
  // A null counts as absent even when the member is repeated, so "alice" followed by null stays
  // "alice".
  const std::vector<Case> cases = {
      {" \r\n{\"handle\":\"alice\"}\n\t", "alice"},
      // A repeated member: the last one counts, as in any JSON object read
      // into a record.
      {R"({"handle":"alice","handle":"bob"})", "bob"},
      {R"({"handle":"alice","handle":null})", "alice"},
      // Two answers run together, or one with something after it, are not one answer.
      {R"({"handle":"alice"}{"handle":"bob"})", std::nullopt},
      {R"({"handle":"alice"} x)", std::nullopt},
      {R"({"handle":"alice")", std::nullopt},
  };
  TestServer srv;
  auto client = clientFor(srv);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    srv.answer(200, c.body);
    auto me = client.Me();
    if (c.handle) {
      ASSERT_TRUE(me) << me.error().text();
      EXPECT_EQ(*me, *c.handle);
    } else {
      ASSERT_FALSE(me) << *me;
      EXPECT_EQ(me.error().text().rfind("json: ", 0), 0u) << me.error().text();
      // The status was 200, so this must not look like a refusal by the server.
      EXPECT_EQ(apiclient::errorsAs(me.error()), nullptr);
    }
  }
}

// The message names the type found, the type wanted and the path to the value, with list indexes,
// as in "domains[0].verified". A wrong type at the top is reported at "answer".
TEST(ApiClient, WrongTypesFailTheDecode) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"handle":"a","identities":{}})", R"(json: cannot decode object into array at "identities")"},
      {R"({"handle":1})", R"(json: cannot decode number into string at "handle")"},
      {R"({"possession_verified":"yes"})", R"(json: cannot decode string into bool at "possession_verified")"},
      {R"({"domains":[{"domain":"d","verified":1}]})",
       R"(json: cannot decode number into bool at "domains[0].verified")"},
      {R"({"identities":[{"last_checked_at":5}]})",
       R"(json: cannot decode number into timestamp at "identities[0].last_checked_at")"},
      {R"({"identities":[{"last_checked_at":"yesterday"}]})",
       R"(json: "identities[0].last_checked_at": parsing time "yesterday": not an RFC 3339 date-time)"},
      {R"(["handle"])", R"(json: cannot decode array into profile at "answer")"},
  };
  TestServer srv;
  auto client = clientFor(srv);
  for (const auto& c : cases) {
    srv.answer(200, c.body);
    auto got = client.GetProfile("a");
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().text(), c.error);
  }

  // Integers must be written as integers: 1e3 is refused although it equals 1000.
  // 9223372036854775808 is one more than a signed 64-bit integer can hold, and it is refused, not
  // wrapped.
  const std::vector<Case> numbers = {
      {R"({"interval":"5"})", R"(json: cannot decode string into integer at "interval")"},
      {R"({"interval":1.5})", R"(json: cannot decode number into integer at "interval")"},
      {R"({"expires_in":1e3})", R"(json: cannot decode number into integer at "expires_in")"},
      {R"({"interval":9223372036854775808})", R"(json: number 9223372036854775808 out of range for "interval")"},
  };
  for (const auto& c : numbers) {
    srv.answer(200, c.body);
    auto got = client.DeviceCode();
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().text(), c.error);
  }
  // A sequence is unsigned, so -1 is out of range and does not turn into a huge number.
  srv.answer(200, R"({"sequence":-1})");
  auto pub = client.PublishKeyset({"p", "s"}, std::nullopt, std::nullopt);
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().text(), R"(json: number -1 out of range for "sequence")");

  // For an answer that is itself a list the path starts with the index.
  srv.answer(200, R"([{"seq":"1"}])");
  auto log = client.GetUserLog("a");
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().text(), R"(json: cannot decode string into unsigned integer at "[0].seq")");
  srv.answer(200, R"({"seq":1})");
  log = client.GetUserLog("a");
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().text(), R"(json: cannot decode object into array at "answer")");
}

TEST(ApiClient, BadPayloadEncoding) {
  TestServer srv;
  auto client = clientFor(srv);
  // A missing padding character, a space inside the text and the URL alphabet: the decoder is
  // strict about all three.
  for (const std::string bad : {"aGVsbG8", "aGVs bG8=", "a-_b"}) {
    srv.answer(200, R"({"payload_b64":")" + bad + R"(","signature":"S","sequence":1})");
    auto got = client.GetKeyset("alice");
    ASSERT_FALSE(got);
    const auto decoderError = util::base64Decode(bad);
    // error() may be read only on a failed result, so this comes before the comparison.
    ASSERT_FALSE(decoderError);
    EXPECT_EQ(got.error().text(), "bad payload encoding from server: " + decoderError.error().text());
    EXPECT_EQ(apiclient::errorsAs(got.error()), nullptr);
  }
}

// The limit holds for error bodies and good answers alike, but the outcome differs: a cut error
// text is still reported with its status, while cut JSON no longer parses.
TEST(ApiClient, AnswersAreCutAtFourMiB) {
  TestServer srv;
  auto client = clientFor(srv);
  // An error text longer than the limit keeps exactly the first 4 MiB.
  srv.answer(500, std::string(apiclient::kMaxAnswerBytes + (1u << 20), 'x'), "text/plain");
  auto got = client.GetCheckpoint();
  ASSERT_FALSE(got);
  const apiclient::APIError* api = apiclient::errorsAs(got.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 500);
  EXPECT_EQ(api->Message.size(), apiclient::kMaxAnswerBytes);
  // Nothing but the served bytes is in the message, so no note about the cut was added.
  EXPECT_EQ(api->Message.find_first_not_of('x'), std::string::npos);

  // A log answer of exactly 4 MiB decodes; one byte more is cut short and
  // fails in the decoder, not in the transport.
  const auto padded = [](std::size_t total) { return std::string("[") + std::string(total - 2, ' ') + "]"; };
  // The two brackets count towards the total, so the helper fills in total - 2 spaces. The text is
  // one valid empty list as long as the limit.
  srv.answer(200, padded(apiclient::kMaxAnswerBytes));
  auto log = client.GetUserLog("alice");
  ASSERT_TRUE(log) << log.error().text();
  EXPECT_TRUE(log->empty());
  // The byte beyond the limit is the closing bracket, so the client is left with a list that never
  // ends.
  srv.answer(200, padded(apiclient::kMaxAnswerBytes + 1));
  log = client.GetUserLog("alice");
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().text().rfind("json: ", 0), 0u) << log.error().text();

  // The client stays usable after it stopped a transfer.
  srv.answer(200, R"({"handle":"alice"})");
  // The previous transfer was stopped in the middle, so the next request must not read what was
  // left of it.
  auto me = client.Me();
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(*me, "alice");
}

// Both halves answer after about 1200 ms against a limit of 300 ms, first with the wait before the
// headers and then with the wait inside the body.
TEST(ApiClient, TimeLimitCoversTheWholeRequest) {
  TestServer srv;
  apiclient::Client client(srv.url(), "", 300ms);

  // The answer's headers come late.
  srv.handle([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1200ms);
    res.set_content("{}", "application/json");
  });
  auto got = client.GetCheckpoint();
  ASSERT_FALSE(got);
  // Running out of time is a transport failure and has no HTTP status.
  EXPECT_EQ(apiclient::errorsAs(got.error()), nullptr);
  EXPECT_NE(got.error().text().find("timed out"), std::string::npos) << got.error().text();

  // The headers come at once, the body trickles.
  srv.handle([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
      // The provider is called again with a larger offset. The first call sends the opening
      // bracket at once, so the client has its headers and a first byte well within the limit.
      if (offset == 0) return sink.write("[", 1);
      for (int i = 0; i < 12; ++i) {
        // Each pause is shorter than the limit, so a limit on idle time would never fire. The
        // twelve of them together are what exceeds it.
        std::this_thread::sleep_for(100ms);
        // A failed write means the client has gone, and the loop ends early.
        if (!sink.write(" ", 1)) return false;
      }
      sink.write("]", 1);
      sink.done();
      return true;
    });
  });
  // The trickled text would be a valid empty log if the client waited for its end, so nothing but
  // the time limit can make this call fail.
  auto log = client.GetUserLog("alice");
  ASSERT_FALSE(log);
  EXPECT_EQ(apiclient::errorsAs(log.error()), nullptr);
  EXPECT_NE(log.error().text().find("timed out"), std::string::npos) << log.error().text();
}

TEST(ApiClient, TransportErrorsAreNotAPIErrors) {
  int closedPort = 0;
  {
    // Taking a port and releasing it again gives an address on which nothing listens, so the
    // connection is refused.
    TestServer gone;
    closedPort = gone.port();
  }
  auto client = apiclient::New("http://127.0.0.1:" + std::to_string(closedPort), "tok");
  auto got = client.Me();
  ASSERT_FALSE(got);
  EXPECT_EQ(apiclient::errorsAs(got.error()), nullptr);
  // The client's part of the message is the method and the full URL. The reason after it comes
  // from the transport, so the test does not fix it.
  EXPECT_EQ(got.error().text().rfind("GET \"http://127.0.0.1:" + std::to_string(closedPort) + "/v1/me\": ", 0), 0u)
      << got.error().text();

  // New returns a client even for a text that is no URL; the error comes with the first call.
  auto malformed = apiclient::New("not a url", "");
  auto m = malformed.GetCheckpoint();
  ASSERT_FALSE(m);
  EXPECT_EQ(apiclient::errorsAs(m.error()), nullptr);
}

// A line break in the token would end the header and start another one. The request is refused
// before anything is sent, and the error names the header without showing the token.
TEST(ApiClient, TokenWithLineBreakIsNeverSent) {
  TestServer srv;
  srv.answer(200, R"({"handle":"a"})");
  auto client = apiclient::New(srv.url(), "tok\r\nX-Injected: 1");
  auto got = client.Me();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "GET \"" + srv.url() + "/v1/me\": invalid header field value for \"Authorization\"");
  EXPECT_TRUE(srv.seen().empty());
}

TEST(ApiClient, RedirectsKeepTheTokenOnlyOnTheSameHost) {
  TestServer target;
  target.answer(200, R"({"handle":"bob"})");
  struct Case {
    std::string name;
    std::string location;  // relative to the first server when it starts with "/"
    bool otherServer;
  };
  const std::vector<Case> cases = {
      {"same host", "/v1/me-moved", false},
      {"other host", "http://localhost:" + std::to_string(target.port()) + "/v1/me", true},
      {"other port", "http://127.0.0.1:" + std::to_string(target.port()) + "/v1/me", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer first;
    // The handler refers to c, which outlives it because the server is destroyed at the end of
    // each round.
    first.handle([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/v1/me") {
        res.status = 302;
        res.set_header("Location", c.location);
        return;
      }
      // Reached on the redirected path, with a handle that differs from the other server's "bob",
      // so the answer shows where the request ended.
      res.set_content(R"({"handle":"moved"})", "application/json");
    });
    // The target server is shared by all cases and keeps its records, so each round counts from
    // what was there before.
    const std::size_t before = target.seen().size();
    auto client = apiclient::New(first.url(), "secret-token");
    auto me = client.Me();
    ASSERT_TRUE(me) << me.error().text();
    const auto firstSeen = first.seen();
    ASSERT_FALSE(firstSeen.empty());
    EXPECT_EQ(firstSeen[0].header("Authorization"), "Bearer secret-token");
    if (c.otherServer) {
      EXPECT_EQ(*me, "bob");
      const auto seen = target.seen();
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_FALSE(seen.back().hasHeader("Authorization"));
      // Dropping the token must not drop the other headers.
      EXPECT_EQ(seen.back().header("User-Agent"), "vellum/" + version::String());
    } else {
      EXPECT_EQ(*me, "moved");
      ASSERT_EQ(firstSeen.size(), 2u);
      EXPECT_EQ(firstSeen[1].target, "/v1/me-moved");
      EXPECT_EQ(firstSeen[1].header("Authorization"), "Bearer secret-token");
    }
  }
}

// Each answer points to a path one "x" longer, /v1/mex and then /v1/mexx, so no URL comes twice
// and the limit on the number of redirects alone can end it.
TEST(ApiClient, RedirectLoopStops) {
  TestServer srv;
  srv.handle([](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", req.path + "x");
  });
  auto client = clientFor(srv);
  auto got = client.Me();
  ASSERT_FALSE(got);
  // Giving up is a failure of the client's own, so it is not reported as a 302 from the server.
  EXPECT_EQ(apiclient::errorsAs(got.error()), nullptr);
  // The first request and ten redirects.
  EXPECT_EQ(srv.seen().size(), 11u);
}

// The connection stays open between calls and moves along with the client, so the call on the
// moved object is on it too.
TEST(ApiClient, OneConnectionForAClient) {
  TestServer srv;
  srv.answer(200, R"({"handle":"alice"})");
  auto client = clientFor(srv, "tok");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Me());
  auto moved = std::move(client);
  ASSERT_TRUE(moved.Me());
  const auto seen = srv.seen();
  // Also makes sure that seen[0] exists before the loop uses it.
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) EXPECT_EQ(s.remotePort, seen[0].remotePort);
}

}  // namespace
