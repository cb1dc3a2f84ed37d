// The built program over real TLS on 127.0.0.1, with certificates made by the
// openssl tool: the system's certificate store is where Debian keeps it, and
// SSL_CERT_FILE and SSL_CERT_DIR replace it. This holds for a build against
// Debian's libcurl and for one against the static prefix (-DVELLUM_STATIC=ON),
// whose libcurl carries the store's locations compiled in.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/refusing_service.h"

namespace {

using namespace std::chrono_literals;
using e2e::kThroughTLS;
using e2e::RefusingService;
using e2e::RunOptions;
using e2e::Sandbox;
using e2e::TempDir;

void openssl(const std::vector<std::string>& args) {
  const auto r = e2e::run("openssl", args);
  if (r.status != 0) throw std::runtime_error("openssl " + args.front() + ": " + r.err);
}

// Throwaway authorities and a certificate for 127.0.0.1 issued by "trusted":
// each CA as a PEM file and as a directory holding it under its subject hash,
// as OpenSSL looks certificates up.
struct Authorities {
  TempDir dir{"vellum-e2e-tls"};
  std::string serverCert = dir.file("server.pem"), serverKey = dir.file("server.key");

  Authorities() {
    for (const char* name : {"trusted", "unrelated"}) {
      const std::string n = name;
      openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               dir.file(n + ".key"), "-out", pem(n), "-days", "2", "-subj", "/CN=vellum test " + n, "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
      const auto made = e2e::run("mkdir", {hashedDir(n)});
      if (made.status != 0) throw std::runtime_error("mkdir: " + made.err);
      e2e::writeFile(hashedDir(n) + "/ca.pem", e2e::readFile(pem(n)));
      openssl({"rehash", hashedDir(n)});
    }
    const std::string csr = dir.file("server.csr"), ext = dir.file("server.ext");
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", serverKey, "-out", csr,
             "-subj", "/CN=127.0.0.1"});
    e2e::writeFile(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    openssl({"x509", "-req", "-in", csr, "-CA", pem("trusted"), "-CAkey", dir.file("trusted.key"), "-CAcreateserial",
             "-out", serverCert, "-days", "2", "-extfile", ext});
  }
  std::string pem(const std::string& name) const { return dir.file(name + ".pem"); }
  std::string hashedDir(const std::string& name) const { return dir.file(name + "-dir"); }
};

// The login's error when TLS failed, with the hint it gives for every
// request that reached no service.
std::string refused(const std::string& url, const std::string& reason) {
  return "error: starting device flow: POST \"" + url + "/v1/device/code\": " + reason + "\nhint: the server is " +
         url + " \xE2\x80\x94 check its address, and whether it speaks https:// or plain http:// on that port\n";
}

// The sandbox's environment with both variables set (a value) or removed (none).
RunOptions certificateVariables(const std::optional<std::string>& file, const std::optional<std::string>& dir) {
  RunOptions opts;
  opts.env = {{"SSL_CERT_FILE", file}, {"SSL_CERT_DIR", dir}};
  return opts;
}

const char kUnknownIssuer[] = "SSL certificate problem: unable to get local issuer certificate";

TEST(TLS, CertificateAuthoritiesFromTheEnvironment) {
  const Authorities ca;
  const RefusingService service(ca.serverCert, ca.serverKey, "127.0.0.1");
  const Sandbox sb;
  const std::string missing = ca.dir.file("no-such-ca.pem");

  struct Case {
    std::string name;
    std::optional<std::string> file;  // SSL_CERT_FILE, or unset
    std::optional<std::string> dir;   // SSL_CERT_DIR, or unset
    std::string err;                  // the whole of standard error
  };
  const std::vector<Case> cases{
      // The system's store does not know the throwaway CA.
      {"neither variable", std::nullopt, std::nullopt, refused(service.url(), kUnknownIssuer)},
      {"file names the issuer", ca.pem("trusted"), std::nullopt, kThroughTLS},
      {"directory holds the issuer", std::nullopt, ca.hashedDir("trusted"), kThroughTLS},
      {"file names another CA", ca.pem("unrelated"), std::nullopt, refused(service.url(), kUnknownIssuer)},
      {"directory holds another CA", std::nullopt, ca.hashedDir("unrelated"), refused(service.url(), kUnknownIssuer)},
      {"issuer in the directory, another CA in the file", ca.pem("unrelated"), ca.hashedDir("trusted"), kThroughTLS},
      {"file missing", missing, std::nullopt,
       refused(service.url(), "error setting certificate file: " + missing + " (SSL_CERT_FILE \"" + missing +
                                  "\": no such file or directory)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = sb.vellum({"login", "--server", service.url()}, certificateVariables(c.file, c.dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Without either variable the program trusts what Debian's ca-certificates
// keeps: the bundle /etc/ssl/certs/ca-certificates.crt and the hashed
// directory /etc/ssl/certs. Each is replaced, in a mount namespace of the
// program's own, by one that holds the throwaway CA; a program whose libcurl
// looked elsewhere (a build tree, another distribution's path) fails.
TEST(TLS, TheSystemStoreIsDebians) {
  if (e2e::run("unshare", {"--mount", "--propagation", "private", "true"}).status != 0) {
    GTEST_SKIP() << "needs a mount namespace (root, or a container that allows unshare --mount)";
  }
  const Authorities ca;
  const RefusingService service(ca.serverCert, ca.serverKey, "127.0.0.1");
  const Sandbox sb;
  // The directory in place of /etc/ssl/certs: the trusted CA by its hash, and
  // a bundle of the same name that holds the other CA only.
  const std::string certs = ca.dir.file("certs");
  const auto made = e2e::run("cp", {"-r", ca.hashedDir("trusted"), certs});
  ASSERT_EQ(made.status, 0) << made.err;
  e2e::writeFile(certs + "/ca-certificates.crt", e2e::readFile(ca.pem("unrelated")));

  struct Case {
    std::string name;
    std::string over;  // what is mounted
    std::string at;    // where
    std::string err;
  };
  const std::vector<Case> cases{
      {"the bundle holds the issuer", ca.pem("trusted"), "/etc/ssl/certs/ca-certificates.crt", kThroughTLS},
      {"the directory holds the issuer", certs, "/etc/ssl/certs", kThroughTLS},
      {"the bundle holds another CA", ca.pem("unrelated"), "/etc/ssl/certs/ca-certificates.crt",
       refused(service.url(), kUnknownIssuer)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The paths reach the shell as arguments, never as script text.
    const auto r = sb.runProgram("unshare",
                                 {"--mount", "--propagation", "private", "sh", "-c",
                                  "mount --bind \"$1\" \"$2\" && exec \"$3\" login --server \"$4\"", "sh", c.over, c.at,
                                  e2e::vellumPath(), service.url()},
                                 certificateVariables(std::nullopt, std::nullopt));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
