// Signatures against a live ssh-keygen, which runs here as a child process:
// what we sign it accepts, what it signs we accept, and the verification
// rules over blobs signed by its keys.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sshkey/ssh_tools.h"
#include "sshkey/wire.h"
#include "sshsig/sshsig.h"
#include "util/base64.h"
#include "util/text.h"

namespace {

using sshtest::readFile;
using sshtest::run;
using sshtest::writeFile;
using testutil::TempDir;

// The name does more than label traces: it names the signature file in one test and is expected as
// NAME@test in the key's comment in another.
struct KeyCase {
  std::string name;
  std::string path;  // private key; PATH.pub beside it
};

std::vector<KeyCase> interopKeys(const TempDir& dir) {
  std::vector<KeyCase> keys;
  for (const auto& child : sshtest::fastKeySpecs()) {
    keys.push_back({child.name, sshtest::keygen(dir, child.name, child.type, child.bits)});
  }
  // The name has to match the comment inside the shared key's .pub file, because the test of
  // ssh-keygen's signatures rebuilds that line from it.
  keys.push_back({"rsa3072", sshtest::sharedRsaKey()});
  return keys;
}

// Throws instead of using ASSERT_TRUE, which returns without a value and so cannot stand in a
// function that returns one. The exception fails the running test and names the key file.
std::unique_ptr<sshkey::Signer> loadSigner(const std::string& path) {
  auto signer = sshkey::parsePrivateKey(readFile(path));
  if (!signer) throw std::runtime_error(path + ": " + signer.error().text());
  return std::move(*signer);
}

// The trailing newline is trimmed so that the line can follow a principal in an allowed-signers
// file or be compared as a whole.
std::string pubLine(const std::string& path) { return std::string(util::trimSpace(readFile(path + ".pub"))); }

// What we sign, ssh-keygen accepts: with and without an allowed-signers file,
// and only for the namespace that was signed.
TEST(SshsigInterop, OurSignaturesVerifyWithSshKeygen) {
  TempDir dir;
  // The control bytes and the final newline would show up any text handling of the message, since
  // both sides must hash exactly the same bytes.
  const std::string message = "keyset payload \x01\x02 with bytes\n";
  writeFile(dir.file("message"), message);
  for (const auto& key : interopKeys(dir)) {
    SCOPED_TRACE(key.name);
    auto signer = loadSigner(key.path);
    auto armored = sshsig::Sign(*signer, message, "vellum-keyset");
    ASSERT_TRUE(armored) << armored.error().text();
    const std::string sigPath = dir.file(key.name + ".sig");
    writeFile(sigPath, *armored);
    // Rewritten for each key, so the file lists just the current one and a signature cannot pass
    // on the strength of an earlier key. The principal must equal the -I argument below.
    writeFile(dir.file("allowed"), "signer@test " + pubLine(key.path) + "\n");

    // check-novalidate tests the signature and namespace but not who signed. The message goes in
    // on standard input, as it does for verify.
    auto check = run("ssh-keygen", {"-Y", "check-novalidate", "-n", "vellum-keyset", "-s", sigPath}, message);
    EXPECT_TRUE(check) << check.error().text();
    auto verify =
        run("ssh-keygen",
            {"-Y", "verify", "-f", dir.file("allowed"), "-I", "signer@test", "-n", "vellum-keyset", "-s", sigPath},
            message);
    EXPECT_TRUE(verify) << verify.error().text();
    // Same file, principal and message as the accepted run, so the namespace is the only thing
    // that can make it fail.
    auto wrongNs = run(
        "ssh-keygen",
        {"-Y", "verify", "-f", dir.file("allowed"), "-I", "signer@test", "-n", "vellum-pop", "-s", sigPath}, message);
    EXPECT_FALSE(wrongNs);
    auto wrongMessage =
        run("ssh-keygen", {"-Y", "check-novalidate", "-n", "vellum-keyset", "-s", sigPath}, message + "x");
    EXPECT_FALSE(wrongMessage);

    // Our own check accepts it too, and returns the signer's key.
    auto pub = sshsig::Verify(*armored, message, "vellum-keyset");
    ASSERT_TRUE(pub) << pub.error().text();
    EXPECT_EQ(pub->authorizedKey(), signer->publicKey().authorizedKey());
  }
}

// What ssh-keygen signs (SHA-512 by default, SHA-256 on request), we accept in
// the right namespace only.
TEST(SshsigInterop, SshKeygenSignaturesVerify) {
  TempDir dir;
  const std::string message = "challenge-text-1234";
  writeFile(dir.file("message"), message);
  for (const auto& key : interopKeys(dir)) {
    for (std::string hashalg : {"sha512", "sha256"}) {
      SCOPED_TRACE(key.name + " " + hashalg);
      auto out = run("ssh-keygen", {"-Y", "sign", "-f", key.path, "-n", "vellum-pop", "-O", "hashalg=" + hashalg,
                                    dir.file("message")});
      ASSERT_TRUE(out) << out.error().text();
      const std::string armored = readFile(dir.file("message.sig"));
      // Removed so that each run has to write its own signature and the sha256 pass cannot read
      // the one left by the sha512 pass.
      std::remove(dir.file("message.sig").c_str());

      auto blob = sshsig::dearmor(armored);
      ASSERT_TRUE(blob);
      // The hash name stands as plain text in the blob, so finding it shows that ssh-keygen
      // honoured the hashalg option. Names such as rsa-sha2-512 are spelled differently and do not
      // match.
      EXPECT_NE(blob->find(hashalg), std::string::npos);

      auto pub = sshsig::Verify(armored, message, "vellum-pop");
      ASSERT_TRUE(pub) << pub.error().text();
      // The returned key carries no comment, so the one given at key generation is added before
      // comparing with the .pub line.
      EXPECT_EQ(pub->authorizedKey() + " " + key.name + "@test", pubLine(key.path));

      auto wrongNs = sshsig::Verify(armored, message, "vellum-keyset");
      ASSERT_FALSE(wrongNs);
      EXPECT_EQ(wrongNs.error().text(),
                "sshsig: namespace mismatch: signature is for \"vellum-pop\", expected \"vellum-keyset\"");

      // Flips the lowest bit of the fourth character, turning "challenge" into "chamlenge". The
      // length stays the same, so only the hash can tell the two messages apart.
      std::string changed = message;
      changed[3] ^= 1;
      auto bad = sshsig::Verify(armored, changed, "vellum-pop");
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().text(), "sshsig: signature does not verify");
    }
  }
}

