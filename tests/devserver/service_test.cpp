// The local directory service: login, identity keys, challenges, checkpoints,
// persistence, test hooks and bad requests.

#include <regex>

#include "apiclient/decode.h"
#include "devserver/fixture.h"
#include "keyset/keyset.h"
#include "translog/translog.h"
#include "util/base64.h"
#include "util/json_writer.h"

namespace devserver_test {
namespace {

// Uses the raw body when there is no readable error member, so an unexpected reply shows up in the
// failure output.
std::string errorOf(const e2e::HttpReply& r) { return apiclient::detail::errorMember(r.body).value_or(r.body); }

// Gives the service's message without the "server: " prefix and status suffix of text(). Other
// errors get a marker, so they cannot match an expected message by chance.
std::string apiMessage(const util::Error& e) {
  const auto* api = apiclient::errorsAs(e);
  return api == nullptr ? "not an APIError: " + e.text() : api->Message;
}

// Returns 0 for an error without an HTTP status, which equals none of the codes expected here.
int apiStatus(const util::Error& e) {
  const auto* api = apiclient::errorsAs(e);
  return api == nullptr ? 0 : api->Status;
}

// Walks through the device login: get a code, poll, approve it through the form, poll again for
// the token. This test starts its own server because it needs its own flags.
TEST(DeviceLogin, PendingUntilApprovedThroughTheForm) {
  // Both values differ from the 1 and 600 that the next test sees without these flags, so reading
  // them back shows that the flags take effect.
  e2e::DevServer srv({"--interval", "7", "--expires-in", "90"});
  auto client = apiclient::New(srv.url(), "");
  auto code = client.DeviceCode();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(code->Interval, 7);
  EXPECT_EQ(code->ExpiresIn, 90);
  EXPECT_EQ(code->VerificationURI, srv.url() + "/device");
  EXPECT_TRUE(std::regex_match(code->UserCode, std::regex("[A-Z]{4}-[A-Z]{4}"))) << code->UserCode;

  // Waiting for approval is a successful reply with Pending set, not an error, so a client can
  // keep polling without sorting out failures.
  auto poll = client.DeviceToken(code->DeviceCode);
  ASSERT_TRUE(poll) << poll.error().text();
  EXPECT_TRUE(poll->Pending);

  // The code in the link is filled into the form, so the user does not have to type it.
  const auto page = srv.get("/device?code=" + code->UserCode);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("value=\"" + code->UserCode + "\""), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/device/approve\""), std::string::npos);

  // A malformed handle is a 400 and an unknown code a 404. The poll that follows checks that
  // neither attempt approved the real code.
  EXPECT_EQ(srv.approve(code->UserCode, "Not_A_Handle").status, 400);
  EXPECT_EQ(srv.approve("ZZZZ-ZZZZ", "erin").status, 404);
  poll = client.DeviceToken(code->DeviceCode);
  ASSERT_TRUE(poll);
  EXPECT_TRUE(poll->Pending);

  // Codes are accepted in any case.
  std::string lower = code->UserCode;
  // tolower needs a value in unsigned char range, since a negative char would be undefined
  // behaviour. The hyphen passes through unchanged.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(srv.approve(lower, "erin").status, 200);
  poll = client.DeviceToken(code->DeviceCode);
  ASSERT_TRUE(poll) << poll.error().text();
  EXPECT_FALSE(poll->Pending);
  ASSERT_FALSE(poll->Token.empty());
  // Using the token proves more than its presence: it must resolve to the handle that was typed
  // into the form.
  auto me = apiclient::New(srv.url(), poll->Token).Me();
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(*me, "erin");

  // The token is handed out once.
  auto again = client.DeviceToken(code->DeviceCode);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "server: unknown or already used device code (HTTP 400)");
  // Tokens are not kept in the clear.
  EXPECT_EQ(e2e::readFile(srv.dataDir() + "/state.json").find(poll->Token), std::string::npos);

  // The page never echoes markup.
  const auto hostile = srv.get("/device?code=%3Cscript%3Ealert(1)%3C/script%3E");
  // The code is unknown, hence 404, but the page still shows it. %3C and %3E decode to angle
  // brackets, which must come out as entities.
  EXPECT_EQ(hostile.status, 404);
  EXPECT_EQ(hostile.body.find("<script>"), std::string::npos);
  EXPECT_NE(hostile.body.find("&lt;script&gt;"), std::string::npos);
}

