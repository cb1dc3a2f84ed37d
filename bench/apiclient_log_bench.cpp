// Decoding a log answer of about 4 MiB, the most the client reads of any
// answer: into entry records, flat where it lies (the service's layout),
// flat through the parser (one escape sends it there), and flat with every
// entry's hash checked, as verify reads it; and a large profile.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "apiclient/decode.h"
#include "translog/translog.h"
#include "util/json_writer.h"

namespace {

std::string entryText(std::uint64_t seq, const char* handle = "alice") {
  const std::string hash(64, 'a');
  return "{\"seq\":" + std::to_string(seq) + ",\"handle\":\"" + handle + "\",\"keyset_hash\":\"" + hash +
         "\",\"prev_hash\":\"" + hash + "\",\"time\":\"2025-01-31T09:30:00Z\",\"entry_hash\":\"" + hash + "\"}";
}

// `escaped`: the first entry's handle is written with an escape.
std::string largeLog(bool escaped = false) {
  std::string out = "[";
  for (std::uint64_t seq = 0;; ++seq) {
    std::string e = entryText(seq, escaped && seq == 0 ? "\\u0061lice" : "alice");
    if (out.size() + e.size() + 2 > (4u << 20)) break;
    if (seq > 0) out += ',';
    out += e;
  }
  return out + "]";
}

void BM_DecodeLog(benchmark::State& state) {
  const std::string body = largeLog();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto log = apiclient::detail::decodeLog(body);
    if (!log) state.SkipWithError(log.error().text().c_str());
    entries = log->size();
    benchmark::DoNotOptimize(log);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_DecodeLog)->Unit(benchmark::kMillisecond);

// The answer as the client holds it: shared, with the parser's spare room.
std::shared_ptr<const std::string> held(const std::string& text) {
  auto body = std::make_shared<std::string>();
  body->reserve(text.size() + apiclient::detail::kAnswerPadding);
  body->assign(text);
  return body;
}

void decodeFlat(benchmark::State& state, bool escaped, bool hashes) {
  const auto body = held(largeLog(escaped));
  std::size_t entries = 0;
  for (auto _ : state) {
    auto log = apiclient::detail::decodeLogFlat(body);
    if (!log) state.SkipWithError(log.error().text().c_str());
    if (hashes && translog::FirstFailingHash(*log) != 0) state.SkipWithError("the first hash should fail");
    entries = log->size();
    benchmark::DoNotOptimize(log);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body->size()));
  state.counters["entries"] = static_cast<double>(entries);
}
void BM_DecodeLogFlat(benchmark::State& state) { decodeFlat(state, false, false); }
void BM_DecodeLogFlatThroughParser(benchmark::State& state) { decodeFlat(state, true, false); }
void BM_DecodeLogFlatAndHashes(benchmark::State& state) { decodeFlat(state, false, true); }
BENCHMARK(BM_DecodeLogFlat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLogFlatThroughParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLogFlatAndHashes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeProfile(benchmark::State& state) {
  std::string body = "{\"handle\":\"alice\",\"display_name\":\"Alice\",\"identities\":[";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) body += ',';
    // These times carry a fraction and an offset, unlike the log's plain UTC ones, so the decoder
    // meets the longer form.
    body += "{\"provider\":\"github\",\"ref\":" + util::jsonString("user" + std::to_string(i)) +
            ",\"last_checked_at\":\"2025-01-31T09:30:00.5+01:00\"}";
  }
  body += "],\"domains\":[],\"possession_verified\":true,\"hardware_attested\":false,\"pgp_keys\":null}";
  for (auto _ : state) {
    auto p = apiclient::detail::decodeProfile(body);
    if (!p) state.SkipWithError(p.error().text().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeProfile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