// The signature covers a hash of the message, and an empty message has one too, so both sides must
// treat it as ordinary input.
TEST(SshsigInterop, EmptyMessage) {
  TempDir dir;
  auto signer = loadSigner(sshtest::keygen(dir, "ed", "ed25519"));
  auto armored = sshsig::Sign(*signer, "", "vellum-rotate");
  ASSERT_TRUE(armored);
  writeFile(dir.file("sig"), *armored);
  auto check = run("ssh-keygen", {"-Y", "check-novalidate", "-n", "vellum-rotate", "-s", dir.file("sig")}, "");
  EXPECT_TRUE(check) << check.error().text();
  EXPECT_TRUE(sshsig::Verify(*armored, "", "vellum-rotate"));
}

// A signer that records its calls and hands back a chosen signature.
class FakeSigner final : public sshkey::Signer {
 public:
  // Keeps a reference to the real signer, which must outlive this object. An empty relabel leaves
  // the signature's format as the real signer set it.
  FakeSigner(sshkey::Signer& real, bool choose, std::string relabel = "")
      : real_(real), choose_(choose), relabel_(std::move(relabel)) {}
  const sshkey::PublicKey& publicKey() const override { return real_.publicKey(); }
  bool canChooseAlgorithm() const override { return choose_; }
  util::Result<sshkey::Signature> sign(std::string_view data) override {
    ++plainCalls;
    auto sig = real_.sign(data);
    // Only the format name is replaced. The signature bytes stay those of the real signer, so the
    // label no longer has to fit them.
    if (sig && !relabel_.empty()) sig->format = relabel_;
    return sig;
  }
  util::Result<sshkey::Signature> signWithAlgorithm(std::string_view data, std::string_view alg) override {
    chosen.emplace_back(alg);
    return real_.signWithAlgorithm(data, alg);
  }
  // Each way of signing is recorded separately, so a test can tell which one Sign() took and that
  // the other was left alone.
  int plainCalls = 0;
  std::vector<std::string> chosen;

 private:
  sshkey::Signer& real_;
  bool choose_;
  std::string relabel_;
};

