// Keyset uploads: what the service accepts, what it refuses, and that a
// refusal leaves the log and the stored state as they were.

#include <functional>
#include <thread>

#include "apiclient/decode.h"
#include "devserver/fixture.h"
#include "translog/translog.h"
#include "util/base64.h"
#include "util/json_writer.h"

namespace devserver_test {
namespace {

// Common form for typed client results and raw HTTP replies, so that one table of refusals can
// hold attempts of both kinds.
struct Outcome {
  // The default stands for success: a typed call that goes through returns an empty Outcome, which
  // then reads as 200 and fails against an expected 4xx.
  int status = 200;
  std::string message;
};

Outcome outcomeOf(const util::Result<apiclient::PublishResp>& r) {
  if (r) return {};
  const apiclient::APIError* e = apiclient::errorsAs(r.error());
  // Status 0 marks an error that did not come from the service as an API error, so it cannot pass
  // for an expected HTTP status.
  if (e == nullptr) return {0, r.error().text()};
  return {e->Status, e->Message};
}

Outcome outcomeOf(const e2e::HttpReply& r) {
  if (r.status < 300) return {r.status, ""};
  // Falls back to the whole body when no error member can be read, so a failed comparison still
  // shows what the service sent.
  return {r.status, apiclient::detail::errorMember(r.body).value_or(r.body)};
}

// Builds the request by hand for bodies that the typed client would not send. The first two
// arguments are quoted as JSON strings, but pops is spliced in as raw JSON, so callers pass text
// such as null, {} or a list.
std::string rawPublishBody(const std::string& payloadB64, const std::string& signature, const std::string& pops) {
  return "{\"attestations\":null,\"payload_b64\":" + util::jsonString(payloadB64) + ",\"pops\":" + pops +
         ",\"signature\":" + util::jsonString(signature) + "}";
}

// Every entry states its own hash correctly and links to the one before.
void expectChained(std::vector<translog::Entry> entries) {
  // The log arrives newest first, and one caller joins two users' logs, so order is restored here.
  // The vector is taken by value, which leaves the caller's order alone.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.Seq < b.Seq; });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Seq must equal the index, which rules out gaps and duplicates. The input therefore has to be
    // the whole log from entry 0; one user's share of a mixed log would fail here.
    EXPECT_EQ(entries[i].Seq, i);
    EXPECT_EQ(entries[i].ComputeHash(), entries[i].EntryHash) << "entry " << i;
    // Entry 0 has no predecessor and must carry 64 zeros. After that, entry 1 must hold the
    // EntryHash of entry 0, and so on.
    EXPECT_EQ(entries[i].PrevHash, i == 0 ? std::string(64, '0') : entries[i - 1].EntryHash) << "entry " << i;
  }
}

// Follows one account through three uploads: an empty keyset, one that adds a key, and one that
// revokes it. Sequence counts keysets from 1 while LogSeq counts log entries from 0, so upload 1
// is entry 0.
TEST_F(ServiceTest, PublishesAndChainsTheLog) {
  const auto first = sign(makeKeyset("alice", identity, 1), identity);
  auto r1 = client->PublishKeyset(first, std::nullopt, std::nullopt);
  ASSERT_TRUE(r1) << r1.error().text();
  EXPECT_EQ(r1->Sequence, 1u);
  EXPECT_EQ(r1->LogSeq, 0u);

  // key1 is new in keyset 2, so a challenge has to be fetched and signed before the upload.
  auto p = pop(*client, key1);
  const auto second = sign(makeKeyset("alice", identity, 2, {keyEntry(key1, "laptop")}), identity);
  auto r2 = client->PublishKeyset(second, std::vector<apiclient::Pop>{p}, std::nullopt);
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(r2->Sequence, 2u);
  EXPECT_EQ(r2->LogSeq, 1u);

  auto served = client->GetKeyset("alice");
  ASSERT_TRUE(served) << served.error().text();
  // Payload and signature must come back byte for byte, because the signature covers these exact
  // bytes.
  EXPECT_EQ(served->Signed.Payload, second.Payload);
  EXPECT_EQ(served->Signed.Signature, second.Signature);
  EXPECT_EQ(served->Sequence, 2u);

  auto log = client->GetUserLog("alice");
  ASSERT_TRUE(log) << log.error().text();
  // Asserted, not just expected, because the lines below index both entries.
  ASSERT_EQ(log->size(), 2u);
  // Newest first.
  EXPECT_EQ((*log)[0].Seq, 1u);
  EXPECT_EQ((*log)[0].EntryHash, r2->EntryHash);
  // The log commits to the payload as uploaded, so the hash can be recomputed from the local copy.
  EXPECT_EQ((*log)[0].KeysetHash, translog::HashPayload(second.Payload));
  EXPECT_EQ((*log)[1].EntryHash, r1->EntryHash);
  EXPECT_EQ((*log)[1].KeysetHash, translog::HashPayload(first.Payload));
  // Truncating to whole seconds must change nothing, which shows that the served time has no
  // fraction.
  EXPECT_EQ((*log)[0].Time, (*log)[0].Time.utc().truncateSeconds());
  expectChained(*log);

  auto profile = client->GetProfile("alice");
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_EQ(profile->Handle, "alice");
  // The proof sent with keyset 2 shows up here; no attestation was sent, so AnyAttest stays false.
  EXPECT_TRUE(profile->AnyPoP);
  EXPECT_FALSE(profile->AnyAttest);
  EXPECT_TRUE(profile->Identities.empty());

  // Dropping the key (a revocation) needs no proof; the log grows by one.
  auto third = makeKeyset("alice", identity, 3);
  // key1 is named as revoked and is missing from the key list of keyset 3.
  third.Revoked.push_back({key1.fingerprint, "laptop", util::now().utc().truncateSeconds(), "lost"});
  auto r3 = client->PublishKeyset(sign(third, identity), std::nullopt, std::nullopt);
  ASSERT_TRUE(r3) << r3.error().text();
  EXPECT_EQ(r3->LogSeq, 2u);
}

// Runs a table of bad uploads against one server. The cases can share sequence 2 because none may
// be accepted; a single success would move the account on and upset the cases after it.
TEST_F(ServiceTest, RefusalsLeaveTheLogUnchanged) {
  // Alice has keyset 1 with key1; the attempts below all aim at sequence 2.
  {
    auto p = pop(*client, key1);
    auto r = client->PublishKeyset(sign(makeKeyset("alice", identity, 1, {keyEntry(key1, "k1")}), identity),
                                   std::vector<apiclient::Pop>{p}, std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
  }
  // This key is never registered with the service, so it can sign correctly and still carry no
  // authority.
  const SshKey stranger = makeKey(keys, "stranger");
  // A second account on the same server, used to obtain a challenge that was not issued to alice.
  auto bob = apiclient::New(server->url(), server->tokenFor("bob"));
  // key1 is already in keyset 1, so key2 alone needs a proof. Cases that use this keyset differ in
  // the proof they send.
  const auto withKey2 = [&] { return makeKeyset("alice", identity, 2, {keyEntry(key1, "k1"), keyEntry(key2, "k2")}); };
  using Pops = std::vector<apiclient::Pop>;

  struct Case {
    std::string name;
    std::function<Outcome()> attempt;
    int status;
    std::string message;
    // Set where the end of the message varies or comes from a lower layer, such as an expiry time
    // or a parser's detail.
    bool prefixOnly = false;
  };
  // The lambdas capture by reference and run in the loop further down, so challenges are fetched
  // and times are read at that point and not while the table is built.
  const std::vector<Case> cases = {
      {"payload changed after signing",
       [&] {
         auto s = sign(makeKeyset("alice", identity, 2, {keyEntry(key1, "k1")}), identity);
         // The offset 2 skips the quote and the k, so "k1" becomes "kX". The payload stays valid
         // JSON of the same length, and the signature is what no longer fits.
         s.Payload[s.Payload.find("\"k1\"") + 2] = 'X';
         return outcomeOf(client->PublishKeyset(s, std::nullopt, std::nullopt));
       },
       400, "sshsig: signature does not verify"},
      {"signed by a key the payload does not name",
       [&] {
         // The payload names alice's identity key while the stranger signs it, so the signature is
         // valid for the bytes but comes from the wrong key.
         auto ks = makeKeyset("alice", identity, 2, {keyEntry(key1, "k1")});
         auto payload = keyset::Marshal(ks);
         auto sig = sshsig::Sign(*stranger.signer, *payload, "vellum-keyset");
         return outcomeOf(client->PublishKeyset({*payload, *sig}, std::nullopt, std::nullopt));
       },
       400, "keyset: signature key does not match payload identity_key"},
      {"signed by an identity key that is not registered",
       [&] {
         // Here payload and signer agree with each other, which leaves the registered identity key
         // as the ground for refusal.
         auto ks = makeKeyset("alice", stranger, 2, {keyEntry(key1, "k1")});
         return outcomeOf(client->PublishKeyset(sign(ks, stranger), std::nullopt, std::nullopt));
       },
       400, "keyset: signed by unpinned identity key " + stranger.fingerprint},
      {"signed in another namespace",
       [&] {
         // Right key and right bytes, but a signature made for checkpoints must not count for a
         // keyset.
         auto payload = keyset::Marshal(makeKeyset("alice", identity, 2, {keyEntry(key1, "k1")}));
         auto sig = sshsig::Sign(*identity.signer, *payload, "vellum-checkpoint");
         return outcomeOf(client->PublishKeyset({*payload, *sig}, std::nullopt, std::nullopt));
       },
       400, "sshsig: ", true},
      {"invalid keyset",
       [&] {
         // The same key appears twice under different labels: uniqueness goes by fingerprint, not
         // by label.
         auto ks = makeKeyset("alice", identity, 2, {keyEntry(key1, "k1"), keyEntry(key1, "again")});
         auto payload = keyset::Marshal(ks);
         auto sig = sshsig::Sign(*identity.signer, *payload, "vellum-keyset");
         return outcomeOf(client->PublishKeyset({*payload, *sig}, std::nullopt, std::nullopt));
       },
       400, "keyset: duplicate key fingerprint " + key1.fingerprint},
      {"expired keyset",
       [&] {
         auto ks = makeKeyset("alice", identity, 2, {keyEntry(key1, "k1")});
         ks.ValidUntil = util::now().utc().truncateSeconds().add(-std::chrono::hours(1));
         // IssuedAt is moved back as well, to 168 hours before the end, so the validity period
         // still runs forward and has simply ended an hour ago.
         ks.IssuedAt = ks.ValidUntil.add(-std::chrono::hours(168));
         return outcomeOf(client->PublishKeyset(sign(ks, identity), std::nullopt, std::nullopt));
       },
       400, "keyset: expired at ", true},
      {"keyset for another handle",
       [&] {
         // Alice's token and identity key are both in order; the handle inside the payload is what
         // gets refused, with 403 and not 400.
         return outcomeOf(client->PublishKeyset(sign(makeKeyset("bob", identity, 2, {keyEntry(key1, "k1")}), identity),
                                                std::nullopt, std::nullopt));
       },
       403, "keyset handle \"bob\" does not belong to @alice"},
      {"sequence skipped",
       [&] {
         // Keyset 1 is stored, so the next must be exactly 2; a higher number is refused just like
         // a repeated one.
         return outcomeOf(client->PublishKeyset(
             sign(makeKeyset("alice", identity, 3, {keyEntry(key1, "k1")}), identity), std::nullopt, std::nullopt));
       },
       409, "sequence must be 2 (got 3)"},
      {"sequence replayed",
       [&] {
         return outcomeOf(client->PublishKeyset(
             sign(makeKeyset("alice", identity, 1, {keyEntry(key1, "k1")}), identity), std::nullopt, std::nullopt));
       },
       409, "sequence must be 2 (got 1)"},
      {"new key without a proof",
       [&] { return outcomeOf(client->PublishKeyset(sign(withKey2(), identity), std::nullopt, std::nullopt)); }, 403,
       "missing proof of possession for " + key2.fingerprint},
      {"proof for another key only",
       [&] {
         // The proof itself is good, but key1 did not need one, and it does not stand in for key2.
         return outcomeOf(client->PublishKeyset(sign(withKey2(), identity), Pops{pop(*client, key1)}, std::nullopt));
       },
       403, "missing proof of possession for " + key2.fingerprint},
      {"proof signed by another key",
       [&] {
         // The challenge is issued for key2 and then signed with key1.
         return outcomeOf(
             client->PublishKeyset(sign(withKey2(), identity), Pops{pop(*client, key2, &key1)}, std::nullopt));
       },
       403, "proof of possession for " + key2.fingerprint + " is signed by another key"},
      {"proof in another namespace",
       [&] {
         return outcomeOf(client->PublishKeyset(sign(withKey2(), identity),
                                                Pops{pop(*client, key2, nullptr, "vellum-keyset")}, std::nullopt));
       },
       403, "proof of possession for " + key2.fingerprint + ": sshsig: ", true},
      {"proof over other bytes",
       [&] {
         auto p = pop(*client, key2);
         // The challenge is genuine, but one added newline changes the signed bytes.
         p.Signature = *sshsig::Sign(*key2.signer, p.Challenge + "\n", "vellum-pop");
         return outcomeOf(client->PublishKeyset(sign(withKey2(), identity), Pops{p}, std::nullopt));
       },
       403, "proof of possession for " + key2.fingerprint + ": sshsig: signature does not verify"},
      {"challenge never issued",
       [&] {
         // Has the form of a real challenge, a prefix and 43 characters, and is signed by the
         // right key, so what fails is that the service has no record of it.
         apiclient::Pop p{key2.fingerprint, "vellum-pop:v1:" + std::string(43, 'A'), ""};
         p.Signature = *sshsig::Sign(*key2.signer, p.Challenge, "vellum-pop");
         return outcomeOf(client->PublishKeyset(sign(withKey2(), identity), Pops{p}, std::nullopt));
       },
       403, "unknown, used or expired challenge for " + key2.fingerprint},
      {"challenge issued for another key",
       [&] {
         auto p = pop(*client, key1);
         // The challenge was issued for key1. Relabelling it and signing with key2 makes a
         // consistent proof, yet the challenge stays bound to the key it was issued for.
         p.Fingerprint = key2.fingerprint;
         p.Signature = *sshsig::Sign(*key2.signer, p.Challenge, "vellum-pop");
         return outcomeOf(client->PublishKeyset(sign(withKey2(), identity), Pops{p}, std::nullopt));
       },
       403, "unknown, used or expired challenge for " + key2.fingerprint},
      {"challenge issued to another account",
       [&] { return outcomeOf(client->PublishKeyset(sign(withKey2(), identity), Pops{pop(bob, key2)}, std::nullopt)); },
       403, "unknown, used or expired challenge for " + key2.fingerprint},
      {"attestation for a key not in the keyset",
       [&] {
         // key1 needs no new proof here, so the attestation for the absent key2 is what stops the
         // upload.
         return outcomeOf(
             client->PublishKeyset(sign(makeKeyset("alice", identity, 2, {keyEntry(key1, "k1")}), identity),
                                   std::nullopt, std::vector<apiclient::Attestation>{{key2.fingerprint, "QQ==", ""}}));
       },
       400, "attestation for a key that is not in the keyset: " + key2.fingerprint},
      {"no token",
       [&] {
         return outcomeOf(
             apiclient::New(server->url(), "")
                 .PublishKeyset(sign(makeKeyset("alice", identity, 2), identity), std::nullopt, std::nullopt));
       },
       401, "missing or invalid token"},
      {"body not JSON", [&] { return outcomeOf(server->post("/v1/keysets", "{\"payload_b64\":", token)); }, 400,
       "request body is not JSON: ", true},
      {"body not an object", [&] { return outcomeOf(server->post("/v1/keysets", "[]", token)); }, 400,
       "request body must be a JSON object"},
      {"payload not base64",
       [&] { return outcomeOf(server->post("/v1/keysets", rawPublishBody("%%%", "s", "null"), token)); }, 400,
       "payload_b64: ", true},
      {"signature missing", [&] { return outcomeOf(server->post("/v1/keysets", R"({"payload_b64":"QQ=="})", token)); },
       400, "signature is required"},
      {"pops of the wrong type",
       [&] { return outcomeOf(server->post("/v1/keysets", rawPublishBody("QQ==", "s", "{}"), token)); }, 400,
       "pops must be a list or null"},
      {"pop without a signature",
       [&] {
         // The error names the list index, so a client that sends several proofs can tell which
         // one is incomplete.
         return outcomeOf(server->post("/v1/keysets",
                                       rawPublishBody("QQ==", "s", R"([{"fingerprint":"f","challenge":"c"}])"), token));
       },
       400, "pops[0]: signature is required"},
  };

  // Taken after the setup, bob's token included. Several attempts fetch challenges and the state
  // must still compare equal, so issuing a challenge may not show up in state().
  const std::string stateBefore = state();
  const std::string logBefore = logOf("alice");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = c.attempt();
    EXPECT_EQ(got.status, c.status);
    if (c.prefixOnly) {
      // rfind with position 0 can match only at the start, so the result is 0 for a matching
      // prefix and npos otherwise.
      EXPECT_EQ(got.message.rfind(c.message, 0), 0u) << got.message;
    } else {
      EXPECT_EQ(got.message, c.message);
    }
    EXPECT_EQ(logOf("alice"), logBefore);
    EXPECT_EQ(state(), stateBefore);
  }

  // A refused upload spends no challenge, and the real thing still goes through.
  auto p = pop(*client, key2);
  auto ok = client->PublishKeyset(sign(withKey2(), identity), Pops{p}, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().text();
  // Sequence 2 and log entry 1 are still free: the refused attempts used up neither number.
  EXPECT_EQ(ok->Sequence, 2u);
  EXPECT_EQ(ok->LogSeq, 1u);
}

TEST_F(ServiceTest, ChallengesAreSingleUse) {
  using Pops = std::vector<apiclient::Pop>;
  // Kept for the whole test, so that the identical proof can be sent a second time after it has
  // been accepted once.
  const auto p = pop(*client, key1);
  auto r = client->PublishKeyset(sign(makeKeyset("alice", identity, 1, {keyEntry(key1, "k1")}), identity), Pops{p},
                                 std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  // Drop the key, then add it back with the proof that was already used.
  r = client->PublishKeyset(sign(makeKeyset("alice", identity, 2), identity), std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  const std::string logBefore = logOf("alice");
  // Sent twice below, first with the spent proof and then with a fresh one, so the proof is the
  // one thing that differs. A key counts as new again once the previous keyset has dropped it.
  const auto readd = sign(makeKeyset("alice", identity, 3, {keyEntry(key1, "k1")}), identity);
  auto again = client->PublishKeyset(readd, Pops{p}, std::nullopt);
  ASSERT_FALSE(again);
  // The full error text wraps the service's message in "server: " and the HTTP status.
  EXPECT_EQ(again.error().text(), "server: unknown, used or expired challenge for " + key1.fingerprint + " (HTTP 403)");
  EXPECT_EQ(logOf("alice"), logBefore);
  // One proof may not serve two uploads in one request either.
  auto both = makeKeyset("alice", identity, 3, {keyEntry(key1, "k1"), keyEntry(key2, "k2")});
  auto p1 = pop(*client, key1);
  // The second proof repeats key1's challenge and signature under key2's fingerprint. It is wrong
  // in both respects, so the test fixes the status and not the message.
  auto twice = client->PublishKeyset(sign(both, identity), Pops{p1, {key2.fingerprint, p1.Challenge, p1.Signature}},
                                     std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_EQ(apiclient::errorsAs(twice.error())->Status, 403);
  // A fresh challenge works.
  auto fresh = client->PublishKeyset(readd, Pops{pop(*client, key1)}, std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error().text();
}

// Two accounts publish at the same time into one shared log while readers poll it. The chain must
// come out as if the uploads had arrived one by one.
TEST_F(ServiceTest, ConcurrentUploadsKeepOneChain) {
  auto bob = apiclient::New(server->url(), server->tokenFor("bob"));
  const SshKey bobIdentity = makeKey(keys, "bob-identity");
  ASSERT_TRUE(bob.RegisterIdentityKey(bobIdentity.line, ""));
  constexpr int kRounds = 8;
  std::atomic<bool> done{false};
  // Counted in the threads and checked at the end by the main thread, because a fatal assertion
  // inside a thread would leave just that lambda.
  std::atomic<int> failures{0};
  // One thread per handle sends its sequences in order. A refusal carries over: if 3 were refused,
  // 4 to 8 would be out of order too, giving 6 failures.
  const auto publisher = [&](apiclient::Client& c, const std::string& handle, const SshKey& id) {
    for (int seq = 1; seq <= kRounds; ++seq) {
      auto r = c.PublishKeyset(sign(makeKeyset(handle, id, seq), id), std::nullopt, std::nullopt);
      if (!r) ++failures;
    }
  };
  // Supplies read traffic and ignores the results, since an early read may well find no checkpoint
  // yet. Each reader thread has its own client.
  const auto reader = [&] {
    auto c = apiclient::New(server->url(), "");
    while (!done) {
      (void)c.GetUserLog("alice");
      (void)c.GetCheckpoint();
      (void)c.GetProfile("bob");
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  std::thread a([&] { publisher(*client, "alice", identity); });
  std::thread b([&] { publisher(bob, "bob", bobIdentity); });
  a.join();
  b.join();
  // Set after both publishers have finished, so reads go on through all the uploads. The readers
  // must be joined before their thread objects are destroyed.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);

  std::vector<translog::Entry> all;
  for (const char* h : {"alice", "bob"}) {
    auto log = client->GetUserLog(h);
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_EQ(log->size(), static_cast<std::size_t>(kRounds));
    // Neither user's log is gapless alone; together they must hold the 16 entries numbered 0 to
    // 15.
    all.insert(all.end(), log->begin(), log->end());
  }
  expectChained(all);
}

}  // namespace
}  // namespace devserver_test
