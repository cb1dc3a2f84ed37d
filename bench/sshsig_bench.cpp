// Signing and checking SSHSIG signatures of a keyset-sized message (4 MiB, the
// service's answer limit) and of a short challenge, per key type. The keys are
// made by ssh-keygen in a temporary directory when the benchmark starts.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "sshsig/sshsig.h"

namespace {

// Generates one key per type with ssh-keygen, loads them as signers and times signing, verifying
// and decoding the armor with them. The benchmarks share one lazily made set of keys and one cache
// of messages, looked up before the timed loop, so key generation and message filling stay out of
// the figures. The names in the signers map are those the registrations at the end pass in; an
// unknown name makes at() throw.
struct Keys {
  std::string dir;
  std::map<std::string, std::unique_ptr<sshkey::Signer>> signers;

  Keys() {
    std::string tmpl = "/tmp/vellum-sshsig-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so the template must be a writable
    // string.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    for (auto [name, type, bits] : {std::tuple{"ed25519", "ed25519", "0"}, std::tuple{"ecdsa256", "ecdsa", "256"},
                                    std::tuple{"ecdsa521", "ecdsa", "521"}, std::tuple{"rsa3072", "rsa", "3072"}}) {
      const std::string path = dir + "/" + name;
      platform::ProcessSpec child;
      child.program = "ssh-keygen";
      // The empty -N gives an unencrypted key, which can be parsed without a passphrase.
      child.args = {"-q", "-t", type, "-N", "", "-f", path};
      // The "0" of ed25519 means that no size is passed, as that type has just one.
      if (std::string(bits) != "0") child.args.insert(child.args.end(), {"-b", bits});
      child.input = platform::ProcessSpec::Input::null;
      if (!platform::runProcess(child)) std::abort();
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      auto signer = sshkey::parsePrivateKey(text.str());
      if (!signer) std::abort();
      signers[name] = std::move(*signer);
    }
  }
  ~Keys() { std::filesystem::remove_all(dir); }
};

// The keys are made on the first call and live until normal exit, when the destructor removes
// their directory.
Keys& keys() {
  static Keys k;
  return k;
}

// Returning a reference is sound because std::map does not move its elements when another size is
// added.
const std::string& message(std::size_t size) {
  static std::map<std::size_t, std::string> cache;
  auto& m = cache[size];
  if (m.size() != size) m.assign(size, 'k');
  return m;
}

void BM_Sign(benchmark::State& state, const char* key) {
  auto& signer = *keys().signers.at(key);
  const std::string& msg = message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto sig = sshsig::Sign(signer, msg, "vellum-keyset");
    if (!sig) state.SkipWithError(sig.error().text().c_str());
    benchmark::DoNotOptimize(sig);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Verify(benchmark::State& state, const char* key) {
  auto& signer = *keys().signers.at(key);
  const std::string& msg = message(static_cast<std::size_t>(state.range(0)));
  // Signed once outside the loop, so the loop times verification alone.
  const std::string armored = *sshsig::Sign(signer, msg, "vellum-keyset");
  for (auto _ : state) {
    auto pub = sshsig::Verify(armored, msg, "vellum-keyset");
    if (!pub) state.SkipWithError(pub.error().text().c_str());
    benchmark::DoNotOptimize(pub);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Dearmor(benchmark::State& state) {
  const std::string armored = sshsig::armor(std::string(static_cast<std::size_t>(state.range(0)), 'b'));
  for (auto _ : state) {
    auto blob = sshsig::dearmor(armored);
    benchmark::DoNotOptimize(blob);
  }
  // Throughput counts the armored text that is read, which is longer than the blob it decodes to.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(armored.size()));
}

constexpr std::int64_t kChallenge = 64;
constexpr std::int64_t kKeyset = 4 << 20;

}  // namespace

BENCHMARK_CAPTURE(BM_Sign, ed25519, "ed25519")->Arg(kChallenge)->Arg(kKeyset);
BENCHMARK_CAPTURE(BM_Sign, ecdsa256, "ecdsa256")->Arg(kChallenge);
BENCHMARK_CAPTURE(BM_Sign, ecdsa521, "ecdsa521")->Arg(kChallenge);
BENCHMARK_CAPTURE(BM_Sign, rsa3072, "rsa3072")->Arg(kChallenge);
BENCHMARK_CAPTURE(BM_Verify, ed25519, "ed25519")->Arg(kChallenge)->Arg(kKeyset);
BENCHMARK_CAPTURE(BM_Verify, ecdsa256, "ecdsa256")->Arg(kChallenge);
BENCHMARK_CAPTURE(BM_Verify, ecdsa521, "ecdsa521")->Arg(kChallenge);
BENCHMARK_CAPTURE(BM_Verify, rsa3072, "rsa3072")->Arg(kChallenge)->Arg(kKeyset);
BENCHMARK(BM_Dearmor)->Arg(1 << 10)->Arg(1 << 20);

BENCHMARK_MAIN();