// Fails each plain signing request. It copies the public key, so it does not depend on the signer
// that key came from, and it leaves the choice of algorithm to the base class.
class FailingSigner final : public sshkey::Signer {
 public:
  explicit FailingSigner(const sshkey::PublicKey& pub) : pub_(pub) {}
  const sshkey::PublicKey& publicKey() const override { return pub_; }
  util::Result<sshkey::Signature> sign(std::string_view) override { return util::fail("agent: failure"); }

 private:
  sshkey::PublicKey pub_;
};

TEST(SshsigSign, AlgorithmChoiceAndFailures) {
  TempDir dir;
  auto rsa = loadSigner(sshtest::sharedRsaKey());
  auto ed = loadSigner(sshtest::keygen(dir, "ed", "ed25519"));

  {  // RSA signers that can choose are asked for rsa-sha2-512.
    FakeSigner fake(*rsa, true);
    auto armored = sshsig::Sign(fake, "m", "vellum-keyset");
    ASSERT_TRUE(armored);
    // Comparing the whole list also proves that the signer was asked exactly once.
    EXPECT_EQ(fake.chosen, std::vector<std::string>{"rsa-sha2-512"});
    EXPECT_EQ(fake.plainCalls, 0);
    EXPECT_TRUE(sshsig::Verify(*armored, "m", "vellum-keyset"));
  }
  {  // An Ed25519 signer that could choose still signs plainly.
    // The fake says it can choose, just as in the RSA case above, so the different route must come
    // from the key type.
    FakeSigner fake(*ed, true);
    ASSERT_TRUE(sshsig::Sign(fake, "m", "vellum-keyset"));
    EXPECT_TRUE(fake.chosen.empty());
    EXPECT_EQ(fake.plainCalls, 1);
  }
  {  // An RSA signer without choice whose answer is legacy ssh-rsa: signing
     // succeeds, checking refuses.
    FakeSigner fake(*rsa, false, "ssh-rsa");
    auto armored = sshsig::Sign(fake, "m", "vellum-keyset");
    ASSERT_TRUE(armored);
    EXPECT_EQ(fake.plainCalls, 1);
    // The error names the legacy format and is not the general "does not verify", so the refusal
    // rests on the label and not on a failed check of the bytes.
    auto res = sshsig::Verify(*armored, "m", "vellum-keyset");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "sshsig: legacy ssh-rsa (SHA-1) signatures are not accepted");
  }
  {  // The namespace is checked before the signer is touched.
    FakeSigner fake(*ed, true);
    auto res = sshsig::Sign(fake, "m", "");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "sshsig: namespace must not be empty");
    EXPECT_EQ(fake.plainCalls, 0);
    EXPECT_TRUE(fake.chosen.empty());
  }
  {
    // The key is Ed25519, for which Sign() uses plain sign(), the method that fails here. The
    // signer's own text must survive behind the "signing failed" prefix.
    FailingSigner failing(ed->publicKey());
    auto res = sshsig::Sign(failing, "m", "vellum-pop");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "sshsig: signing failed: agent: failure");
  }
}

// Blob fields of a signature, for building altered blobs.
struct Fields {
  // Version 1 is the one Verify() accepts in these tests, so fields built from scratch need not
  // set it.
  std::uint32_t version = 1;
  // The last member, trailing, is no field of the format: encode() appends it without a length, to
  // make blobs with bytes left over.
  std::string publicKey, ns, reserved, hashAlg, signature, trailing;
};

// Writes the blob in wire order: six magic bytes without a length, the version as a 32-bit number,
// then five length-prefixed strings. No value is checked, so broken blobs can be built on purpose.
std::string encode(const Fields& f) {
  std::string out = "SSHSIG";
  sshkey::putUint32(out, f.version);
  sshkey::putString(out, f.publicKey);
  sshkey::putString(out, f.ns);
  sshkey::putString(out, f.reserved);
  sshkey::putString(out, f.hashAlg);
  sshkey::putString(out, f.signature);
  return out + f.trailing;
}