// Covers the two ways in which a code skips the waiting stage: approved as soon as it is issued,
// or expired as soon as it is issued.
TEST(DeviceLogin, AutoApproveAndExpiry) {
  e2e::DevServer auto_({"--auto-approve", "--handle", "dora"});
  auto client = apiclient::New(auto_.url(), "");
  auto code = client.DeviceCode();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(code->Interval, 1);
  EXPECT_EQ(code->ExpiresIn, 600);
  // The first poll already yields a token, with no visit to the form; the account is the one given
  // by --handle.
  auto poll = client.DeviceToken(code->DeviceCode);
  ASSERT_TRUE(poll) << poll.error().text();
  ASSERT_FALSE(poll->Pending);
  auto me = apiclient::New(auto_.url(), poll->Token).Me();
  ASSERT_TRUE(me);
  EXPECT_EQ(*me, "dora");

  // A lifetime of zero makes the code expire at once, so the test needs no sleep.
  e2e::DevServer expiring({"--expires-in", "0"});
  auto c2 = apiclient::New(expiring.url(), "");
  code = c2.DeviceCode();
  ASSERT_TRUE(code);
  auto late = c2.DeviceToken(code->DeviceCode);
  ASSERT_FALSE(late);
  // An expired code gets its own message, distinct from the one for unknown or used codes.
  EXPECT_EQ(late.error().text(), "server: device code expired (HTTP 400)");
}

// Once an account has an identity key, replacing it takes a signature by that key over the new
// public key line. The test tries faulty replacements, then a proper one, then checks what the old
// key may still do.
TEST_F(ServiceTest, IdentityKeyRegistrationAndRotation) {
  // Registering the current key again needs no cross-signature, so a client can repeat the call.
  EXPECT_TRUE(client->RegisterIdentityKey(identity.line, "")) << "re-registering the same key";

  struct Case {
    std::string name;
    std::string publicKey;
    // A function, so the signature is made when the case runs and not when the table is built.
    std::function<std::string()> crossSignature;
    int status;
    std::string message;
    bool prefixOnly = false;
  };
  // A valid cross-signature has three parts: signer, signed text and namespace. The three signed
  // rows break one of them each; the other rows leave out the signature or send a key that does
  // not parse.
  const std::vector<Case> cases = {
      {"another key without a cross-signature", key1.line, [] { return std::string(); }, 403,
       "identity key " + identity.fingerprint + " is registered for @alice; a new identity key needs a " +
           "cross-signature from it"},
      {"cross-signed by a key that is not registered", key1.line,
       [&] { return *sshsig::Sign(*key2.signer, key1.line, "vellum-rotate"); }, 403,
       "cross-signature is not made by the registered identity key " + identity.fingerprint},
      {"cross-signature over other text", key1.line,
       [&] { return *sshsig::Sign(*identity.signer, key1.line + "\n", "vellum-rotate"); }, 403,
       "cross-signature: sshsig: signature does not verify"},
      {"cross-signature in another namespace", key1.line,
       [&] { return *sshsig::Sign(*identity.signer, key1.line, "vellum-keyset"); }, 403,
       "cross-signature: sshsig: ", true},
      {"not a key", "ssh-ed25519 !!!", [] { return std::string(); }, 400, "keyset: bad public key line: ", true},
  };
  // One snapshot serves all rows, since a refused registration must leave the stored state as it
  // was.
  const std::string before = state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client->RegisterIdentityKey(c.publicKey, c.crossSignature());
    ASSERT_FALSE(r);
    EXPECT_EQ(apiStatus(r.error()), c.status);
    if (c.prefixOnly) {
      EXPECT_EQ(apiMessage(r.error()).rfind(c.message, 0), 0u) << apiMessage(r.error());
    } else {
      EXPECT_EQ(apiMessage(r.error()), c.message);
    }
    EXPECT_EQ(state(), before);
  }
  auto anon = apiclient::New(server->url(), "").RegisterIdentityKey(identity.line, "");
  ASSERT_FALSE(anon);
  EXPECT_EQ(anon.error().text(), "server: missing or invalid token (HTTP 401)");

  // A keyset signed with the old key, then the rotation.
  ASSERT_TRUE(client->PublishKeyset(sign(makeKeyset("alice", identity, 1), identity), std::nullopt, std::nullopt));
  // The outgoing key vouches for the incoming one by signing its whole public key line in the
  // rotation namespace.
  auto rotated = client->RegisterIdentityKey(key1.line, *sshsig::Sign(*identity.signer, key1.line, "vellum-rotate"));
  ASSERT_TRUE(rotated) << rotated.error().text();
  // The old key no longer signs keysets and cannot come back unvouched.
  auto old = client->PublishKeyset(sign(makeKeyset("alice", identity, 2), identity), std::nullopt, std::nullopt);
  ASSERT_FALSE(old);
  EXPECT_EQ(apiMessage(old.error()), "keyset: signed by unpinned identity key " + identity.fingerprint);
  // The allowance for repeating the current key now belongs to key1. The old key counts as a new
  // one and would need key1's cross-signature.
  EXPECT_EQ(apiStatus(client->RegisterIdentityKey(identity.line, "").error()), 403);
  // Sequence numbers run on across a rotation: 1 was signed by the old key and 2 by the new one.
  // The refused attempt at 2 did not use the number up.
  auto fresh = client->PublishKeyset(sign(makeKeyset("alice", key1, 2), key1), std::nullopt, std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error().text();
}

