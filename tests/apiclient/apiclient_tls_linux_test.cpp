// The client over real TLS on 127.0.0.1: a throwaway CA and a server
// certificate made by the openssl tool, an HTTPS server inside the test, and
// the certificate authorities taken from SSL_CERT_FILE and SSL_CERT_DIR.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/apiclient.h"
#include "sshkey/ssh_tools.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using testutil::ScopedEnv;
using testutil::TempDir;

const char kCheckpoint[] = R"({"body":"checkpoint body","signature":"sig","service_key":"key"})";

void openssl(const std::vector<std::string>& args) {
  auto res = sshtest::run("openssl", args);
  if (!res) throw std::runtime_error("openssl " + args.front() + ": " + res.error().text());
}

// A self-signed CA: NAME.pem and NAME.key in the directory.
std::string makeCA(const TempDir& dir, const std::string& name) {
  std::string pem = dir.file(name + ".pem");
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           dir.file(name + ".key"), "-out", pem, "-days", "2", "-subj", "/CN=" + name, "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
  return pem;
}

// A directory holding the CA under its subject hash, as OpenSSL looks it up.
std::string makeHashedDir(const TempDir& dir, const std::string& name, const std::string& caPem) {
  std::string sub = dir.file(name);
  auto made = sshtest::run("mkdir", {sub});
  if (!made) throw std::runtime_error("mkdir " + sub + ": " + made.error().text());
  sshtest::writeFile(sub + "/ca.pem", sshtest::readFile(caPem));
  openssl({"rehash", sub});
  return sub;
}

// The certificate authorities and a server certificate for the IP address
// 127.0.0.1 issued by `trusted`; `unrelated` issued nothing here.
struct Authorities {
  TempDir dir;
  std::string trustedPem, unrelatedPem;
  std::string trustedDir, unrelatedDir;
  std::string serverCert, serverKey;

  Authorities() {
    trustedPem = makeCA(dir, "trusted");
    unrelatedPem = makeCA(dir, "unrelated");
    trustedDir = makeHashedDir(dir, "trusted-dir", trustedPem);
    unrelatedDir = makeHashedDir(dir, "unrelated-dir", unrelatedPem);
    serverKey = dir.file("server.key");
    serverCert = dir.file("server.pem");
    const std::string csr = dir.file("server.csr");
    const std::string ext = dir.file("server.ext");
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", serverKey, "-out", csr,
             "-subj", "/CN=127.0.0.1"});
    sshtest::writeFile(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    openssl({"x509", "-req", "-in", csr, "-CA", trustedPem, "-CAkey", dir.file("trusted.key"), "-CAcreateserial",
             "-out", serverCert, "-days", "2", "-extfile", ext});
  }
};

// A server on a free port of 127.0.0.1 that answers every GET with a
// checkpoint; over TLS when given a certificate.
template <class Server>
class Serving {
 public:
  template <class... Args>
  explicit Serving(const std::string& scheme, Args&&... args) : srv_(std::forward<Args>(args)...) {
    if (!srv_.is_valid()) throw std::runtime_error("the server cannot load its certificate");
    srv_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content(kCheckpoint, "application/json");
    });
    const int port = srv_.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
    url_ = scheme + "://127.0.0.1:" + std::to_string(port);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving() {
    srv_.stop();
    thread_.join();
  }
  const std::string& url() const { return url_; }

 private:
  Server srv_;
  std::string url_;
  std::thread thread_;
};

const char kUnknownIssuer[] = "SSL certificate problem: unable to get local issuer certificate";

std::string checkpointURL(const std::string& base) { return "\"" + base + "/v1/log/checkpoint\""; }

TEST(ApiClientTLS, CertificateAuthoritiesFromTheEnvironment) {
  const Authorities ca;
  const Serving<httplib::SSLServer> server("https", ca.serverCert.c_str(), ca.serverKey.c_str());
  const std::string missingFile = ca.dir.file("no-such-ca.pem");
  const std::string missingDir = ca.dir.file("no-such-dir");

  struct Case {
    std::string name;
    std::optional<std::string> file;  // SSL_CERT_FILE, or unset
    std::optional<std::string> dir;   // SSL_CERT_DIR, or unset
    std::string error;                // after "GET URL: "; empty: the request succeeds
  };
  const std::vector<Case> cases{
      // The system store does not know the throwaway CA.
      {"neither variable", std::nullopt, std::nullopt, kUnknownIssuer},
      {"both empty, as if unset", "", "", kUnknownIssuer},
      {"file names the issuer", ca.trustedPem, std::nullopt, ""},
      {"directory holds the issuer", std::nullopt, ca.trustedDir, ""},
      {"file names the issuer, empty directory variable", ca.trustedPem, "", ""},
      {"directory holds the issuer, empty file variable", "", ca.trustedDir, ""},
      {"file names another CA", ca.unrelatedPem, std::nullopt, kUnknownIssuer},
      {"directory holds another CA", std::nullopt, ca.unrelatedDir, kUnknownIssuer},
      {"both name other CAs", ca.unrelatedPem, ca.unrelatedDir, kUnknownIssuer},
      // Both set: either one may hold the issuer.
      {"issuer in the directory, another CA in the file", ca.unrelatedPem, ca.trustedDir, ""},
      {"issuer in the file, another CA in the directory", ca.trustedPem, ca.unrelatedDir, ""},
      {"issuer in the file, directory missing", ca.trustedPem, missingDir, ""},
      {"file missing", missingFile, std::nullopt,
       "error setting certificate file: " + missingFile + " (SSL_CERT_FILE \"" + missingFile +
           "\": no such file or directory)"},
      {"directory missing", std::nullopt, missingDir,
       std::string(kUnknownIssuer) + " (SSL_CERT_DIR \"" + missingDir + "\": no such file or directory)"},
      {"file missing, directory holds the issuer", missingFile, ca.trustedDir,
       "error setting certificate file: " + missingFile + " (SSL_CERT_FILE \"" + missingFile +
           "\": no such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv file("SSL_CERT_FILE", c.file);
    const ScopedEnv dir("SSL_CERT_DIR", c.dir);
    apiclient::Client client = apiclient::New(server.url(), "");
    auto got = client.GetCheckpoint();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Body, "checkpoint body");
      EXPECT_EQ(got->Signature, "sig");
      EXPECT_EQ(got->ServiceKey, "key");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "GET " + checkpointURL(server.url()) + ": " + c.error);
    }
  }
}

// Plain HTTP has no certificates: the variables, even naming nothing, change
// nothing there.
TEST(ApiClientTLS, PlainHTTPIgnoresTheVariables) {
  const TempDir dir;
  const Serving<httplib::Server> server("http");
  const ScopedEnv file("SSL_CERT_FILE", dir.file("no-such-ca.pem"));
  const ScopedEnv certDir("SSL_CERT_DIR", dir.file("no-such-dir"));
  apiclient::Client client = apiclient::New(server.url(), "");
  auto got = client.GetCheckpoint();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Body, "checkpoint body");
}

}  // namespace