// The inverse of encode() for a well-formed blob. The offset 6 skips the magic without comparing
// it, so the caller must pass a blob that has it.
Fields decode(const std::string& blob) {
  sshkey::WireReader r(std::string_view(blob).substr(6));
  Fields f;
  std::string_view a, b, c, d, e;
  // The reads must follow the wire order, and the final empty() makes sure nothing is left over,
  // which is why trailing can stay empty.
  EXPECT_TRUE(r.readUint32(f.version) && r.readString(a) && r.readString(b) && r.readString(c) && r.readString(d) &&
              r.readString(e) && r.empty());
  // The views point into the caller's blob. Assigning them to strings gives Fields its own copies,
  // which the tests can change and keep.
  f.publicKey = a, f.ns = b, f.reserved = c, f.hashAlg = d, f.signature = e;
  return f;
}

// Signed data as the format defines it, signed by a real key.
std::string signBlob(sshkey::Signer& signer, Fields f, const std::string& message) {
  // The message enters the signed data only as a digest made with f.hashAlg, so that name must be
  // one hashMessage() supports.
  auto digest = sshsig::hashMessage(f.hashAlg, message);
  EXPECT_TRUE(digest);
  // These bytes differ from the blob: neither the version nor the public key is in them, and the
  // digest takes the place of the message.
  std::string data = "SSHSIG";
  sshkey::putString(data, f.ns);
  sshkey::putString(data, f.reserved);
  sshkey::putString(data, f.hashAlg);
  sshkey::putString(data, *digest);
  auto sig = signer.sign(data);
  EXPECT_TRUE(sig);
  // Any key and signature already in f are replaced, while its version and trailing bytes are
  // kept. As f is a copy, the caller's fields do not change.
  f.publicKey = signer.publicKey().wire();
  f.signature = sshkey::marshalSignature(*sig);
  return encode(f);
}

