// vellum-devserver: a local directory service for development, tests and the
// demo. Listens on 127.0.0.1 only; see README.md for the flags and endpoints.

#include <httplib.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "keyset/keyset.h"
#include "service.h"
#include "util/text.h"

namespace {

// The defaults quoted here are plain text. The real ones are in devserver::Options and main's own
// variables, so a changed default has to be changed in both places.
constexpr const char* kUsage =
    "usage: vellum-devserver [flags]\n"
    "  --port N          port on 127.0.0.1 (default 0: a free port)\n"
    "  --data DIR        state directory (default: a new temporary directory)\n"
    "  --interval N      polling interval told to clients, seconds (default 1)\n"
    "  --expires-in N    device code lifetime, seconds (default 600)\n"
    "  --auto-approve    approve every device code at once for --handle\n"
    "  --handle NAME     handle for --auto-approve and the approval form (default alice)\n"
    "  --test-hooks      enable the /v1/test/ endpoints (fault injection, crafted keysets)\n"
    "  --verbose         log each request (method, path, status) on standard error\n"
    "Prints its base URL on standard output once it accepts connections.\n";

// Exits with 2, which sets a bad command line apart from the 1 that main returns when start-up
// fails. Being noreturn, it lets callers go on as if the checked value were good.
[[noreturn]] void usageError(const std::string& msg) {
  std::fprintf(stderr, "vellum-devserver: %s\n%s", msg.c_str(), kUsage);
  std::exit(2);
}

// The limit of 1000000000 fits easily in int64_t, so the cast cannot change the value. Zero is
// accepted: "--port 0" asks for a free port, and "--expires-in 0" gives codes that expire at the
// moment they are made.
std::int64_t number(const std::string& flag, const std::string& value) {
  std::uint64_t n = 0;
  if (!util::parseUint64(value, n) || n > 1000000000) usageError("bad value for " + flag + ": " + util::quote(value));
  return static_cast<std::int64_t>(n);
}

// Gives an empty string when the header is missing, has another scheme or holds nothing after the
// prefix; Service::authenticate treats that as no token. The comparison is case-sensitive, so
// "bearer abc" counts as no token too.
std::string bearer(const httplib::Request& req) {
  const std::string h = req.get_header_value("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (h.size() <= kPrefix.size() || h.compare(0, kPrefix.size(), kPrefix) != 0) return "";
  return h.substr(kPrefix.size());
}

// The body is moved, not copied: a log answer can be megabytes.
void send(httplib::Response& res, devserver::Reply r) {
  res.status = r.status;
  res.body = std::move(r.body);
  res.set_header("Content-Type", r.contentType);
}

// The handlers keep references to svc, so it must outlive srv; main declares it first for that
// reason. httplib runs handlers on several threads, and the locking is left to Service. Without
// testHooks the test paths are never registered and answer 404 like unknown ones.
void addRoutes(httplib::Server& srv, devserver::Service& svc, bool testHooks) {
  using httplib::Request;
  using httplib::Response;
  srv.Post("/v1/device/code", [&](const Request&, Response& res) { send(res, svc.deviceCode()); });
  srv.Post("/v1/device/token", [&](const Request& req, Response& res) { send(res, svc.deviceToken(req.body)); });
  srv.Get("/v1/me", [&](const Request& req, Response& res) { send(res, svc.me(bearer(req))); });
  srv.Post("/v1/account/identity-key",
           [&](const Request& req, Response& res) { send(res, svc.registerIdentityKey(bearer(req), req.body)); });
  srv.Post("/v1/challenges",
           [&](const Request& req, Response& res) { send(res, svc.challenge(bearer(req), req.body)); });
  srv.Post("/v1/keysets", [&](const Request& req, Response& res) { send(res, svc.publish(bearer(req), req.body)); });
  // matches[0] is the whole path and matches[1] the handle. Since [^/]+ stops at a slash, the
  // shorter profile pattern below cannot also take "/v1/users/alice/keyset".
  srv.Get(R"(/v1/users/([^/]+)/keyset)",
          [&](const Request& req, Response& res) { send(res, svc.keyset(req.matches[1])); });
  srv.Get(R"(/v1/users/([^/]+)/log)",
          [&](const Request& req, Response& res) { send(res, svc.userLog(req.matches[1])); });
  srv.Get(R"(/v1/users/([^/]+))", [&](const Request& req, Response& res) { send(res, svc.profile(req.matches[1])); });
  srv.Get("/v1/log/checkpoint", [&](const Request&, Response& res) { send(res, svc.checkpoint()); });
  srv.Get("/device", [&](const Request& req, Response& res) {
    send(res, svc.devicePage(req.has_param("code") ? req.get_param_value("code") : ""));
  });
  srv.Post("/device/approve", [&](const Request& req, Response& res) {
    send(res, svc.approveDevice(req.get_param_value("user_code"), req.get_param_value("handle")));
  });
  if (testHooks) {
    srv.Post("/v1/test/fault", [&](const Request& req, Response& res) { send(res, svc.setFault(req.body)); });
    srv.Post("/v1/test/keyset", [&](const Request& req, Response& res) { send(res, svc.storeKeyset(req.body)); });
    srv.Post("/v1/test/profile", [&](const Request& req, Response& res) { send(res, svc.setProfile(req.body)); });
  }
  // Unknown paths, wrong methods and oversized bodies still answer in JSON.
  srv.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    // httplib also calls this handler for error replies that a route made itself. A filled body
    // means the answer is complete, so a 401 from Service keeps its own message.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const char* text = res.status == 404 ? "not found" : res.status == 413 ? "request body too large" : "bad request";
    send(res, devserver::errorReply(res.status, text));
    return httplib::Server::HandlerResponse::Handled;
  }));
  // The exception's text is not passed on; the client learns only that the request failed.
  srv.set_exception_handler([](const Request&, Response& res, const std::exception_ptr&) {
    send(res, devserver::errorReply(500, "internal error"));
  });
}

