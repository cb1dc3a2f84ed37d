#include "apiclient/apiclient.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "apiclient/decode.h"
#include "platform/env.h"
#include "platform/files.h"
#include "util/base64.h"
#include "util/json_writer.h"
#include "util/text.h"
#include "version/version.h"

namespace apiclient {

std::string APIError::Error() const { return fmt::format("server: {} (HTTP {})", Message, Status); }

const APIError* errorsAs(const util::Error& err) { return err.find<APIError>(); }

bool IsNotFound(const util::Error& err) {
  const APIError* e = errorsAs(err);
  return e != nullptr && e->Status == 404;
}

std::string escape(const std::string& handle) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(handle.size());
  for (const char ch : handle) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' ||
                      c == '@';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

namespace {

RequestLog& requestLog() {
  static RequestLog log;
  return log;
}

}  // namespace

void SetRequestLog(RequestLog log) { requestLog() = std::move(log); }

std::string withoutCredentials(std::string_view url) {
  // The authority runs from after "//" to the first "/", "?" or "#"; a user
  // part ends at its last "@".
  const auto scheme = url.find("//");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme + 2;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Collects at most kMaxAnswerBytes of the answer. Beyond that the callback
// refuses the data, which makes libcurl stop reading and close the
// connection; the overflow flag turns that abort back into success.
struct Sink {
  CURL* handle = nullptr;
  std::string data;
  bool sized = false;
  bool overflow = false;
};

std::size_t onWrite(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* sink = static_cast<Sink*>(userdata);
  const std::size_t len = size * nmemb;
  // The headers are in by the first piece of the body: room for all of it at
  // once, as much as the limit lets in, rather than growing it piece by piece,
  // and the room that lets the decoders read it in place.
  if (!sink->sized) {
    sink->sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      sink->data.reserve(static_cast<std::size_t>(std::min<curl_off_t>(length, kMaxAnswerBytes)) +
                         detail::kAnswerPadding);
    }
  }
  const std::size_t room = kMaxAnswerBytes - sink->data.size();
  if (len > room) {
    sink->data.append(ptr, room);
    sink->overflow = true;
    return 0;
  }
  sink->data.append(ptr, len);
  return len;
}

bool validHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const char* h) {
    curl_slist* next = curl_slist_append(list, h);
    VELLUM_CHECK(next != nullptr);
    list = next;
  }
};

std::string jsonList(const std::optional<std::vector<Pop>>& pops) {
  if (!pops) return "null";
  std::string out = "[";
  for (const Pop& p : *pops) {
    if (out.size() > 1) out += ',';
    // Declared field order, not sorted: these are records, not maps.
    out += "{\"fingerprint\":" + util::jsonString(p.Fingerprint) + ",\"challenge\":" + util::jsonString(p.Challenge) +
           ",\"signature\":" + util::jsonString(p.Signature) + "}";
  }
  return out + "]";
}

std::string jsonList(const std::optional<std::vector<Attestation>>& attestations) {
  if (!attestations) return "null";
  std::string out = "[";
  for (const Attestation& a : *attestations) {
    if (out.size() > 1) out += ',';
    out += "{\"fingerprint\":" + util::jsonString(a.Fingerprint) + ",\"blob_b64\":" + util::jsonString(a.BlobB64);
    if (!a.ChallengeB64.empty()) out += ",\"challenge_b64\":" + util::jsonString(a.ChallengeB64);
    out += "}";
  }
  return out + "]";
}

// Certificate authorities the way OpenSSL-based tools take them: SSL_CERT_FILE
// and SSL_CERT_DIR, when set and not empty, replace the built-in locations.
struct CertificateAuthorities {
  std::optional<std::string> file;
  std::optional<std::string> dir;
};