// Checks the form of issued challenges, then the requests that get none.
TEST_F(ServiceTest, Challenges) {
  // Three requests for the same key must give three different challenges; a repeated value would
  // shrink this set.
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto ch = client->Challenge(key1.line);
    ASSERT_TRUE(ch) << ch.error().text();
    EXPECT_EQ(ch->Fingerprint, key1.fingerprint);
    // The tail is 43 characters from the URL-safe base64 alphabet, checked by pattern here and by
    // the keyset library's own test on the next line.
    EXPECT_TRUE(std::regex_match(ch->Challenge, std::regex("vellum-pop:v1:[A-Za-z0-9_-]{43}"))) << ch->Challenge;
    EXPECT_TRUE(keyset::ValidPopChallenge(ch->Challenge));
    EXPECT_EQ(ch->Namespace, "vellum-pop");
    // Left empty for SSH keys, which sign the challenge itself. OpenPGP keys get a separate
    // message to sign.
    EXPECT_EQ(ch->PGPMessage, "");
    seen.insert(ch->Challenge);
  }
  EXPECT_EQ(seen.size(), 3u);

  // Called on the spot so that rsa can be const. The path and the public line are filled in, which
  // is enough because this key never signs. EXPECT is used because a fatal assertion cannot appear
  // in a lambda that returns a value.
  const SshKey rsa = [&] {
    SshKey k;
    k.path = keys.file("rsa2048");
    // An empty -N sets no passphrase, so ssh-keygen does not stop to ask. 2048 bits is below the
    // 3072 that the service requires.
    const auto r = e2e::run("ssh-keygen", {"-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", k.path});
    EXPECT_EQ(r.status, 0) << r.err;
    k.line = std::string(util::trimSpace(e2e::readFile(k.path + ".pub")));
    return k;
  }();
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // Exactly one key field must be present, so both none and two are refused, with the same
  // message.
  const std::vector<Case> cases = {
      {"{}", 400, "send exactly one of public_key and pgp_key"},
      {"{\"public_key\":" + util::jsonString(key1.line) + ",\"pgp_key\":\"x\"}", 400,
       "send exactly one of public_key and pgp_key"},
      {R"({"public_key":5})", 400, "public_key must be a string"},
      {"{\"public_key\":" + util::jsonString(rsa.line) + "}", 400,
       "keyset: RSA keys below 3072 bits are not accepted (got 2048)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Posted raw, since these bodies include ones with both fields or with a value of the wrong
    // type.
    const auto r = server->post("/v1/challenges", c.body, token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(errorOf(r), c.message);
  }
  // Kept out of the table because parser detail follows the prefix, and the table compares whole
  // messages.
  EXPECT_EQ(errorOf(server->post("/v1/challenges", R"({"public_key":"nonsense"})", token))
                .rfind("keyset: bad public key line: ", 0),
            0u);
  // The key is a good one, so the empty token is what brings the 401.
  EXPECT_EQ(server->post("/v1/challenges", "{\"public_key\":" + util::jsonString(key1.line) + "}", "").status, 401);
}

// Proves possession of an OpenPGP key with a real gpg. What gpg has to sign is a message derived
// from the challenge, not the challenge itself.
TEST_F(ServiceTest, OpenPGPProofOfPossession) {
  // All gpg calls go through this one object, because the later ones need the key that the first
  // one creates.
  e2e::Sandbox sb;
  // Batch mode, loopback pinentry and an empty passphrase keep gpg from prompting. The last
  // argument, 0, means that the key does not expire.
  const auto gen = sb.runProgram("gpg", {"--batch", "--pinentry-mode", "loopback", "--passphrase", "",
                                         "--quick-gen-key", "Pat Example <pat@example.org>", "ed25519", "sign", "0"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  const auto listed = sb.runProgram("gpg", {"--batch", "--with-colons", "--list-keys"});
  std::smatch m;
  // In the colon listing, a record that starts with fpr holds the fingerprint after a run of empty
  // fields. The first match belongs to the primary key, which is listed before any subkey.
  ASSERT_TRUE(std::regex_search(listed.out, m, std::regex("\nfpr:+([0-9A-F]{40,64}):"))) << listed.out;
  const std::string fpr = m[1];
  const auto exported = sb.runProgram("gpg", {"--batch", "--armor", "--export", fpr});
  ASSERT_EQ(exported.status, 0) << exported.err;

  auto ch = client->ChallengePGP(exported.out);
  ASSERT_TRUE(ch) << ch.error().text();
  EXPECT_EQ(ch->Fingerprint, fpr);
  // The service sends the message ready to sign, and it must equal what the library derives from
  // the challenge, so that both sides check the same bytes.
  EXPECT_EQ(ch->PGPMessage, keyset::PGPPopMessage(ch->Challenge));
  // Goes through a file so that gpg signs exactly these bytes, and returns the armored signature
  // from standard output. The file is overwritten on each call.
  const auto detachSign = [&](const std::string& message) {
    const std::string file = sb.home() + "/challenge";
    e2e::writeFile(file, message);
    const auto r =
        sb.runProgram("gpg", {"--batch", "--armor", "--detach-sign", "--local-user", fpr, "--output", "-", file});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };

  keyset::PGPKey entry;
  entry.PublicKey = std::string(util::trimSpace(exported.out));
  entry.Fingerprint = fpr;
  entry.Label = "Pat Example";
  entry.AddedAt = util::now().utc().truncateSeconds();
  entry.PossessionVerifiedAt = entry.AddedAt;
  // Both uploads below send this same signed keyset, so the difference in outcome comes from the
  // proof.
  const auto signed_ = sign(makeKeyset("alice", identity, 1, {}, {entry}), identity);

  // The bare challenge is not what gpg must sign.
  auto wrong = client->PublishKeyset(
      signed_, std::vector<apiclient::Pop>{{fpr, ch->Challenge, detachSign(ch->Challenge)}}, std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(apiStatus(wrong.error()), 403);
  // Matched as a prefix, because the reason given by the signature check follows it.
  EXPECT_EQ(apiMessage(wrong.error()).rfind("proof of possession for " + fpr + ": ", 0), 0u)
      << apiMessage(wrong.error());

  // Uses the same challenge as the refused attempt. It still counts, so a failed proof does not
  // spend a challenge.
  auto good = client->PublishKeyset(
      signed_, std::vector<apiclient::Pop>{{fpr, ch->Challenge, detachSign(keyset::PGPPopMessage(ch->Challenge))}},
      std::nullopt);
  ASSERT_TRUE(good) << good.error().text();
  auto profile = client->GetProfile("alice");
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_TRUE(profile->AnyPoP);
  ASSERT_EQ(profile->PGPKeys.size(), 1u);
  EXPECT_EQ(profile->PGPKeys[0].Fingerprint, fpr);
  EXPECT_FALSE(profile->PGPKeys[0].RevocationPending);
}

// Checks a checkpoint in two independent ways: with the project's own verifier and with
// ssh-keygen.
TEST_F(ServiceTest, CheckpointsVerify) {
  // With no entries there is no head to sign, so the service answers 404 and not with an empty
  // checkpoint.
  auto empty = client->GetCheckpoint();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "server: the log is empty (HTTP 404)");

  ASSERT_TRUE(client->PublishKeyset(sign(makeKeyset("alice", identity, 1), identity), std::nullopt, std::nullopt));
  auto last = client->PublishKeyset(sign(makeKeyset("alice", identity, 2), identity), std::nullopt, std::nullopt);
  ASSERT_TRUE(last) << last.error().text();

  auto cp = client->GetCheckpoint();
  ASSERT_TRUE(cp) << cp.error().text();
  // Ties the key served with the checkpoint to the one on disk. Only the type and the key data are
  // compared, so a differing comment field does not matter.
  const std::string pub = std::string(util::trimSpace(e2e::readFile(server->dataDir() + "/service_key.pub")));
  const auto pubFields = util::fields(pub);
  const auto keyFields = util::fields(cp->ServiceKey);
  ASSERT_GE(keyFields.size(), 2u);
  EXPECT_EQ(keyFields[0], pubFields[0]);
  EXPECT_EQ(keyFields[1], pubFields[1]);
  auto serviceKey = keyset::ParseAuthorizedKey(cp->ServiceKey);
  ASSERT_TRUE(serviceKey) << serviceKey.error().text();

  auto verified = translog::VerifyCheckpoint(cp->Body, cp->Signature, serviceKey->key);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->Origin, "vellum-devserver");
  // Log numbers start at 0, so after two uploads the head is entry 1, and the hash must be that of
  // the second upload.
  EXPECT_EQ(verified->Seq, 1u);
  EXPECT_EQ(verified->Hash, last->EntryHash);
  // The absolute value allows for a difference in either direction, up to five minutes.
  EXPECT_LT(std::abs(verified->Time.since(util::now()).count()),
            std::chrono::nanoseconds(std::chrono::minutes(5)).count());

  // And with OpenSSH itself.
  e2e::TempDir dir("vellum-checkpoint");
  // An allowed_signers line is a principal followed by a key; the -I argument below must name the
  // same principal.
  e2e::writeFile(dir.file("allowed_signers"), "vellum-devserver " + cp->ServiceKey + "\n");
  e2e::writeFile(dir.file("checkpoint.sig"), cp->Signature);
  // ssh-keygen reads the signed text from standard input, so body and namespace can vary while the
  // signature file stays the same.
  const auto sshVerify = [&](const std::string& body, const std::string& ns) {
    e2e::RunOptions o;
    o.input = body;
    return e2e::run("ssh-keygen",
                    {"-Y", "verify", "-f", dir.file("allowed_signers"), "-I", "vellum-devserver", "-n", ns, "-s",
                     dir.file("checkpoint.sig")},
                    o);
  };
  auto r = sshVerify(cp->Body, "vellum-checkpoint");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The same signature must fail under another namespace, and below with one more byte in the
  // body. Without these two checks, a command that accepts anything would pass.
  EXPECT_NE(sshVerify(cp->Body, "vellum-keyset").status, 0);
  EXPECT_NE(sshVerify(cp->Body + "x", "vellum-checkpoint").status, 0);
}

// Compares what is served before and after a restart, then publishes once more to show that the
// account and the chain carry on.
TEST_F(ServiceTest, StateSurvivesARestart) {
  // The challenge is fetched before keyset 1 and used with keyset 2, so an upload in between does
  // not void it.
  auto p = pop(*client, key1);
  ASSERT_TRUE(client->PublishKeyset(sign(makeKeyset("alice", identity, 1), identity), std::nullopt, std::nullopt));
  auto second = sign(makeKeyset("alice", identity, 2, {keyEntry(key1, "k1")}), identity);
  auto r2 = client->PublishKeyset(second, std::vector<apiclient::Pop>{p}, std::nullopt);
  ASSERT_TRUE(r2) << r2.error().text();
  const std::string logBefore = logOf("alice");
  const std::string profileBefore = server->get("/v1/users/alice").body;
  auto cpBefore = client->GetCheckpoint();
  ASSERT_TRUE(cpBefore);

  server->restart();
  // The token from before the restart is used again, so logins have to be restored along with the
  // log.
  auto c = apiclient::New(server->url(), token);
  auto me = c.Me();
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(*me, "alice");
  EXPECT_EQ(logOf("alice"), logBefore);
  EXPECT_EQ(server->get("/v1/users/alice").body, profileBefore);
  auto ks = c.GetKeyset("alice");
  ASSERT_TRUE(ks);
  EXPECT_EQ(ks->Signed.Payload, second.Payload);
  auto cp = c.GetCheckpoint();
  ASSERT_TRUE(cp);
  // The signing key must be kept as well; with a new one, clients that remember the old key could
  // not verify later checkpoints.
  EXPECT_EQ(cp->ServiceKey, cpBefore->ServiceKey);

  // The chain goes on from where it was; key1 is not new any more.
  auto r3 = c.PublishKeyset(sign(makeKeyset("alice", identity, 3, {keyEntry(key1, "k1")}), identity), std::nullopt,
                            std::nullopt);
  ASSERT_TRUE(r3) << r3.error().text();
  // Keyset 3 went through without a proof, so the restored state still knows key1 from keyset 2,
  // and the log number follows 0 and 1.
  EXPECT_EQ(r3->LogSeq, 2u);
  auto log = c.GetUserLog("alice");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 3u);
  // Newest first, so element 0 is the entry made after the restart; it must link to the last one
  // made before it.
  EXPECT_EQ((*log)[0].PrevHash, r2->EntryHash);
}

TEST_F(ServiceTest, DamagedStateFileStopsTheStart) {
  // Two uploads, so the entry damaged below is not the head, and the start has to check more than
  // the newest entry.
  ASSERT_TRUE(client->PublishKeyset(sign(makeKeyset("alice", identity, 1), identity), std::nullopt, std::nullopt));
  ASSERT_TRUE(client->PublishKeyset(sign(makeKeyset("alice", identity, 2), identity), std::nullopt, std::nullopt));
  // The service must be down before the file is edited, or a later save could overwrite the
  // change.
  server->stop();
  const std::string path = server->dataDir() + "/state.json";
  std::string text = e2e::readFile(path);
  // Rewrite history: entry 0 now claims another keyset.
  const auto at = text.find("\"keyset_hash\":\"") + 15;
  // The offset 15 is the length of the text "keyset_hash":" with its quotes, so this is the first
  // character of the hash. An a becomes b and anything else becomes a, which guarantees a change
  // and keeps the text valid hex.
  text[at] = text[at] == 'a' ? 'b' : 'a';
  e2e::writeFile(path, text, 0600);
  // A service that does not come up makes restart() throw, and its log then gives the reason.
  EXPECT_THROW(server->restart(), std::runtime_error);
  EXPECT_NE(server->log().find("log entry 0 fails its hash check"), std::string::npos) << server->log();
  // The failed start must leave the file untouched, neither repaired nor replaced by an empty
  // state.
  EXPECT_EQ(e2e::readFile(path), text);
}

// Client tests rely on these hooks to produce misbehaving servers, so this checks that each fault
// breaks what it should and that switching faults off brings the true data back.
TEST_F(ServiceTest, TestHooks) {
  // Kept so that the last payload can be hashed for comparison and checked again at the end.
  std::vector<keyset::Signed> published;
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    published.push_back(sign(makeKeyset("alice", identity, seq), identity));
    ASSERT_TRUE(client->PublishKeyset(published.back(), std::nullopt, std::nullopt));
  }
  const std::string headHash = translog::HashPayload(published.back().Payload);
  // Returns a value, so it cannot use a fatal assertion; on failure it records the error and gives
  // an empty list. Callers that index the result assert its size first.
  const auto fetchLog = [&] {
    auto log = client->GetUserLog("alice");
    EXPECT_TRUE(log) << log.error().text();
    return log ? *log : std::vector<translog::Entry>{};
  };

  server->setFault("tamper-entry");
  auto log = fetchLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].ComputeHash(), log[0].EntryHash);
  // Of three entries, the middle one alone fails its own hash check, while its neighbours stay
  // valid.
  EXPECT_NE(log[1].ComputeHash(), log[1].EntryHash);
  EXPECT_EQ(log[2].ComputeHash(), log[2].EntryHash);

  server->setFault("head-mismatch");
  log = fetchLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].ComputeHash(), log[0].EntryHash);
  // The entry is consistent in itself but names a different keyset, so this fault shows only when
  // the log is compared with the keyset.
  EXPECT_NE(log[0].KeysetHash, headHash);

  server->setFault("empty-log");
  EXPECT_TRUE(fetchLog().empty());

  server->setFault("bad-checkpoint-signature");
  auto cp = client->GetCheckpoint();
  // The reply itself arrives normally; the fault comes to light when the signature is verified.
  ASSERT_TRUE(cp);
  auto key = keyset::ParseAuthorizedKey(cp->ServiceKey);
  ASSERT_TRUE(key);
  auto v = translog::VerifyCheckpoint(cp->Body, cp->Signature, key->key);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "sshsig: signature does not verify");

  server->setFault("no-checkpoint");
  cp = client->GetCheckpoint();
  ASSERT_FALSE(cp);
  // 503 sets this fault apart from the 404 of an empty log.
  EXPECT_EQ(cp.error().text(), "server: checkpoint unavailable (HTTP 503)");

  // A crafted keyset, stored without any check, and served for every handle.
  const std::string crafted = "{\"not\": \"a keyset\"}";
  const auto stored = server->post(
      "/v1/test/keyset", "{\"handle\":\"mallory\",\"payload_b64\":" + util::jsonString(util::base64Encode(crafted)) +
                             ",\"signature\":\"junk\"}");
  EXPECT_EQ(stored.status, 200) << stored.body;
  // The second argument names the handle whose keyset is served, so a request for alice returns
  // mallory's.
  server->setFault("serve-handle", "mallory");
  auto ks = client->GetKeyset("alice");
  ASSERT_TRUE(ks) << ks.error().text();
  EXPECT_EQ(ks->Signed.Payload, crafted);
  EXPECT_EQ(ks->Signed.Signature, "junk");

  // The faults changed replies and not stored data, so alice's log is whole again.
  server->setFault("none");
  log = fetchLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].KeysetHash, headHash);
  auto malloryLog = client->GetUserLog("mallory");
  ASSERT_TRUE(malloryLog);
  ASSERT_EQ(malloryLog->size(), 1u);
  // The crafted keyset went into the shared log like an ordinary upload: alice holds entries 0 to
  // 2, so it is entry 3 and links to her newest one.
  EXPECT_EQ((*malloryLog)[0].Seq, 3u);
  EXPECT_EQ((*malloryLog)[0].KeysetHash, translog::HashPayload(crafted));
  EXPECT_EQ((*malloryLog)[0].PrevHash, log[0].EntryHash);
  ks = client->GetKeyset("alice");
  ASSERT_TRUE(ks);
  EXPECT_EQ(ks->Signed.Payload, published.back().Payload);

  // Adjacent raw strings join into one JSON body. The second domain leaves out verified, so the
  // hook must accept an entry without it.
  const auto prof = server->post(
      "/v1/test/profile", R"({"handle":"alice","identities":[{"provider":"github","ref":"alice-gh"}],)"
                          R"("domains":[{"domain":"alice.example","verified":true},{"domain":"x.example"}],)"
                          R"("hardware_attested":true,"pgp_keys":[{"fingerprint":"AB","revocation_pending":true}]})");
  EXPECT_EQ(prof.status, 200) << prof.body;
  auto profile = client->GetProfile("alice");
  ASSERT_TRUE(profile) << profile.error().text();
  ASSERT_EQ(profile->Identities.size(), 1u);
  EXPECT_EQ(profile->Identities[0].Ref, "alice-gh");
  ASSERT_EQ(profile->Domains.size(), 2u);
  EXPECT_TRUE(profile->Domains[0].Verified);
  EXPECT_TRUE(profile->AnyAttest);
  // The uploads in this test carried no proofs, and the hook body does not mention any.
  EXPECT_FALSE(profile->AnyPoP);
  ASSERT_EQ(profile->PGPKeys.size(), 1u);
  EXPECT_TRUE(profile->PGPKeys[0].RevocationPending);

  struct Bad {
    std::string path;
    std::string body;
    std::string message;
  };
  // Messages are compared as prefixes, because the base64 row ends in decoder detail.
  const std::vector<Bad> bad = {
      {"/v1/test/fault", R"({"fault":"chaos"})", "unknown fault \"chaos\""},
      {"/v1/test/fault", R"({"fault":"serve-handle"})", "as is required"},
      {"/v1/test/profile", R"({"handle":"alice","domains":{}})", "domains has the wrong type"},
      {"/v1/test/keyset", R"({"handle":"x","payload_b64":"@@","signature":""})", "payload_b64: "},
  };
  for (const auto& b : bad) {
    const auto r = server->post(b.path, b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(errorOf(r).rfind(b.message, 0), 0u) << errorOf(r);
  }
}