// The command line read one flag at a time: "--flag", "--flag=value", or
// "--flag value".
class FlagReader {
 public:
  FlagReader(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // Moves to the next flag; false at the end.
  bool next() {
    if (++i_ >= argc_) return false;
    flag_ = argv_[i_];
    value_.clear();
    hasValue_ = false;
    if (const auto eq = flag_.find('='); flag_.rfind("--", 0) == 0 && eq != std::string::npos) {
      value_ = flag_.substr(eq + 1);
      flag_ = flag_.substr(0, eq);
      hasValue_ = true;
    }
    return true;
  }

  const std::string& flag() const { return flag_; }
  std::string value() {
    if (hasValue_) return value_;
    if (i_ + 1 >= argc_) usageError("flag needs a value: " + flag_);
    return argv_[++i_];
  }
  void noValue() const {
    if (hasValue_) usageError("flag takes no value: " + flag_);
  }

 private:
  int argc_;
  char** argv_;
  int i_ = 0;
  std::string flag_;
  std::string value_;
  bool hasValue_ = false;
};

struct Flags {
  devserver::Options service;
  int port = 0;
  bool verbose = false;
};

// The flags, or none for --help; a bad flag ends the program with status 2.
std::optional<Flags> parseFlags(int argc, char** argv) {
  Flags f;
  FlagReader r(argc, argv);
  while (r.next()) {
    const std::string& arg = r.flag();
    if (arg == "--port") {
      const auto n = number(arg, r.value());
      if (n > 65535) usageError("bad value for --port");
      f.port = static_cast<int>(n);
    } else if (arg == "--data") {
      f.service.dataDir = r.value();
    } else if (arg == "--interval") {
      f.service.interval = number(arg, r.value());
    } else if (arg == "--expires-in") {
      f.service.expiresIn = number(arg, r.value());
    } else if (arg == "--auto-approve") {
      r.noValue();
      f.service.autoApprove = true;
    } else if (arg == "--handle") {
      f.service.approveHandle = r.value();
    } else if (arg == "--test-hooks") {
      r.noValue();
      f.service.testHooks = true;
    } else if (arg == "--verbose") {
      r.noValue();
      f.verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      return std::nullopt;
    } else {
      usageError("unknown argument " + util::quote(arg));
    }
  }
  if (!keyset::ValidHandle(f.service.approveHandle)) {
    usageError("invalid handle " + util::quote(f.service.approveHandle));
  }
  return f;
}

// A new private directory under $TMPDIR (or /tmp), named on standard error;
// none when it cannot be made.
std::optional<std::string> makeDataDir() {
  std::string pattern = "/tmp/vellum-devserver-XXXXXX";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    pattern = std::string(tmp) + "/vellum-devserver-XXXXXX";
  }
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("vellum-devserver: mkdtemp");
    return std::nullopt;
  }
  std::fprintf(stderr, "vellum-devserver: state in %s\n", pattern.c_str());
  return pattern;
}

// Signals are taken by one thread with sigwait, so the handler may stop the
// server with ordinary code. Called before any thread exists, so that every
// thread inherits the mask.
sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

void configure(httplib::Server& srv, bool verbose) {
  // Without it every request on a kept-alive connection waits for a delayed
  // acknowledgement.
  srv.set_tcp_nodelay(true);
  srv.set_keep_alive_max_count(1000);
  srv.set_payload_max_length(8u << 20);
  if (verbose) {
    srv.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      // Never the headers or bodies: they carry tokens.
      std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), util::sanitizeForTerminal(req.path).c_str(), res.status);
    });
  }
}

// The port bound on 127.0.0.1 (`port`, or a free one for 0), or -1.
int bindLocal(httplib::Server& srv, int port) {
  if (port == 0) return srv.bind_to_any_port("127.0.0.1");
  return srv.bind_to_port("127.0.0.1", port) ? port : -1;
}

// Every change is on disk before it is answered, so stopping needs no
// clean-up beyond letting a write in progress finish; waiting for idle
// kept-alive connections would only delay the exit.
void stopOnSignal(devserver::Service& service, sigset_t stopSignals) {
  std::thread([&service, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    service.quiesce();
    std::fflush(stderr);
    std::_Exit(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  auto flags = parseFlags(argc, argv);
  if (!flags) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  devserver::Options& opts = flags->service;
  if (opts.dataDir.empty()) {
    auto dir = makeDataDir();
    if (!dir) return 1;
    opts.dataDir = std::move(*dir);
  }
  const sigset_t stopSignals = blockStopSignals();

  auto svc = devserver::Service::open(opts);
  if (!svc) {
    std::fprintf(stderr, "vellum-devserver: %s\n", svc.error().text().c_str());
    return 1;
  }
  httplib::Server srv;
  configure(srv, flags->verbose);
  addRoutes(srv, **svc, opts.testHooks);

  const int bound = bindLocal(srv, flags->port);
  if (bound <= 0) {
    std::fprintf(stderr, "vellum-devserver: cannot listen on 127.0.0.1:%d\n", flags->port);
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(bound);
  (*svc)->setBaseURL(url);
  stopOnSignal(**svc, stopSignals);

  // The socket listens from bind on, so the URL is good once printed.
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);
  if (!srv.listen_after_bind()) {
    std::fprintf(stderr, "vellum-devserver: the server stopped with an error\n");
    return 1;
  }
  return 0;
}
