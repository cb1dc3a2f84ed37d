#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sshkey/ssh_tools.h"
#include "sshkey/sshkey.h"
#include "sshkey/wire.h"
#include "sshsig/sshsig.h"
#include "util/base64.h"
#include "util/text.h"

namespace {

using sshtest::readFile;
using sshtest::run;
using sshtest::writeFile;
using testutil::TempDir;

const std::string kPass = "correct horse";

// The public key ssh-keygen derives from the private key file.
std::string publicFromSshKeygen(const std::string& path, const std::string& pass) {
  auto out = run("ssh-keygen", {"-y", "-P", pass, "-f", path});
  if (!out) throw std::runtime_error("ssh-keygen -y " + path + ": " + out.error().text());
  auto f = util::fields(*out);
  return std::string(f[0]) + " " + std::string(f[1]);
}

// ssh-keygen cannot read PKCS#8 Ed25519 keys: take the raw public key from
// openssl and write its SSH form.
std::string publicFromOpenssl(const std::string& path, const std::string& pass) {
  auto der = run("openssl", {"pkey", "-in", path, "-passin", "pass:" + pass, "-pubout", "-outform", "DER"});
  if (!der || der->size() < 32) throw std::runtime_error("openssl pkey " + path);
  std::string wire;
  sshkey::putString(wire, "ssh-ed25519");
  sshkey::putString(wire, der->substr(der->size() - 32));
  return "ssh-ed25519 " + util::base64Encode(wire);
}

void expectSignsAndVerifies(sshkey::Signer& signer) {
  const std::string data = "data to sign";
  auto sig = signer.sign(data);
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_EQ(sig->format, signer.publicKey().type() == "ssh-rsa" ? "rsa-sha2-512" : signer.publicKey().type());
  EXPECT_TRUE(signer.publicKey().verify(data, *sig));
  EXPECT_FALSE(signer.publicKey().verify(data + ".", *sig));
}

struct KeyFile {
  std::string name;
  std::string path;
  std::string passphrase;  // empty: not encrypted
  std::string firstLine;
};

// Key files in every format we read, made by ssh-keygen and openssl.
std::vector<KeyFile> makeKeyFiles(const TempDir& dir) {
  std::vector<KeyFile> files;
  auto add = [&](const std::string& name, const std::string& pass) {
    files.push_back({name, dir.file(name), pass, ""});
  };
  for (const auto& child : sshtest::fastKeySpecs()) {
    sshtest::keygen(dir, child.name, child.type, child.bits);
    add(child.name, "");
    sshtest::keygen(dir, std::string(child.name) + "-enc", child.type, child.bits, kPass);
    add(std::string(child.name) + "-enc", kPass);
  }
  // Every cipher `ssh-keygen -Q cipher` offers.
  for (std::string cipher :
       {"aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes192-cbc", "aes256-cbc", "3des-cbc",
        "aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
    const std::string name = "ed25519-" + cipher.substr(0, cipher.find('@'));
    sshtest::keygen(dir, name, "ed25519", 0, kPass, {"-Z", cipher, "-a", "4"});
    add(name, kPass);
  }
  // The shared RSA key, rewritten in other formats.
  const std::string rsa = readFile(sshtest::sharedRsaKey());
  struct Conversion {
    std::string name, format, pass;
  };
  for (const Conversion& c : std::vector<Conversion>{{"rsa", "", ""},
                                                     {"rsa-enc", "", kPass},
                                                     {"rsa-pem", "PEM", ""},
                                                     {"rsa-pem-enc", "PEM", kPass},
                                                     {"rsa-pkcs8", "PKCS8", ""},
                                                     {"rsa-pkcs8-enc", "PKCS8", kPass}}) {
    writeFile(dir.file(c.name), rsa);
    std::vector<std::string> args{"-q", "-p", "-P", "", "-N", c.pass, "-f", dir.file(c.name)};
    if (!c.format.empty()) args.insert(args.end(), {"-m", c.format});
    if (!run("ssh-keygen", args)) throw std::runtime_error("ssh-keygen -p " + c.name);
    add(c.name, c.pass);
  }
  for (const std::string& pass : {std::string(), kPass}) {
    const std::string suffix = pass.empty() ? "" : "-enc";
    sshtest::keygen(dir, "ecdsa-pem" + suffix, "ecdsa", 384, pass, {"-m", "PEM"});
    add("ecdsa-pem" + suffix, pass);
    sshtest::keygen(dir, "ecdsa-pkcs8" + suffix, "ecdsa", 521, pass, {"-m", "PKCS8"});
    add("ecdsa-pkcs8" + suffix, pass);
  }
  struct OpenSSL {
    std::string name;
    std::vector<std::string> args;
    std::string pass;
  };
  const std::vector<OpenSSL> openssl{
      {"openssl-ed25519", {"genpkey", "-algorithm", "ed25519"}, ""},
      {"openssl-rsa", {"genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:2048"}, ""},
      {"openssl-p256", {"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}, ""},
      {"openssl-p384", {"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"}, ""},
      {"openssl-p521", {"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-521"}, ""},
      {"openssl-ed25519-enc", {"genpkey", "-algorithm", "ed25519", "-aes256", "-pass", "pass:" + kPass}, kPass},
      {"openssl-rsa-traditional", {"genrsa", "-traditional", "2048"}, ""},
      {"openssl-rsa-traditional-3des", {"genrsa", "-traditional", "-des3", "-passout", "pass:" + kPass, "2048"}, kPass},
      {"openssl-ec-sec1", {"ecparam", "-genkey", "-name", "prime256v1", "-noout"}, ""},
      {"openssl-p256-pbes2-aes128",
       {"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes128", "-pass", "pass:" + kPass},
       kPass},
  };
  for (const auto& o : openssl) {
    std::vector<std::string> args = o.args;
    args.insert(args.begin() + 1, {"-out", dir.file(o.name)});
    if (!run("openssl", args)) throw std::runtime_error("openssl " + o.name);
    add(o.name, o.pass);
  }
  for (auto& f : files) {
    const std::string text = readFile(f.path);
    f.firstLine = text.substr(0, text.find('\n'));
  }
  return files;
}

TEST(PrivateKey, FilesFromSshKeygenAndOpenssl) {
  TempDir dir;
  for (const auto& f : makeKeyFiles(dir)) {
    SCOPED_TRACE(f.name + " (" + f.firstLine + ")");
    const std::string data = readFile(f.path);
    const std::string want = f.name.rfind("openssl-ed25519", 0) == 0 ? publicFromOpenssl(f.path, f.passphrase)
                                                                     : publicFromSshKeygen(f.path, f.passphrase);
    auto plain = sshkey::parsePrivateKey(data);
    if (f.passphrase.empty()) {
      ASSERT_TRUE(plain) << plain.error().text();
      EXPECT_EQ((*plain)->publicKey().authorizedKey(), want);
      expectSignsAndVerifies(**plain);
      // A passphrase given for a plain key is not needed and does no harm.
      EXPECT_TRUE(sshkey::parsePrivateKeyWithPassphrase(data, "unused"));
      continue;
    }
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text(), "sshkey: this private key is passphrase protected");
    EXPECT_NE(plain.error().find<sshkey::PassphraseMissing>(), nullptr);

    for (std::string wrong : {"", "correct horsf", "wrong"}) {
      auto bad = sshkey::parsePrivateKeyWithPassphrase(data, wrong);
      ASSERT_FALSE(bad) << wrong;
      EXPECT_EQ(bad.error().text(), "sshkey: incorrect passphrase");
      EXPECT_EQ(bad.error().find<sshkey::PassphraseMissing>(), nullptr);
    }
    auto good = sshkey::parsePrivateKeyWithPassphrase(data, f.passphrase);
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ((*good)->publicKey().authorizedKey(), want);
    expectSignsAndVerifies(**good);
  }
}

// Files that are refused by name, before anyone is asked for a passphrase:
// another encryption scheme, and costs or contents that a damaged or hostile
// file can state (those are edited by hand: tests/data/ssh/README.md).
TEST(PrivateKey, RefusedBeforeThePassphrase) {
  TempDir dir;
  // ssh-keygen's file with the round count raised past the limit.
  const std::string ed = readFile(sshtest::keygen(dir, "rounds", "ed25519", 0, kPass, {"-a", "16"}));
  const std::size_t b64Start = ed.find('\n') + 1;
  std::string b64;
  for (char c : ed.substr(b64Start, ed.find("-----END") - b64Start)) {
    if (c != '\n') b64.push_back(c);
  }
  std::string blob = *util::base64Decode(b64);
  const std::size_t rounds = blob.find("bcrypt") + 6 + 4 + 4 + 16;  // kdf name, options length, salt
  ASSERT_EQ(blob.substr(rounds, 4), std::string("\0\0\0\x10", 4));
  blob.replace(rounds, 4, std::string("\0\0\x04\x01", 4));  // 1025
  const std::string tooManyRounds =
      "-----BEGIN OPENSSH PRIVATE KEY-----\n" + util::base64Encode(blob) + "\n-----END OPENSSH PRIVATE KEY-----\n";

  // openssl's PBES1 (PKCS#12 PBE with SHA-1 and 3DES).
  const std::string plain = dir.file("plain.pem");
  const std::string pbes1 = dir.file("pbes1.pem");
  ASSERT_TRUE(run("openssl", {"genpkey", "-algorithm", "ed25519", "-out", plain}));
  ASSERT_TRUE(run("openssl", {"pkcs8", "-topk8", "-v1", "PBE-SHA1-3DES", "-in", plain, "-passout", "pass:" + kPass,
                              "-out", pbes1}));

  const auto data = [](const std::string& name) { return readFile(std::string(VELLUM_TEST_DATA) + "/ssh/" + name); };
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"1025 bcrypt rounds", tooManyRounds,
       "sshkey: the key file asks for 1025 bcrypt rounds, more than the 1024 accepted (ssh-keygen -p -a 16 rewrites "
       "it)"},
      {"2^32 - 1 bcrypt rounds", data("bcrypt-rounds.pem"),
       "sshkey: the key file asks for 4294967295 bcrypt rounds, more than the 1024 accepted (ssh-keygen -p -a 16 "
       "rewrites it)"},
      {"PBES1", readFile(pbes1),
       "sshkey: the PKCS#8 encryption scheme 1.2.840.113549.1.12.1.3 is not supported (only PBES2, as `openssl pkcs8 "
       "-topk8 -v2 aes256` writes)"},
      {"PBKDF2 iterations", data("pbkdf2-iterations.pem"),
       "sshkey: key derivation with 2147483647 PBKDF2 iterations is not supported (at most 10000000)"},
      {"PBKDF2 key length", data("pbkdf2-key-length.pem"),
       "sshkey: malformed private key: derived key length too long"},
      {"scrypt memory", data("scrypt-memory.pem"),
       "sshkey: scrypt key derivation with N=4194304 r=256 p=1 is not supported (too costly)"},
      {"scrypt r = 0", data("scrypt-r-zero.pem"), "sshkey: scrypt key derivation with N=16384 r=0 p=1 is not valid"},
      {"scrypt N not a power of two", data("scrypt-n-not-power.pem"),
       "sshkey: scrypt key derivation with N=16385 r=8 p=1 is not valid"},
      {"scrypt p = 0", data("scrypt-p-zero.pem"), "sshkey: scrypt key derivation with N=16384 r=8 p=0 is not valid"},
      {"ECDSA point of another key", data("pkcs8-ecdsa-point-mismatch.pem"),
       "sshkey: malformed private key: ECDSA public point does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto without = sshkey::parsePrivateKey(c.text);
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().text(), c.error);
    EXPECT_EQ(without.error().find<sshkey::PassphraseMissing>(), nullptr);
    auto with = sshkey::parsePrivateKeyWithPassphrase(c.text, kPass);
    ASSERT_FALSE(with);
    EXPECT_EQ(with.error().text(), c.error);
  }
}

// The largest round count accepted, in a file ssh-keygen wrote, is read with
// the passphrase like any other (each derivation takes seconds, ssh-keygen's
// as well as ours).
TEST(PrivateKey, TheLargestRoundCountIsAccepted) {
  TempDir dir;
  const std::string path = sshtest::keygen(dir, "rounds", "ed25519", 0, kPass, {"-a", "1024"});
  const std::string pem = readFile(path);
  std::string b64;
  for (char c : pem.substr(pem.find('\n') + 1, pem.find("-----END") - pem.find('\n') - 1)) {
    if (c != '\n') b64.push_back(c);
  }
  const std::string blob = *util::base64Decode(b64);
  const std::size_t rounds = blob.find("bcrypt") + 6 + 4 + 4 + 16;  // kdf name, options length, salt
  ASSERT_EQ(blob.substr(rounds, 4), std::string("\0\0\x04\0", 4));

  auto without = sshkey::parsePrivateKey(pem);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().text(), "sshkey: this private key is passphrase protected");
  auto with = sshkey::parsePrivateKeyWithPassphrase(pem, kPass);
  ASSERT_TRUE(with) << with.error().text();
  auto pub = sshkey::parseAuthorizedKey(readFile(path + ".pub"));
  ASSERT_TRUE(pub) << pub.error().text();
  EXPECT_EQ((*with)->publicKey(), pub->key);
}

