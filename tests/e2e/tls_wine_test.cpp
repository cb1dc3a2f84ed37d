// vellum.exe over real TLS under Wine, where libcurl speaks through Schannel
// and the system's certificate store: SSL_CERT_FILE replaces the store as it
// does on Linux, whatever characters its path holds, and a revocation server
// that cannot be reached (a private CA runs none) fails no connection. The
// certificates come from the openssl tool; the service is an HTTPS server in
// this test on 127.0.0.1 (named localhost). Wine's Schannel checks a
// certificate against no store of its own, so a connection without
// SSL_CERT_FILE is not tested here; with one, libcurl checks the chain
// through the system's crypt32, as it does on Windows.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/refusing_service.h"
#include "e2e/wine_support.h"

namespace {

using namespace std::chrono_literals;
using e2e::kThroughTLS;
using e2e::RefusingService;
using e2e::RunOptions;
using e2e::Sandbox;
using e2e::TempDir;
using e2e::windowsCache;
using e2e::winPath;

const std::string kWine = VELLUM_SOURCE_DIR "/scripts/wine.sh";
const std::string kExe = VELLUM_WINDOWS_BUILD "/vellum.exe";

void openssl(const std::vector<std::string>& args) {
  const auto r = e2e::run("openssl", args);
  if (r.status != 0) throw std::runtime_error("openssl " + args.front() + ": " + r.err);
}

// Throwaway authorities, "trusted" and "unrelated", and certificates for
// localhost issued by "trusted": "plain" names no revocation server, and
// "unreachable-crl" one at a port of 127.0.0.1 where nothing listens.
struct Authorities {
  TempDir dir{"vellum-e2e-tls-wine"};
  // Held for the whole test, so that no server started beside it answers there.
  testutil::RefusingPort crlPort;
  // Outside the ANSI code page, which libcurl's own file opening goes through.
  std::string otherDir = dir.file("caf\xC3\xA9 \xE2\x98\xBA \xE4\xBF\xA1\xE4\xBB\xBB");

  Authorities() {
    for (const char* name : {"trusted", "unrelated"}) {
      const std::string n = name;
      openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               dir.file(n + ".key"), "-out", pem(n), "-days", "2", "-subj", "/CN=vellum test " + n, "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    }
    std::filesystem::create_directory(otherDir);
    e2e::writeFile(otherDir + "/trusted.pem", e2e::readFile(pem("trusted")));
    issue("plain", "");
    issue("unreachable-crl",
          "crlDistributionPoints=URI:http://127.0.0.1:" + std::to_string(crlPort.port()) + "/trusted.crl\n");
  }
  std::string pem(const std::string& name) const { return dir.file(name + ".pem"); }
  std::string cert(const std::string& name) const { return dir.file(name + "-cert.pem"); }
  std::string key(const std::string& name) const { return dir.file(name + "-cert.key"); }

 private:
  void issue(const std::string& name, const std::string& moreExtensions) const {
    const std::string csr = dir.file(name + ".csr"), ext = dir.file(name + ".ext");
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key(name), "-out", csr,
             "-subj", "/CN=localhost"});
    // libcurl checks the name itself once it is given a CA file, and matches
    // DNS names only: "localhost" (127.0.0.1 to libcurl) stands in.
    e2e::writeFile(
        ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" +
                 moreExtensions);
    openssl({"x509", "-req", "-in", csr, "-CA", pem("trusted"), "-CAkey", dir.file("trusted.key"), "-CAcreateserial",
             "-out", cert(name), "-days", "2", "-extfile", ext});
  }
};

// A path as the error messages quote it.
std::string quoted(const std::string& path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The beginning of the login's error when TLS failed.
std::string refusedPrefix(const std::string& url) {
  return "error: starting device flow: POST \"" + url + "/v1/device/code\": ";
}

e2e::RunResult login(const Sandbox& sb, const std::string& url, const std::optional<std::string>& caFile) {
  RunOptions opts;
  opts.env = {{"VELLUM_WINDOWS_CACHE", windowsCache()},
              {"SSL_CERT_FILE", caFile ? std::optional<std::string>(winPath(*caFile)) : std::nullopt},
              {"SSL_CERT_DIR", std::nullopt}};
  return sb.runProgram(kWine, {kExe, "login", "--server", url}, opts);
}

TEST(TLSWine, CertificateAuthoritiesAndRevocation) {
  const Authorities ca;
  const Sandbox sb;
  const std::string missing = ca.dir.file("no-such-ca.pem");

  struct Case {
    std::string name;
    std::string server;                 // whose certificate the service shows
    std::optional<std::string> caFile;  // SSL_CERT_FILE, or unset
    bool through;                       // the request reached the service
    std::string note;                   // the end of the error when it did not
  };
  const std::vector<Case> cases{
      {"file names the issuer", "plain", ca.pem("trusted"), true, ""},
      {"file names the issuer, at a path outside the ANSI code page", "plain", ca.otherDir + "/trusted.pem", true, ""},
      {"file names another CA", "plain", ca.pem("unrelated"), false, ""},
      // Wine checks no revocation at all, so this one holds there either way;
      // on Windows it is what REVOKE_BEST_EFFORT is for.
      {"revocation server unreachable", "unreachable-crl", ca.pem("trusted"), true, ""},
      {"file missing", "plain", missing, false,
       " (SSL_CERT_FILE " + quoted(winPath(missing)) + ": no such file or directory)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RefusingService service(ca.cert(c.server), ca.key(c.server), "localhost");
    const auto r = login(sb, service.url(), c.caFile);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.through) {
      EXPECT_EQ(r.err, kThroughTLS);
      continue;
    }
    EXPECT_EQ(r.err.rfind(refusedPrefix(service.url()), 0), 0u) << r.err;
    const std::string firstLine = r.err.substr(0, r.err.find('\n') + 1);
    if (!c.note.empty()) {
      ASSERT_GE(firstLine.size(), c.note.size()) << r.err;
      EXPECT_EQ(firstLine.substr(firstLine.size() - c.note.size()), c.note) << r.err;
    }
  }
}

}  // namespace
