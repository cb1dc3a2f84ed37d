#pragma once
// What the service's files share: the names it signs under, JSON and reply
// helpers, refusals that carry their HTTP status, randomness and key files.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "service.h"
#include "sshkey/sshkey.h"
#include "util/error.h"
#include "util/time.h"

namespace devserver {

inline constexpr std::string_view kOrigin = "vellum-devserver";
inline constexpr std::string_view kPopNamespace = "vellum-pop";
inline constexpr std::string_view kRotateNamespace = "vellum-rotate";

// `s` as a JSON string literal.
std::string js(std::string_view s);

// A 200 answer with a JSON body.
Reply ok(std::string body);

// The status a refused request is answered with, carried on its error so
// that the steps of a request can pass the refusal up unchanged.
struct HTTPStatus final : util::ErrorDetail {
  explicit HTTPStatus(int c) : code(c) {}
  int code;
};
// A refusal: `message` answered with `status`.
tl::unexpected<util::Error> refuse(int status, std::string message);
// The JSON error answer to a refusal; an error without a status is the
// service's own fault (500).
Reply refusalReply(const util::Error& e);

// `n` bytes from the system's random source; a failure there aborts.
std::string randomBytes(std::size_t n);
// URL-safe base64 without padding.
std::string base64URL(std::string_view bytes);
// SHA-256 (hex) of a bearer token, the form in which tokens are stored.
std::string tokenHash(std::string_view token);

// The time now in UTC, to the second, as log entries and checkpoints state it.
util::Time nowSeconds();

// The Ed25519 key at `path`, made with ssh-keygen when missing.
util::Result<std::unique_ptr<sshkey::Signer>> loadOrMakeKey(const std::string& path);

}  // namespace devserver
