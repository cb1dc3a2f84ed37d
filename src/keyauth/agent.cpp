/*
 * Builds SSH agent requests as byte strings, exchanges them over one stream and decodes the
 * answers. Listing and signing both go through roundTrip, which adds the length frame and strips
 * it from the answer, so they see just a type byte and its payload. Calls share the stream and
 * answers carry no request number, so one exchange must finish before the next begins.
 */
#include "keyauth/agent.h"

#include <fmt/format.h>

#include "sshkey/wire.h"

namespace keyauth {
namespace {

// Message numbers of the agent protocol.
constexpr std::uint8_t kFailure = 5;
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kSignRequest = 13;
constexpr std::uint8_t kSignResponse = 14;

// Real answers are a few kilobytes; anything larger is a broken peer.
constexpr std::uint32_t kMaxAnswer = 256 * 1024;

util::Error unexpected(std::uint8_t type) { return util::Error(fmt::format("agent: unexpected answer type {}", type)); }

}  // namespace

util::Result<std::string> AgentConnection::roundTrip(const std::string& request) {
  std::string framed;
  // putString supplies the frame itself: the one-byte list request 11 goes out as 00 00 00 01 0b.
  sshkey::putString(framed, request);
  if (auto st = stream_->writeAll(framed); !st) return util::failWrap("agent", st.error());
  auto header = stream_->readExact(4);
  if (!header) return util::failWrap("agent", header.error());
  sshkey::WireReader r(*header);
  std::uint32_t length = 0;
  r.readUint32(length);
  // Refusing a zero length here guarantees callers a type byte to read; the upper limit is checked
  // before the body is read.
  if (length == 0) return util::fail("agent: empty answer");
  if (length > kMaxAnswer) return util::fail(fmt::format("agent: answer of {} bytes is too long", length));
  auto body = stream_->readExact(length);
  if (!body) return util::failWrap("agent", body.error());
  return std::move(*body);
}

util::Result<std::vector<AgentIdentity>> AgentConnection::listIdentities() {
  VELLUM_TRY_ASSIGN(const std::string answer, roundTrip(std::string(1, static_cast<char>(kRequestIdentities))));
  sshkey::WireReader r(answer);
  std::uint8_t type = 0;
  r.readByte(type);
  if (type == kFailure) return util::fail("agent: failure");
  if (type != kIdentitiesAnswer) return util::fail(unexpected(type));
  std::uint32_t count = 0;
  if (!r.readUint32(count)) return util::fail("agent: malformed identities answer");
  // Each entry takes at least 8 bytes, which bounds a lying count.
  if (count > r.rest().size() / 8) return util::fail("agent: malformed identities answer");
  std::vector<AgentIdentity> keys;
  // The count is bounded before this allocation: with 20 bytes left, a count of 3 is already
  // refused, since 20 / 8 is 2.
  keys.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view wire, comment;
    if (!r.readString(wire) || !r.readString(comment)) return util::fail("agent: malformed identities answer");
    // Both views point into `answer`, which dies on return, so the entry needs its own copies.
    keys.push_back({std::string(wire), std::string(comment)});
  }
  if (!r.empty()) return util::fail("agent: malformed identities answer");
  return keys;
}

util::Result<sshkey::Signature> AgentConnection::sign(const sshkey::PublicKey& key, std::string_view data,
                                                      std::uint32_t flags) {
  std::string request(1, static_cast<char>(kSignRequest));
  sshkey::putString(request, key.wire());
  sshkey::putString(request, data);
  // Field order is fixed by the protocol: key blob, data, flags. Zero flags request no particular
  // RSA hash.
  sshkey::putUint32(request, flags);
  VELLUM_TRY_ASSIGN(const std::string answer, roundTrip(request));
  sshkey::WireReader r(answer);
  std::uint8_t type = 0;
  r.readByte(type);
  if (type == kFailure) return util::fail("agent: failure");
  if (type != kSignResponse) return util::fail(unexpected(type));
  std::string_view sigWire;
  // The signature blob must fill the rest of the answer; trailing bytes are refused.
  if (!r.readString(sigWire) || !r.empty()) return util::fail("agent: malformed sign answer");
  auto sig = sshkey::parseSignature(sigWire);
  if (!sig) return util::failWrap("agent: malformed sign answer", sig.error());
  return std::move(*sig);
}

}  // namespace keyauth
