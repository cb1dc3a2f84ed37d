#!/usr/bin/env bash
# The whole-process benchmark: the built vellum against the local service,
# filled with a typical and a maximal user, beside the peer pipeline
# (bench/peer.sh). See "Benchmarks" in CONTRIBUTING.md.
#
#   bench/run.sh [BUILD_DIR]          default: build
#
# VELLUM_BENCH_RUNS   runs per case (default 21)
# VELLUM_BENCH_CACHE  where the keys are kept between runs (default
#                     ~/.cache/vellum-bench; made once, about 15 s)
# VELLUM_BENCH_TSV    also write the table to this file, tab-separated
#
# The build directory gets -DVELLUM_BENCH=ON when its helpers are missing;
# only vellum, vellum-devserver and the two helpers are built.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build}"
runs="${VELLUM_BENCH_RUNS:-21}"
cache="${VELLUM_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vellum-bench}"

for tool in curl jq ssh-keygen gpg gpgconf base64 cmake; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUM_BENCH=ON >/dev/null
elif ! grep -qx 'VELLUM_BENCH:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake -S . -B "$build" -DVELLUM_BENCH=ON >/dev/null
fi
cmake --build "$build" --target vellum vellum-devserver vellum-bench-fill vellum-bench-run >/dev/null

bash bench/make-keys.sh "$cache/keys-v1"

work="$(mktemp -d "${TMPDIR:-/tmp}/vellum-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$build/bench/vellum-bench-fill" "$cache/keys-v1" "$work/states"
"$build/bench/vellum-bench-run" --build "$build" --states "$work/states" --work "$work" --peer bench/peer.sh \
  --runs "$runs" ${VELLUM_BENCH_TSV:+--tsv "$VELLUM_BENCH_TSV"}