CertificateAuthorities certificateAuthorities() {
  const auto nonEmpty = [](const char* name) -> std::optional<std::string> {
    auto value = platform::getEnv(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  };
  return {nonEmpty("SSL_CERT_FILE"), nonEmpty("SSL_CERT_DIR")};
}

// libcurl's defaults are a bundle file and a hashed directory (on Debian
// /etc/ssl/certs/ca-certificates.crt and /etc/ssl/certs), and setting one
// leaves the other in use. Setting either variable therefore clears the
// location the other one would have named, so a private CA replaces the
// system store instead of joining it. A TLS library without hashed
// directories (Schannel) refuses CAPATH; SSL_CERT_DIR is then ignored, as
// curl's own tool does, because environments made for Unix tools set it to
// paths that mean nothing there and failing would stop even plain HTTP.
// Returns the locations in use.
CertificateAuthorities useCertificateAuthorities(CURL* h, CertificateAuthorities cas) {
  if (!cas.file && !cas.dir) return cas;
  curl_easy_setopt(h, CURLOPT_CAINFO, cas.file ? cas.file->c_str() : nullptr);
  if (curl_easy_setopt(h, CURLOPT_CAPATH, cas.dir ? cas.dir->c_str() : nullptr) != CURLE_OK) cas.dir.reset();
  return cas;
}

// Whether libcurl's TLS is the system's own (Schannel, in the Windows
// build): the options only it takes are set for it alone.
bool usesSchannel() {
  static const bool schannel = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr &&
           std::string_view(info->ssl_version).starts_with("Schannel");
  }();
  return schannel;
}

// As much as libcurl's Schannel code takes from a CA file.
constexpr std::size_t kMaxCAFileBytes = std::size_t{1} << 20;

// Schannel checks whether each certificate was revoked and, by default,
// fails when no revocation server answers (offline, behind a proxy that
// blocks it, or a private CA that runs none); a certificate known to be
// revoked still fails. libcurl opens a CA file by a name in the ANSI code
// page, which cannot spell every path, so the file's bytes are read here
// (by its UTF-16 name) and handed over instead; a file that cannot be read
// stays named, for libcurl to report.
void useSchannelOptions(CURL* h, const CertificateAuthorities& cas) {
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (!cas.file) return;
  auto pem = platform::readFile(*cas.file, kMaxCAFileBytes);
  if (!pem) return;
  curl_blob blob{pem->data(), pem->size(), CURL_BLOB_COPY};
  if (curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK) curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
}

// libcurl reports a missing bundle as "error setting certificate file: PATH"
// and a missing directory only as an unknown issuer; the variable and the
// reason make either one clear.
std::string missingAuthorities(const CertificateAuthorities& cas) {
  std::string out;
  const auto note = [&out](const char* name, const std::optional<std::string>& path) {
    if (!path || platform::lookUp(*path) != platform::Existence::missing) return;
    out += fmt::format(" ({} {}: no such file or directory)", name, util::quote(*path));
  };
  note("SSL_CERT_FILE", cas.file);
  note("SSL_CERT_DIR", cas.dir);
  return out;
}

}  // namespace

template <class T>
util::Result<T> Client::checked(util::Result<T> decoded, std::string_view answer) const {
  // Whatever does not even begin as JSON did not come from a directory
  // service: say so beside the decoder's own words.
  const std::string_view text = util::trimSpace(answer);
  if (!decoded && (text.empty() || (text.front() != '{' && text.front() != '['))) {
    auto seen = std::make_shared<NotJSON>();
    seen->Server = base_;
    return tl::unexpected(util::Error::annotate(std::move(decoded.error()), std::move(seen)));
  }
  return decoded;
}

struct Client::Transport {
  CURL* curl = nullptr;
  std::chrono::milliseconds timeout;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  explicit Transport(std::chrono::milliseconds t) : timeout(t) {
    globalInit();
    curl = curl_easy_init();
    VELLUM_CHECK(curl != nullptr);
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport() { curl_easy_cleanup(curl); }
};

Client::Client(std::string base, std::string token, std::chrono::milliseconds timeout)
    : base_(util::normalizeServiceURL(std::move(base))),
      token_(std::move(token)),
      http_(std::make_unique<Transport>(timeout)) {}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Client New(std::string base, std::string token) {
  return Client(std::move(base), std::move(token),
                std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout));
}

