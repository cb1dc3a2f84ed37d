/*
 * Runs a real gpg as a child process inside a temporary home directory, and takes OpenPGP packet
 * streams apart or builds them anew. Calls to gpg pass through gpg(), which adds the home and
 * batch options, feeds standard input from memory and turns a failed run into an exception. A key
 * must be generated before it can be listed, exported, revoked or used to sign. splitPackets,
 * joinPacket and armor need no gpg, so a test can split an export, alter packets and wrap the
 * result again.
 */
#include "pgpkey/gpg_home.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process.h"
#include "util/base64.h"

namespace pgptest {
namespace {

// Empty fields are kept, so an index matches gpg's column: "a::b" gives "a", "", "b", and an empty
// line gives one empty field.
std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto colon = line.find(':', start);
    out.push_back(line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

std::uint32_t crc24(std::string_view data) {
  std::uint32_t crc = 0xB704CE;
  for (const char c : data) {
    crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      // Bit 24 is the bit just shifted out; the polynomial has that bit set too, so the XOR clears
      // it again.
      if ((crc & 0x1000000) != 0) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

}  // namespace

GpgHome::GpgHome() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/vpgXXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

GpgHome::~GpgHome() {
  // The agent goes first because gpgconf finds it through the home directory. Failures are dropped
  // here, since an exception leaving a destructor would end the program.
  platform::ProcessSpec child;
  child.program = "gpgconf";
  child.args = {"--homedir", path_, "--kill", "gpg-agent"};
  child.input = platform::ProcessSpec::Input::null;
  (void)platform::runProcess(child);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string GpgHome::gpg(std::vector<std::string> args, std::string input) const {
  platform::ProcessSpec child;
  child.program = "gpg";
  child.args = {"--homedir", path_, "--batch", "--quiet", "--no-tty", "--no-auto-check-trustdb"};
  // The caller's options and command follow the fixed ones. They are copied, not moved, because
  // the error message below names them.
  child.args.insert(child.args.end(), args.begin(), args.end());
  child.input = platform::ProcessSpec::Input::bytes;
  child.inputBytes = std::move(input);
  child.captureOutput = true;
  auto result = platform::runProcess(child);
  if (!result) {
    std::string command = "gpg";
    for (const auto& a : args) command += " " + a;
    throw std::runtime_error(command + ": " + result.error().text());
  }
  return std::move(result->output);
}

void GpgHome::generate(std::string_view parameters, std::string_view fakedTime) const {
  std::vector<std::string> args;
  if (!fakedTime.empty()) args = {"--faked-system-time", std::string(fakedTime)};
  args.push_back("--gen-key");
  // With no file argument gpg reads the parameters from standard input. The control line comes
  // first so that it holds for the key blocks after it.
  gpg(args, "%no-protection\n" + std::string(parameters));
}

std::vector<GpgHome::KeyFacts> GpgHome::list(const std::vector<std::string>& who) const {
  // Fixed list mode gives creation times as seconds since 1970, the form std::stoll reads below.
  std::vector<std::string> args = {"--with-colons", "--fixed-list-mode", "--list-keys"};
  args.insert(args.end(), who.begin(), who.end());
  std::istringstream lines(gpg(args));
  std::vector<KeyFacts> keys;
  std::string line;
  std::string last;
  while (std::getline(lines, line)) {
    const auto f = splitFields(line);
    if (f.empty()) continue;
    if (f[0] == "pub") {
      keys.emplace_back();
      keys.back().created = std::stoll(f.at(5));
    }
    // An fpr record does not say whose it is, so it belongs to the last record of another kind:
    // pub, fpr, uid, sub, fpr yields one entry with its own fingerprint and one subkey
    // fingerprint.
    if (f[0] == "fpr" && !keys.empty()) {
      if (last == "pub") keys.back().fingerprint = f.at(9);
      if (last == "sub") keys.back().subkeyFingerprints.push_back(f.at(9));
    }
    if (f[0] != "fpr") last = f[0];
  }
  return keys;
}

GpgHome::KeyFacts GpgHome::facts(const std::string& who) const {
  auto keys = list({who});
  if (keys.empty() || keys.front().fingerprint.empty()) throw std::runtime_error("gpg lists no key for " + who);
  return keys.front();
}

std::string GpgHome::exportArmored(const std::vector<std::string>& who) const {
  std::vector<std::string> args = {"--armor", "--export"};
  args.insert(args.end(), who.begin(), who.end());
  return gpg(args);
}

std::string GpgHome::exportBinary(const std::vector<std::string>& who) const {
  std::vector<std::string> args = {"--export"};
  args.insert(args.end(), who.begin(), who.end());
  return gpg(args);
}

std::string GpgHome::exportSecretArmored(const std::string& who) const {
  // Loopback mode takes the passphrase from the command line; otherwise gpg-agent could open a
  // pinentry that nobody answers during a test.
  return gpg({"--pinentry-mode", "loopback", "--passphrase", "", "--armor", "--export-secret-keys", who});
}

std::string GpgHome::exportSecretBinary(const std::string& who) const {
  return gpg({"--pinentry-mode", "loopback", "--passphrase", "", "--export-secret-keys", who});
}

void GpgHome::revoke(const std::string& fingerprint) const {
  // gpg names the file after the primary key's full fingerprint, so a user ID or short key ID
  // finds nothing here.
  const std::string file = path_ + "/openpgp-revocs.d/" + fingerprint + ".rev";
  std::ifstream in(file);
  if (!in) throw std::runtime_error("no revocation certificate at " + file);
  std::stringstream text;
  text << in.rdbuf();
  // gpg guards the stored certificate against accidental import with a
  // leading colon on its begin line.
  std::string cert = text.str();
  const auto at = cert.find(":-----BEGIN PGP PUBLIC KEY BLOCK-----");
  if (at == std::string::npos) throw std::runtime_error("unexpected revocation certificate in " + file);
  // The match starts at the colon, so exactly that one character goes and the dashes stay.
  cert.erase(at, 1);
  gpg({"--import"}, cert);
}

std::string GpgHome::detachSign(const std::string& signer, const std::string& message) const {
  return gpg({"--armor", "--detach-sign", "--local-user", signer, "--output", "-"}, message);
}

std::vector<Packet> splitPackets(std::string_view binary) {
  std::vector<Packet> packets;
  std::size_t pos = 0;
  const auto octet = [&](std::size_t at) {
    if (at >= binary.size()) throw std::runtime_error("truncated packet");
    return static_cast<std::size_t>(static_cast<unsigned char>(binary[at]));
  };
  while (pos < binary.size()) {
    const std::size_t first = octet(pos);
    if ((first & 0x80) == 0) throw std::runtime_error("not a packet header");
    Packet p;
    std::size_t len = 0;
    std::size_t header = 0;
    if ((first & 0x40) != 0) {
      p.tag = static_cast<int>(first & 0x3F);
      const std::size_t l0 = octet(pos + 1);
      if (l0 < 192) {
        len = l0;
        header = 2;
      } else if (l0 < 224) {
        // Two length octets cover 192 to 8383: 193 and 10 give (1 << 8) + 10 + 192 = 458.
        len = ((l0 - 192) << 8) + octet(pos + 2) + 192;
        header = 3;
      } else if (l0 == 255) {
        len = (octet(pos + 2) << 24) | (octet(pos + 3) << 16) | (octet(pos + 4) << 8) | octet(pos + 5);
        header = 6;
      } else {
        throw std::runtime_error("partial packet lengths are not handled");
      }
    } else {
      p.tag = static_cast<int>((first >> 2) & 0x0F);
      switch (first & 0x03) {
        case 0:
          len = octet(pos + 1);
          header = 2;
          break;
        case 1:
          len = (octet(pos + 1) << 8) | octet(pos + 2);
          header = 3;
          break;
        case 2:
          len = (octet(pos + 1) << 24) | (octet(pos + 2) << 16) | (octet(pos + 3) << 8) | octet(pos + 4);
          header = 5;
          break;
        default: throw std::runtime_error("indeterminate packet lengths are not handled");
      }
    }
    // substr would quietly shorten a body that runs past the end, so the length is checked first;
    // a body ending exactly at the end passes.
    if (pos + header + len > binary.size()) throw std::runtime_error("truncated packet body");
    p.body = std::string(binary.substr(pos + header, len));
    packets.push_back(std::move(p));
    pos += header + len;
  }
  return packets;
}

std::string joinPacket(int tag, std::string_view body) {
  std::string out;
  // Both high bits mark the new format and leave six bits for the tag, so it must be 0 to 63; tag
  // 6 becomes 0xC6.
  out += static_cast<char>(0xC0 | tag);
  const std::size_t len = body.size();
  if (len < 192) {
    out += static_cast<char>(len);
  } else if (len < 8384) {
    // The reverse of the two-octet case in splitPackets: 458 - 192 = 266, stored as 193 and 10.
    out += static_cast<char>(((len - 192) >> 8) + 192);
    out += static_cast<char>((len - 192) & 0xFF);
  } else {
    out += static_cast<char>(0xFF);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((len >> shift) & 0xFF);
  }
  out += body;
  return out;
}

std::string armor(std::string_view binary, std::string_view label) {
  std::string out = "-----BEGIN PGP " + std::string(label) + "-----\n\n";
  const std::string b64 = util::base64Encode(binary);
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  const std::uint32_t crc = crc24(binary);
  const std::string crcBytes = {static_cast<char>(crc >> 16), static_cast<char>((crc >> 8) & 0xFF),
                                static_cast<char>(crc & 0xFF)};
  out += "=" + util::base64Encode(crcBytes) + "\n";
  out += "-----END PGP " + std::string(label) + "-----\n";
  return out;
}

}  // namespace pgptest
