#pragma once
// The local directory service's logic, apart from HTTP: device-code login,
// identity keys, proof-of-possession challenges, keyset uploads, the
// hash-chained log and its signed checkpoints. Every public operation takes
// the one lock, so requests on any number of threads are safe.
//
// Its files by concern: service.cpp opens the data and commits and renders
// the state; routes.cpp holds login, identity keys, challenges and the keyset
// and profile reads; publish.cpp the upload and its checks; log.cpp the log
// and checkpoint; faults.cpp the test hooks.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "sshkey/sshkey.h"
#include "state.h"
#include "util/error.h"

namespace devserver {

struct Options {
  std::string dataDir;
  std::string baseURL;  // "http://127.0.0.1:PORT", set once the port is known
  std::int64_t interval = 1;
  std::int64_t expiresIn = 600;
  bool autoApprove = false;
  std::string approveHandle = "alice";
  bool testHooks = false;
};

// An answer: status, body and its media type.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// A JSON error answer {"error": message}.
Reply errorReply(int status, std::string_view message);

using Clock = std::chrono::steady_clock;

// A proof-of-possession challenge, issued to one account for one key.
struct Challenge {
  std::string handle;
  std::string fingerprint;
  Clock::time_point expires;
};

// A keyset upload as its request states it (publish.cpp).
struct Upload;

class Service final {
 public:
  // Loads DATA/state.json (when present) and the service key, making the key
  // with ssh-keygen on first start.
  static util::Result<std::unique_ptr<Service>> open(Options options);

  void setBaseURL(std::string url);
  // Waits for the request in progress and keeps every later one waiting, so
  // the process can end without cutting a state write short.
  void quiesce();

  // `bearer` is the token from the Authorization header ("" when none).
  Reply deviceCode();
  Reply deviceToken(std::string_view body);
  Reply me(const std::string& bearer);
  Reply registerIdentityKey(const std::string& bearer, std::string_view body);
  Reply challenge(const std::string& bearer, std::string_view body);
  Reply publish(const std::string& bearer, std::string_view body);
  Reply keyset(const std::string& handle);
  Reply profile(const std::string& handle);
  Reply userLog(const std::string& handle);
  Reply checkpoint();

  // The approval page and its form.
  Reply devicePage(const std::string& userCode);
  Reply approveDevice(const std::string& userCode, const std::string& handle);

  // Test hooks (only routed with --test-hooks).
  Reply setFault(std::string_view body);
  Reply storeKeyset(std::string_view body);
  Reply setProfile(std::string_view body);

 private:
  struct Device {
    std::string userCode;
    Clock::time_point expires;
    std::optional<std::string> approvedHandle;
  };

  explicit Service(Options options) : options_(std::move(options)) {}

  // The handle the token belongs to, or none.
  std::optional<std::string> authenticate(const std::string& bearer) const;
  // Writes the next state to disk, then makes it current; on failure the
  // current state stays as it was.
  util::Status commit(State next);
  // Checks an upload of `handle`'s in order and stores it; the answer, or the
  // refusal with its status. Called under the lock.
  util::Result<std::string> accept(const std::string& handle, const Upload& upload);
  void purgeExpired();
  // Renders the reading answers from state_; called whenever it changes.
  void render();

  // What the reading endpoints serve, rendered when the state changes: reads
  // far outnumber changes, and a large keyset or log would otherwise be
  // encoded anew for every request.
  struct Rendered {
    std::map<std::string, std::string> keysets;  // handle → keyset answer
    std::map<std::string, std::string> pgpKeys;  // handle → the profile's pgp_keys
    std::map<std::string, bool> anyPoP;          // handle → the profile's possession_verified
    std::map<std::string, std::string> logs;     // handle → its log answer, newest first
  };
  Rendered rendered_;

  Options options_;
  std::mutex mu_;
  State state_;
  std::unique_ptr<sshkey::Signer> serviceKey_;
  std::string serviceKeyLine_;
  std::unique_ptr<sshkey::Signer> otherKey_;      // made for the other-checkpoint-key fault
  std::map<std::string, Device> devices_;         // by device code
  std::map<std::string, std::string> userCodes_;  // user code → device code
  std::map<std::string, Challenge> challenges_;   // by challenge text
  Fault fault_ = Fault::none;
  std::string serveAs_;
};

}  // namespace devserver
