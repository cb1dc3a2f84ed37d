#pragma once
// An HTTPS service on 127.0.0.1 that refuses the device-code request, so that
// a login which got through TLS ends with the service's own error: shared by
// the TLS tests of the Linux and the Windows programs.

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace e2e {

class RefusingService {
 public:
  // `host`: the name the URL gives, one the certificate holds.
  RefusingService(const std::string& cert, const std::string& key, const std::string& host)
      : srv_(cert.c_str(), key.c_str()) {
    if (!srv_.is_valid()) throw std::runtime_error("the service cannot load its certificate");
    srv_.Post("/v1/device/code", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content(R"({"error":"closed for the test"})", "application/json");
    });
    const int port = srv_.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
    url_ = "https://" + host + ":" + std::to_string(port);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  RefusingService(const RefusingService&) = delete;
  RefusingService& operator=(const RefusingService&) = delete;
  ~RefusingService() {
    srv_.stop();
    thread_.join();
  }
  const std::string& url() const { return url_; }

 private:
  httplib::SSLServer srv_;
  std::string url_;
  std::thread thread_;
};

// What such a login prints once it got through TLS.
inline constexpr char kThroughTLS[] = "error: starting device flow: server: closed for the test (HTTP 503)\n";

}  // namespace e2e
