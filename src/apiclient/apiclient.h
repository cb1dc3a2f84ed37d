#pragma once
// The directory service API client: one request per call over libcurl, JSON
// bodies, a 15-second limit per request, at most 4 MiB of any answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyset/keyset.h"
#include "translog/translog.h"
#include "util/error.h"
#include "util/time.h"

namespace apiclient {

// The error for an answer with status 300 or more: "server: %s (HTTP %d)".
struct APIError final : util::ErrorDetail {
  int Status = 0;
  std::string Message;
  std::string Error() const;
};

// Attached to the error of a request that got no answer at all: no
// connection, a TLS failure, the time limit.
struct Unreachable final : util::ErrorDetail {
  std::string Server;
};
// Attached when an answer below 300 does not decode and does not even begin
// as JSON.
struct NotJSON final : util::ErrorDetail {
  std::string Server;
};

// The first APIError met through the error and its causes, or null.
const APIError* errorsAs(const util::Error& err);
bool IsNotFound(const util::Error& err);

struct DeviceCodeResp {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::int64_t Interval = 0;
  std::int64_t ExpiresIn = 0;
};

struct DeviceTokenResult {
  std::string Token;
  bool Pending = false;
};

struct ChallengeResp {
  std::string Fingerprint;
  std::string Challenge;
  std::string Namespace;
  std::string PGPMessage;
};

struct PublishResp {
  std::uint64_t Sequence = 0;
  std::uint64_t LogSeq = 0;
  std::string EntryHash;
};

struct KeysetResp {
  keyset::Signed Signed;
  std::uint64_t Sequence = 0;
};

struct ProfileIdentity {
  std::string Provider;
  std::string Ref;
  util::Time LastCheckedAt;
};

struct ProfileDomain {
  std::string Domain;
  bool Verified = false;
};

struct ProfilePGPKey {
  std::string Fingerprint;
  bool RevocationPending = false;
};

struct Profile {
  std::string Handle;
  std::string DisplayName;
  std::vector<ProfileIdentity> Identities;
  std::vector<ProfileDomain> Domains;
  bool AnyPoP = false;
  bool AnyAttest = false;
  std::vector<ProfilePGPKey> PGPKeys;
};

struct CheckpointResp {
  std::string Body;
  std::string Signature;
  std::string ServiceKey;
};

struct Pop {
  std::string Fingerprint;
  std::string Challenge;
  std::string Signature;
};

struct Attestation {
  std::string Fingerprint;
  std::string BlobB64;
  std::string ChallengeB64;  // omitted when empty
};

// One finished request, as a verbose log shows it. It carries nothing of the
// headers or the bodies, so neither the token nor what was sent can reach a
// log through it.
struct RequestRecord {
  std::string method;
  std::string url;        // without a user name or password (withoutCredentials)
  int status = 0;         // 0: no answer came, `failure` says why
  std::size_t bytes = 0;  // of the answer's body as read (at most kMaxAnswerBytes)
  std::chrono::milliseconds elapsed{0};
  std::string failure;
};
using RequestLog = std::function<void(const RequestRecord&)>;

// From now on every request of every Client is reported to `log` once it
// has ended (an empty function: none are). The program sends its requests
// from one thread; set this before the first one.
void SetRequestLog(RequestLog log);

// `url` with any "user:password@" before its host left out.
std::string withoutCredentials(std::string_view url);

inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr std::size_t kMaxAnswerBytes = 4u << 20;

class Client final {
 public:
  // `base` is normalised (util::normalizeServiceURL); `timeout` limits each whole request
  // (connecting, redirects, reading the body).
  Client(std::string base, std::string token, std::chrono::milliseconds timeout);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  const std::string& Base() const { return base_; }
  const std::string& Token() const { return token_; }

  util::Result<DeviceCodeResp> DeviceCode();
  util::Result<DeviceTokenResult> DeviceToken(const std::string& deviceCode);
  util::Result<std::string> Me();
  util::Status RegisterIdentityKey(const std::string& publicKey, const std::string& crossSignature);
  util::Result<ChallengeResp> Challenge(const std::string& publicKey);
  util::Result<ChallengeResp> ChallengePGP(const std::string& armoredKey);
  util::Result<PublishResp> PublishKeyset(const keyset::Signed& signed_, const std::optional<std::vector<Pop>>& pops,
                                          const std::optional<std::vector<Attestation>>& attestations);
  util::Result<KeysetResp> GetKeyset(const std::string& handle);
  util::Result<Profile> GetProfile(const std::string& handle);
  util::Result<std::vector<translog::Entry>> GetUserLog(const std::string& handle);
  // The same answer, decoded by the same rules, held flat (translog::Log):
  // what the read path checks, at no allocation per entry.
  util::Result<translog::Log> GetUserLogFlat(const std::string& handle);
  util::Result<CheckpointResp> GetCheckpoint();

 private:
  // One request: the answer's body (at most 4 MiB) when the status is below
  // 300, an APIError for 300 and above, or the transport's error. `body`, when
  // present, is sent as the JSON request body.
  util::Result<std::string> send(const char* method, const std::string& path, const std::optional<std::string>& body);

  // A decoder's result; its error carries NotJSON when `answer` is no JSON.
  template <class T>
  util::Result<T> checked(util::Result<T> decoded, std::string_view answer) const;

  struct Transport;
  std::string base_;
  std::string token_;
  std::unique_ptr<Transport> http_;
};

// Base with one trailing "/" removed; the 15-second limit.
Client New(std::string base, std::string token);

// One path segment, percent-encoded.
std::string escape(const std::string& handle);

}  // namespace apiclient