// Starts from one signature made by ssh-keygen and changes one field at a time, so each error can
// be traced to one rule. Blobs that break two rules pin the order of the checks: namespace first,
// then the embedded key, then the hash.
TEST(SshsigVerify, RulesInOrder) {
  TempDir dir;
  const std::string keyPath = sshtest::keygen(dir, "ed", "ed25519");
  auto signer = loadSigner(keyPath);
  const std::string message = "payload";
  writeFile(dir.file("message"), message);
  ASSERT_TRUE(run("ssh-keygen", {"-Y", "sign", "-f", keyPath, "-n", "vellum-keyset", dir.file("message")}));
  const std::string realBlob = *sshsig::dearmor(readFile(dir.file("message.sig")));
  const Fields real = decode(realBlob);
  // Signed by ssh-keygen for a namespace that starts with the keyset's.
  std::filesystem::remove(dir.file("message.sig"));
  ASSERT_TRUE(run("ssh-keygen", {"-Y", "sign", "-f", keyPath, "-n", "vellum-keyset2", dir.file("message")}));
  const std::string longerNs = *sshsig::dearmor(readFile(dir.file("message.sig")));

  Fields version2 = real;
  version2.version = 2;
  // The version is not covered by the signature: anyone can change it.
  Fields version0 = real;
  version0.version = 0;
  Fields trailing = real;
  // Assigning the literal "\0" leaves an empty string, as the copy stops at the first zero byte.
  // The resize is what adds the single zero byte that the "1 bytes left over" error counts.
  trailing.trailing = "\0";
  trailing.trailing.resize(1);
  Fields sha384 = real;
  sha384.hashAlg = "sha384";
  Fields sha384BadKey = sha384;
  // Read as a wire string, the four letters are a length of 0x6a756e6b, about 1.8 billion, with no
  // data after it. That is why the expected error says "truncated field".
  sha384BadKey.publicKey = "junk";
  Fields sha384OtherNs = sha384;
  sha384OtherNs.ns = "vellum-pop";
  Fields badKey = real;
  // encode() writes the longer length in front of the key, so the blob itself stays well formed
  // and only the parser of the embedded key sees the extra byte.
  badKey.publicKey.push_back('\0');
  Fields badInner = real;
  badInner.signature = "\0\0\0";
  Fields legacy = real;
  {
    // Takes the inner signature apart and puts it back under another name. The Ed25519 bytes are
    // still the right ones, so the label alone causes the refusal.
    auto sig = sshkey::parseSignature(real.signature);
    sig->format = "ssh-rsa";
    legacy.signature = sshkey::marshalSignature(*sig);
  }
  Fields wrongAlg = real;
  {
    auto sig = sshkey::parseSignature(real.signature);
    // Unlike ssh-rsa this is an accepted format name, but not one for an Ed25519 key, so the case
    // ends in the general verification error.
    sig->format = "rsa-sha2-512";
    wrongAlg.signature = sshkey::marshalSignature(*sig);
  }
  Fields reservedChanged = real;
  // Set after signing, so the signed data no longer matches. The next fields also have a reserved
  // value but are signed with it, and they verify: a reserved field that is not empty is no error
  // in itself.
  reservedChanged.reserved = "x";
  Fields reservedSigned = real;
  reservedSigned.reserved = "extension data";

  struct Case {
    std::string name;
    std::string blob;
    std::string ns;
    std::string want;  // empty: verifies
  };
  const std::string ns = "vellum-keyset";
  // "SSHSIH" has the right length and differs in its last letter only, while "SSH" is shorter than
  // the magic; both give the same error. "truncated" drops one byte, so the last field's length
  // promises one more than there is.
  std::vector<Case> cases{
      {"real", realBlob, ns, ""},
      {"no magic", "SSHSIH" + realBlob.substr(6), ns, "sshsig: missing SSHSIG magic preamble"},
      {"short", "SSH", ns, "sshsig: missing SSHSIG magic preamble"},
      {"truncated", realBlob.substr(0, realBlob.size() - 1), ns,
       "sshsig: malformed signature blob: truncated signature field"},
      {"trailing byte", encode(trailing), ns,
       "sshsig: malformed signature blob: 1 bytes left over after the signature field"},
      {"version 2", encode(version2), ns, "sshsig: unsupported version 2"},
      {"version 0", encode(version0), ns, "sshsig: unsupported version 0"},
      // Namespaces are compared whole, never as prefixes.
      {"namespace that extends the expected one", longerNs, ns,
       "sshsig: namespace mismatch: signature is for \"vellum-keyset2\", expected \"vellum-keyset\""},
      {"expected namespace extends the signed one", realBlob, "vellum-keyset2",
       "sshsig: namespace mismatch: signature is for \"vellum-keyset\", expected \"vellum-keyset2\""},
      {"expected namespace is a prefix", realBlob, "vellum-keyse",
       "sshsig: namespace mismatch: signature is for \"vellum-keyset\", expected \"vellum-keyse\""},
      {"namespace", realBlob, "vellum-pop",
       "sshsig: namespace mismatch: signature is for \"vellum-keyset\", expected \"vellum-pop\""},
      // The namespace is compared before the key and the hash are looked at.
      {"namespace before hash", encode(sha384OtherNs), ns,
       "sshsig: namespace mismatch: signature is for \"vellum-pop\", expected \"vellum-keyset\""},
      {"key before hash", encode(sha384BadKey), ns,
       "sshsig: bad embedded public key: sshkey: malformed public key: truncated field"},
      {"bad key", encode(badKey), ns, "sshsig: bad embedded public key: sshkey: malformed public key: trailing bytes"},
      {"sha384", encode(sha384), ns, "sshsig: unsupported hash algorithm \"sha384\""},
      {"inner", encode(badInner), ns,
       "sshsig: malformed inner signature: sshkey: malformed signature: truncated field"},
      {"legacy ssh-rsa", encode(legacy), ns, "sshsig: legacy ssh-rsa (SHA-1) signatures are not accepted"},
      {"algorithm for another key type", encode(wrongAlg), ns, "sshsig: signature does not verify"},
      {"reserved not covered", encode(reservedChanged), ns, "sshsig: signature does not verify"},
      {"reserved covered", signBlob(*signer, reservedSigned, message), ns, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each blob is armored again, even a broken one, so Verify() is tested through its usual text
    // input and the error comes from the blob rules rather than the armor.
    auto res = sshsig::Verify(sshsig::armor(c.blob), message, c.ns);
    if (c.want.empty()) {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->wire(), signer->publicKey().wire());
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), c.want);
    }
  }
}