util::Result<std::string> Client::send(const char* method, const std::string& path,
                                       const std::optional<std::string>& body) {
  VELLUM_CHECK(http_ != nullptr);
  const std::string url = base_ + path;
  if (!token_.empty() && !validHeaderValue(token_)) {
    return util::fail(fmt::format("{} {}: invalid header field value for \"Authorization\"", method, util::quote(url)));
  }
  CURL* h = http_->curl;
  // Reset drops every option of the previous request but keeps the live
  // connection, so one Client talks over one connection.
  curl_easy_reset(h);
  http_->errbuf[0] = '\0';
  Sink sink;
  sink.handle = h;
  const std::string userAgent = "vellum/" + version::String();
  HeaderList headers;
  // No "Expect: 100-continue" round trip before larger bodies.
  headers.add("Expect:");
  headers.add(body ? "Content-Type: application/json" : "Content-Type:");

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, http_->errbuf.data());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(http_->timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  const CertificateAuthorities cas = useCertificateAuthorities(h, certificateAuthorities());
  if (usesSchannel()) useSchannelOptions(h, cas);
  if (!token_.empty()) {
    // libcurl sends bearer credentials only to the host (and port and scheme)
    // of the first request, so a redirect elsewhere goes without the token.
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, token_.c_str());
  }
  const std::string_view m(method);
  if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  }
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  } else if (m == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }

  const auto started = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(h);
  const auto logged = [&](int answered, const std::string& failure) {
    const RequestLog& log = requestLog();
    if (!log) return;
    RequestRecord record;
    record.method = method;
    record.url = withoutCredentials(url);
    record.status = answered;
    record.bytes = sink.data.size();
    record.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    record.failure = failure;
    log(record);
  };
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.overflow)) {
    std::string detail = http_->errbuf[0] != '\0' ? std::string(http_->errbuf.data()) : curl_easy_strerror(rc);
    if (rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_PEER_FAILED_VERIFICATION) detail += missingAuthorities(cas);
    logged(0, detail);
    auto unreachable = std::make_shared<Unreachable>();
    unreachable->Server = base_;
    return util::fail(util::Error(fmt::format("{} {}: {}", method, util::quote(url), detail), std::move(unreachable)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  logged(static_cast<int>(status), "");
  if (status < 300) return std::move(sink.data);

  auto err = std::make_shared<APIError>();
  err->Status = static_cast<int>(status);
  if (auto message = detail::errorMember(sink.data)) {
    err->Message = std::move(*message);
  } else {
    err->Message = std::string(util::trimSpace(sink.data));
  }
  std::string text = err->Error();
  return util::fail(util::Error(std::move(text), std::move(err)));
}

util::Result<DeviceCodeResp> Client::DeviceCode() {
  VELLUM_TRY_ASSIGN(const auto answer, send("POST", "/v1/device/code", std::string("{}")));
  return checked(detail::decodeDeviceCode(answer), answer);
}

util::Result<DeviceTokenResult> Client::DeviceToken(const std::string& deviceCode) {
  VELLUM_TRY_ASSIGN(const auto answer,
                    send("POST", "/v1/device/token", "{\"device_code\":" + util::jsonString(deviceCode) + "}"));
  VELLUM_TRY_ASSIGN(auto decoded, checked(detail::decodeDeviceToken(answer), answer));
  if (decoded.Status == "pending") return DeviceTokenResult{"", true};
  // Every other status counts as approval, with the token as sent.
  return DeviceTokenResult{std::move(decoded.Token), false};
}

util::Result<std::string> Client::Me() {
  VELLUM_TRY_ASSIGN(const auto answer, send("GET", "/v1/me", std::nullopt));
  VELLUM_TRY_ASSIGN(auto decoded, checked(detail::decodeAccount(answer), answer));
  return std::move(decoded.Handle);
}

util::Status Client::RegisterIdentityKey(const std::string& publicKey, const std::string& crossSignature) {
  VELLUM_TRY(send("POST", "/v1/account/identity-key",
                  "{\"cross_signature\":" + util::jsonString(crossSignature) +
                      ",\"public_key\":" + util::jsonString(publicKey) + "}"));
  return {};
}

util::Result<ChallengeResp> Client::Challenge(const std::string& publicKey) {
  VELLUM_TRY_ASSIGN(const auto answer,
                    send("POST", "/v1/challenges", "{\"public_key\":" + util::jsonString(publicKey) + "}"));
  return checked(detail::decodeChallenge(answer), answer);
}

util::Result<ChallengeResp> Client::ChallengePGP(const std::string& armoredKey) {
  VELLUM_TRY_ASSIGN(const auto answer,
                    send("POST", "/v1/challenges", "{\"pgp_key\":" + util::jsonString(armoredKey) + "}"));
  return checked(detail::decodeChallenge(answer), answer);
}

util::Result<PublishResp> Client::PublishKeyset(const keyset::Signed& signed_,
                                                const std::optional<std::vector<Pop>>& pops,
                                                const std::optional<std::vector<Attestation>>& attestations) {
  // Members in ascending key order.
  const std::string body = "{\"attestations\":" + jsonList(attestations) +
                           ",\"payload_b64\":" + util::jsonString(util::base64Encode(signed_.Payload)) +
                           ",\"pops\":" + jsonList(pops) + ",\"signature\":" + util::jsonString(signed_.Signature) +
                           "}";
  VELLUM_TRY_ASSIGN(const auto answer, send("POST", "/v1/keysets", body));
  return checked(detail::decodePublish(answer), answer);
}

util::Result<KeysetResp> Client::GetKeyset(const std::string& handle) {
  VELLUM_TRY_ASSIGN(auto answer, send("GET", "/v1/users/" + escape(handle) + "/keyset", std::nullopt));
  // A failed decoding leaves the answer as it came, for checked to look at.
  auto read = detail::decodeKeyset(answer);
  VELLUM_TRY_ASSIGN(auto decoded, checked(std::move(read), answer));
  auto& payload = decoded.Payload;
  if (!payload) return util::failWrap("bad payload encoding from server", payload.error());
  KeysetResp out;
  out.Signed.Payload = std::move(*payload);
  out.Signed.Signature = std::move(decoded.Signature);
  out.Sequence = decoded.Sequence;
  return out;
}

util::Result<Profile> Client::GetProfile(const std::string& handle) {
  VELLUM_TRY_ASSIGN(const auto answer, send("GET", "/v1/users/" + escape(handle), std::nullopt));
  return checked(detail::decodeProfile(answer), answer);
}

util::Result<std::vector<translog::Entry>> Client::GetUserLog(const std::string& handle) {
  VELLUM_TRY_ASSIGN(const auto answer, send("GET", "/v1/users/" + escape(handle) + "/log", std::nullopt));
  return checked(detail::decodeLog(answer), answer);
}

util::Result<translog::Log> Client::GetUserLogFlat(const std::string& handle) {
  VELLUM_TRY_ASSIGN(auto answer, send("GET", "/v1/users/" + escape(handle) + "/log", std::nullopt));
  // The log may keep the answer: its entries' texts view it.
  auto body = std::make_shared<const std::string>(std::move(answer));
  return checked(detail::decodeLogFlat(body), *body);
}

util::Result<CheckpointResp> Client::GetCheckpoint() {
  VELLUM_TRY_ASSIGN(const auto answer, send("GET", "/v1/log/checkpoint", std::nullopt));
  return checked(detail::decodeCheckpoint(answer), answer);
}

}  // namespace apiclient