// Without the flag, the hook paths must look like any unknown path. The body is valid JSON and
// names a real fault, so the 404 comes from the path and not from the content.
TEST(DevServer, HooksNeedTheFlag) {
  e2e::DevServer srv;
  for (const char* path : {"/v1/test/fault", "/v1/test/keyset", "/v1/test/profile"}) {
    const auto r = srv.post(path, R"({"fault":"none"})");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"error":"not found"})");
  }
}

// Broken or misdirected requests must get a JSON error with a fitting status, and the service must
// keep running afterwards.
TEST_F(ServiceTest, BadRequestsGetJSONErrors) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    bool withToken;
    int status;
    std::string message;
  };
  // The oversized body is 9 MiB of spaces. It would also fail as JSON, so the 413 shows that size
  // is checked first. The encoded slash in a%2Fb gives the plain "not found" of an unknown path,
  // not the message about a missing keyset.
  const std::vector<Case> cases = {
      {"POST", "/v1/device/token", "", false, 400, "request body is not JSON: "},
      {"POST", "/v1/device/token", "{}", false, 400, "device_code is required"},
      {"POST", "/v1/device/token", R"({"device_code":5})", false, 400, "device_code must be a string"},
      {"POST", "/v1/device/token", R"({"device_code":"nope"})", false, 400, "unknown or already used device code"},
      {"POST", "/v1/account/identity-key", "null", true, 400, "request body must be a JSON object"},
      {"POST", "/v1/keysets", std::string(9u << 20, ' '), true, 413, "request body too large"},
      {"GET", "/v1/me", "", false, 401, "missing or invalid token"},
      {"GET", "/v1/users/nobody/keyset", "", false, 404, "no keyset for nobody"},
      {"GET", "/v1/users/nobody", "", false, 404, "no such user nobody"},
      {"GET", "/v1/users/a%2Fb/keyset", "", false, 404, "not found"},
      {"GET", "/v1/nothing/here", "", false, 404, "not found"},
      {"POST", "/v1/users/alice/keyset", "{}", false, 404, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Rows without a token pass an empty string, and the body column has no effect for GET.
    const auto r = c.method == "GET" ? server->get(c.path, c.withToken ? token : "")
                                     : server->post(c.path, c.body, c.withToken ? token : "");
    EXPECT_EQ(r.status, c.status);
    // A prefix match lets full messages and the opening of parser errors share one table.
    EXPECT_EQ(errorOf(r).rfind(c.message, 0), 0u) << r.body;
  }
  // Still serving.
  auto me = client->Me();
  // One ordinary request after all the bad ones shows that none of them brought the service down
  // or cost alice her login.
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(*me, "alice");
  // An unknown user's log is simply empty.
  EXPECT_EQ(server->get("/v1/users/nobody/log").body, "[]");
}

}  // namespace
}  // namespace devserver_test