// Security-key signatures need the token to make, not to check. A plain key
// of the same curve signs what the token would sign (SHA-256 of the
// application, flags, counter, SHA-256 of the signed data); ssh-keygen and we
// must then agree on which results are good.
TEST(SshsigInterop, SecurityKeySignaturesAgreeWithSshKeygen) {
  TempDir dir;
  const std::string message = "checkpoint body\n";
  writeFile(dir.file("message"), message);
  const std::string ns = "vellum-checkpoint";
  // The explicit length 5 is needed because the zero bytes would end the literal early. The first
  // byte holds the flags, the other four the counter in big-endian order, so 0x2a is 42.
  const std::string present42("\x01\x00\x00\x00\x2a", 5);  // user present, counter 42
  const std::string present43("\x01\x00\x00\x00\x2b", 5);
  const std::string absent42("\x00\x00\x00\x00\x2a", 5);
  const auto sha256 = [](std::string_view data) { return *sshsig::hashMessage("sha256", data); };

  struct KeyType {
    std::string name, plainType, skType;
    int bits;
  };
  for (const KeyType& kt : {KeyType{"ed", "ed25519", "sk-ssh-ed25519@openssh.com", 0},
                            KeyType{"ec", "ecdsa", "sk-ecdsa-sha2-nistp256@openssh.com", 256}}) {
    SCOPED_TRACE(kt.skType);
    auto signer = loadSigner(sshtest::keygen(dir, kt.name, kt.plainType, kt.bits));
    // The security key's wire form: its type, the plain key's fields, the application.
    sshkey::WireReader plain(signer->publicKey().wire());
    std::string_view plainType;
    ASSERT_TRUE(plain.readString(plainType));
    std::string skWire;
    sshkey::putString(skWire, kt.skType);
    // What follows the type is copied as it stands, since its fields already have their lengths:
    // the key for Ed25519, the curve name and the point for ECDSA.
    skWire.append(plain.rest());
    // The application must be the same text that is hashed into the token's data below, or even
    // the good case would fail.
    sshkey::putString(skWire, "ssh:");
    writeFile(dir.file("allowed"), "signer@test " + kt.skType + " " + util::base64Encode(skWire) + "\n");

    // signedFlags go into the token's data, statedFlags into the signature.
    const auto skSignature = [&](const std::string& signedFlags, const std::string& statedFlags) {
      // The usual signed data of the format, with an empty reserved field. It is built here
      // because the token signs a hash of it and not the bytes themselves.
      std::string data = "SSHSIG";
      sshkey::putString(data, ns);
      sshkey::putString(data, "");
      sshkey::putString(data, "sha512");
      sshkey::putString(data, *sshsig::hashMessage("sha512", message));
      // The signer gets 32 + 5 + 32 = 69 bytes: the application's hash, flags with counter, and
      // the hash of the data above.
      auto sig = signer->sign(sha256("ssh:") + signedFlags + sha256(data));
      EXPECT_TRUE(sig);
      sig->format = kt.skType;
      // The stated flags and counter follow the signature bytes. A verifier reads them from here
      // to rebuild the 69 bytes, so any difference from the signed ones must break the signature.
      sig->rest = statedFlags;
      Fields f;
      f.publicKey = skWire;
      f.ns = ns;
      f.hashAlg = "sha512";
      f.signature = sshkey::marshalSignature(*sig);
      return sshsig::armor(encode(f));
    };
    struct Case {
      std::string name;
      std::string armored;
      bool good;
    };
    // The first case shows that the hand-built form is right. Without it, the three refusals could
    // all come from a mistake in the construction.
    const std::vector<Case> cases{
        {"made as the token makes it", skSignature(present42, present42), true},
        {"counter changed after signing", skSignature(present42, present43), false},
        {"flags changed after signing", skSignature(present42, absent42), false},
        {"flags and counter missing", skSignature(present42, ""), false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      writeFile(dir.file("sk.sig"), c.armored);
      auto theirs =
          run("ssh-keygen",
              {"-Y", "verify", "-f", dir.file("allowed"), "-I", "signer@test", "-n", ns, "-s", dir.file("sk.sig")},
              message);
      // Checks ssh-keygen's verdict against the expected one. Ours is held to the same value
      // below, which is how the two are shown to agree.
      EXPECT_EQ(theirs.has_value(), c.good);
      auto ours = sshsig::Verify(c.armored, message, ns);
      if (c.good) {
        ASSERT_TRUE(ours) << ours.error().text();
        // The returned key must be the security key with its application, not the plain key that
        // did the signing.
        EXPECT_EQ(ours->wire(), skWire);
      } else {
        ASSERT_FALSE(ours);
        EXPECT_EQ(ours.error().text(), "sshsig: signature does not verify");
      }
    }
  }
}

}  // namespace