TEST(PrivateKey, Malformed) {
  TempDir dir;
  const std::string good = readFile(sshtest::keygen(dir, "ed", "ed25519"));
  const std::string enc = readFile(sshtest::keygen(dir, "enc", "ed25519", 0, kPass, {"-a", "2"}));

  auto body = [](const std::string& pem) {
    std::string b64;
    std::size_t start = pem.find('\n') + 1;
    std::size_t stop = pem.find("-----END");
    for (char c : pem.substr(start, stop - start)) {
      if (c != '\n') b64.push_back(c);
    }
    return b64;
  };
  auto rearmor = [](const std::string& b64) {
    return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + b64 + "\n-----END OPENSSH PRIVATE KEY-----\n";
  };
  (void)body;
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases{
      {"empty", "", "sshkey: not a private key file (no PEM BEGIN line)"},
      {"public key", readFile(dir.file("ed.pub")), "sshkey: not a private key file (no PEM BEGIN line)"},
      {"no end", good.substr(0, good.find("-----END")), "sshkey: missing PEM END line for OPENSSH PRIVATE KEY"},
      {"bad base64", rearmor("b3Blbn*zaC1rZXktdjEA"), "sshkey: bad base64 in PEM key"},
      {"wrong magic", rearmor("b3BlbnNzaC1rZXktdjIA"), "sshkey: malformed private key: missing openssh-key-v1 magic"},
      {"truncated", rearmor("b3BlbnNzaC1rZXktdjEAAAAABG5vbmU="), "sshkey: malformed private key: truncated header"},
      {"other label", "-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----\n",
       "sshkey: unsupported PEM key type \"DSA PRIVATE KEY\""},
      {"garbage pkcs8", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "sshkey: malformed PRIVATE KEY key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = sshkey::parsePrivateKey(c.text);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text().substr(0, c.error.size()), c.error);
  }

  // Every truncation of a real key and of an encrypted one fails cleanly.
  for (const std::string* pem : {&good, &enc}) {
    const std::string b64 = body(*pem);
    for (std::size_t n = 0; n + 4 <= b64.size(); n += 4) {
      auto res = sshkey::parsePrivateKeyWithPassphrase(rearmor(b64.substr(0, n)), kPass);
      EXPECT_FALSE(res) << n;
    }
  }
}

// Signatures made by openssl from the same key check out, and the algorithm
// name must suit the key.
TEST(PublicKey, VerifiesSignaturesMadeByOpenssl) {
  TempDir dir;
  writeFile(dir.file("data"), "the signed data");
  ASSERT_TRUE(run("openssl",
                  {"genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:2048", "-out", dir.file("rsa.pem")}));
  auto rsa = sshkey::parsePrivateKey(readFile(dir.file("rsa.pem")));
  ASSERT_TRUE(rsa);
  const sshkey::PublicKey& pub = (*rsa)->publicKey();
  auto opensslSign = [&](const std::string& digest) {
    auto out = run("openssl", {"dgst", "-" + digest, "-sign", dir.file("rsa.pem"), dir.file("data")});
    if (!out) throw std::runtime_error("openssl dgst");
    return *out;
  };
  const std::string sha1 = opensslSign("sha1"), sha256 = opensslSign("sha256"), sha512 = opensslSign("sha512");
  struct Case {
    std::string format;
    std::string blob;
    bool ok;
  };
  const std::vector<Case> cases{
      {"ssh-rsa", sha1, true},         {"rsa-sha2-256", sha256, true},        {"rsa-sha2-512", sha512, true},
      {"rsa-sha2-512", sha256, false}, {"rsa-sha2-256", sha1, false},         {"ssh-ed25519", sha512, false},
      {"rsa-sha2-512", "", false},     {"rsa-sha2-512", sha512 + "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(pub.verify("the signed data", {c.format, c.blob, ""})), c.ok) << c.format;
  }
  EXPECT_FALSE(pub.verify("the signed data", {"rsa-sha2-512", sha512, "x"}));

  // The signer's named algorithms.
  for (std::string alg : {"rsa-sha2-256", "rsa-sha2-512"}) {
    ASSERT_TRUE((*rsa)->canChooseAlgorithm());
    auto sig = (*rsa)->signWithAlgorithm("x", alg);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->format, alg);
    EXPECT_TRUE(pub.verify("x", *sig));
  }
  auto legacy = (*rsa)->signWithAlgorithm("x", "ssh-rsa");
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().text(), "sshkey: cannot sign with algorithm \"ssh-rsa\" using a ssh-rsa key");
}

