// Reading and writing a keyset of about 4 MiB, the size limit of a service
// answer: 20 OpenPGP keys of 60 KiB and 20,000 revocations.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "keyset/keyset.h"

namespace {

// Builds one large keyset in memory and times both directions on it: parsing its marshalled
// payload and marshalling it again. Each benchmark makes its input before the timed loop, so
// neither the building nor, for parsing, the first marshalling is in the measured time.
keyset::Keyset largeKeyset() {
  keyset::Keyset ks;
  ks.Format = std::string(keyset::kFormat);
  ks.Handle = "alice";
  ks.Sequence = 1;
  ks.IssuedAt = util::parseRFC3339("2025-01-31T09:30:00Z").value();
  ks.ValidUntil = util::parseRFC3339("2025-02-07T09:30:00Z").value();
  ks.IdentityKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEnBNmgJgAZfP6Bg9LG+O0Tp8uMjGSyRg/4wPtnS5aU6 alice";
  std::string body;
  // Each line is 64 characters and a newline, so the body is 960 * 65 = 62,400 bytes, shared by
  // all 20 keys.
  for (int line = 0; line < 960; ++line) body += std::string(64, 'Q') + "\n";
  for (int i = 0; i < 20; ++i) {
    keyset::PGPKey p;
    p.PublicKey = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n" + body + "=Ab12\n-----END PGP PUBLIC KEY BLOCK-----\n";
    // Forty hex digits and the terminating zero; i + 1 makes each fingerprint different.
    char fp[41];
    std::snprintf(fp, sizeof fp, "%040X", i + 1);
    p.Fingerprint = fp;
    p.Label = "key " + std::to_string(i);
    p.AddedAt = ks.IssuedAt;
    ks.PGPKeys.push_back(std::move(p));
  }
  for (int i = 0; i < 20000; ++i) {
    keyset::Revocation r;
    // The number in front keeps the 20,000 fingerprints distinct.
    r.Fingerprint = "SHA256:" + std::to_string(i) + std::string(36, 'x');
    r.Label = "old laptop " + std::to_string(i);
    r.RevokedAt = util::parseRFC3339("2025-01-20T08:00:00.123456789+01:00").value();
    r.Reason = "rotated <&>";
    ks.Revoked.push_back(std::move(r));
  }
  return ks;
}

void BM_KeysetParse(benchmark::State& state) {
  const std::string payload = keyset::Marshal(largeKeyset()).value();
  for (auto _ : state) {
    auto ks = keyset::Parse(payload);
    if (!ks) state.SkipWithError(ks.error().text().c_str());
    benchmark::DoNotOptimize(ks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_KeysetParse)->Unit(benchmark::kMillisecond);

void BM_KeysetMarshal(benchmark::State& state) {
  const keyset::Keyset ks = largeKeyset();
  std::size_t size = 0;
  for (auto _ : state) {
    auto payload = keyset::Marshal(ks);
    // The payload's length is known only once it is marshalled, so it is taken from the last
    // result and used for the throughput below.
    size = payload->size();
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_KeysetMarshal)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