// The body of a DER ECDSA-Sig-Value: INTEGER contents are SSH mpint contents.
std::string derToSsh(const std::string& der) {
  std::size_t i = 0;
  auto len = [&]() {
    std::size_t n = static_cast<unsigned char>(der.at(i++));
    if (n & 0x80) {
      std::size_t count = n & 0x7f;
      n = 0;
      while (count-- > 0) n = (n << 8) | static_cast<unsigned char>(der.at(i++));
    }
    return n;
  };
  EXPECT_EQ(der.at(i++), '\x30');
  len();
  std::string out;
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(der.at(i++), '\x02');
    std::size_t n = len();
    sshkey::putString(out, der.substr(i, n));
    i += n;
  }
  return out;
}

std::string sha256(const std::string& s) { return *sshsig::hashMessage("sha256", s); }

TEST(PublicKey, VerifiesEcdsaAndSecurityKeySignaturesMadeByOpenssl) {
  TempDir dir;
  const std::string data = "message for the token";
  writeFile(dir.file("data"), data);
  ASSERT_TRUE(run(
      "openssl", {"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir.file("p256.pem")}));
  ASSERT_TRUE(run("openssl", {"genpkey", "-algorithm", "ed25519", "-out", dir.file("ed.pem")}));
  auto ec = sshkey::parsePrivateKey(readFile(dir.file("p256.pem")));
  auto ed = sshkey::parsePrivateKey(readFile(dir.file("ed.pem")));
  ASSERT_TRUE(ec && ed);

  // Plain ECDSA, in SSH's mpint form.
  auto ecSig = run("openssl", {"dgst", "-sha256", "-sign", dir.file("p256.pem"), dir.file("data")});
  ASSERT_TRUE(ecSig);
  const std::string ecBlob = derToSsh(*ecSig);
  EXPECT_TRUE((*ec)->publicKey().verify(data, {"ecdsa-sha2-nistp256", ecBlob, ""}));
  EXPECT_FALSE((*ec)->publicKey().verify(data, {"ecdsa-sha2-nistp384", ecBlob, ""}));
  EXPECT_FALSE((*ec)->publicKey().verify(data, {"ecdsa-sha2-nistp256", ecBlob + std::string(1, '\0'), ""}));
  EXPECT_FALSE((*ec)->publicKey().verify(data, {"ecdsa-sha2-nistp256", ecBlob, "\x01"}));

  // Security keys: the same key material under an sk type with application
  // "ssh:"; the token signs SHA-256(application) || flags || counter || SHA-256(data).
  const std::string rest("\x01\x00\x00\x00\x2a", 5);
  const std::string tokenData = sha256("ssh:") + rest + sha256(data);
  writeFile(dir.file("token-data"), tokenData);

  sshkey::WireReader edReader((*ed)->publicKey().wire());
  std::string_view edType, edPub;
  ASSERT_TRUE(edReader.readString(edType) && edReader.readString(edPub));
  std::string skEdWire;
  sshkey::putString(skEdWire, "sk-ssh-ed25519@openssh.com");
  sshkey::putString(skEdWire, edPub);
  sshkey::putString(skEdWire, "ssh:");
  auto skEd = sshkey::PublicKey::parseWire(skEdWire);
  ASSERT_TRUE(skEd);
  auto edSig =
      run("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", dir.file("ed.pem"), "-in", dir.file("token-data")});
  ASSERT_TRUE(edSig);

  sshkey::WireReader ecReader((*ec)->publicKey().wire());
  std::string_view ecType, ecCurve, ecPoint;
  ASSERT_TRUE(ecReader.readString(ecType) && ecReader.readString(ecCurve) && ecReader.readString(ecPoint));
  std::string skEcWire;
  sshkey::putString(skEcWire, "sk-ecdsa-sha2-nistp256@openssh.com");
  sshkey::putString(skEcWire, "nistp256");
  sshkey::putString(skEcWire, ecPoint);
  sshkey::putString(skEcWire, "ssh:");
  auto skEc = sshkey::PublicKey::parseWire(skEcWire);
  ASSERT_TRUE(skEc);
  auto skEcSig = run("openssl", {"dgst", "-sha256", "-sign", dir.file("p256.pem"), dir.file("token-data")});
  ASSERT_TRUE(skEcSig);

  std::string otherCounter = rest;
  otherCounter[4] = '\x2b';
  struct Case {
    std::string name;
    const sshkey::PublicKey* key;
    sshkey::Signature sig;
    bool ok;
  };
  const std::vector<Case> cases{
      {"sk-ed25519", &*skEd, {"sk-ssh-ed25519@openssh.com", *edSig, rest}, true},
      {"sk-ed25519 other counter", &*skEd, {"sk-ssh-ed25519@openssh.com", *edSig, otherCounter}, false},
      {"sk-ed25519 no counter", &*skEd, {"sk-ssh-ed25519@openssh.com", *edSig, ""}, false},
      {"sk-ed25519 as plain", &*skEd, {"ssh-ed25519", *edSig, rest}, false},
      {"plain ed25519 with sk signature", &(*ed)->publicKey(), {"ssh-ed25519", *edSig, rest}, false},
      {"sk-ecdsa", &*skEc, {"sk-ecdsa-sha2-nistp256@openssh.com", derToSsh(*skEcSig), rest}, true},
      {"sk-ecdsa other flags",
       &*skEc,
       {"sk-ecdsa-sha2-nistp256@openssh.com", derToSsh(*skEcSig), "\x05" + rest.substr(1)},
       false},
      {"sk-ecdsa as plain", &*skEc, {"ecdsa-sha2-nistp256", derToSsh(*skEcSig), rest}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(c.key->verify(data, c.sig)), c.ok) << c.name;
  }
}

}  // namespace
