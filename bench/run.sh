#!/usr/bin/env bash
# The whole-process benchmark: the built vellum against the local service,
# filled with a typical and a maximal user, beside the peer pipeline
# (bench/peer.sh). See "Benchmarks" in CONTRIBUTING.md.
#
#   bench/run.sh [BUILD_DIR [STATIC_BUILD_DIR]]   default: build build-static
#
# VELLUM_BENCH_RUNS   runs per case (default 21)
# VELLUM_BENCH_CACHE  where the keys are kept between runs (default
#                     ~/.cache/vellum-bench; made once, about 15 s)
# VELLUM_BENCH_TSV    also write the table to this file, tab-separated
# VELLUM_BENCH_BASELINE  another build directory (from the repository's root)
#                     whose vellum runs the log cases too, in the same rounds:
#                     a before and an after side by side, with a log cost each
#
# The build directory gets -DVELLUM_BENCH=ON when its helpers are missing;
# only vellum, vellum-authorized-keys, vellum-devserver and the helpers are
# built. The start-up table sets the same programs of STATIC_BUILD_DIR, a
# -DVELLUM_STATIC=ON build, beside them: configured with this build's build
# type when it has no cache yet (its libraries come from scripts/deps.sh
# linux-static, built when missing: a few minutes), left out when it is
# "none". vellum-authorized-keys runs only as root, which alone may own its
# configuration.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build}"
static="${2:-build-static}"
runs="${VELLUM_BENCH_RUNS:-21}"
cache="${VELLUM_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vellum-bench}"
say() { echo "bench: $*" >&2; }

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
cmake --build "$build" --target vellum vellum-devserver vellum-bench-fill vellum-bench-run vellum-bench-empty >/dev/null

# The helper, where it can run; another tree's change may keep it from
# building, which leaves its rows out rather than the whole run.
helper=()
helper_targets=()
if [ "$(id -u)" -eq 0 ]; then
  helper_targets=(vellum-authorized-keys)
  if ! cmake --build "$build" --target vellum-authorized-keys >/dev/null; then
    say "vellum-authorized-keys does not build in $build: no helper rows"
    helper_targets=()
  fi
fi

static_args=()
if [ "$static" != none ]; then
  if [ ! -f "$static/CMakeCache.txt" ]; then
    prefix="$(bash scripts/deps.sh linux-static | tail -1)"
    type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
    cmake -S . -B "$static" -G Ninja -DCMAKE_BUILD_TYPE="${type:-Release}" -DVELLUM_STATIC=ON \
      -DVELLUM_STATIC_PREFIX="$prefix" >/dev/null
  elif ! grep -qx 'VELLUM_STATIC:BOOL=ON' "$static/CMakeCache.txt"; then
    say "$static is not a -DVELLUM_STATIC=ON build (give another directory, or none)"
    exit 1
  fi
  if [ "${#helper_targets[@]}" -gt 0 ] &&
     ! cmake --build "$static" --target vellum-authorized-keys >/dev/null; then
    say "vellum-authorized-keys does not build in $static: no helper rows"
    helper_targets=()
  fi
  cmake --build "$static" --target vellum >/dev/null
  static_args=(--static "$static")
fi

baseline_args=()
if [ -n "${VELLUM_BENCH_BASELINE:-}" ]; then
  cmake --build "$VELLUM_BENCH_BASELINE" --target vellum >/dev/null
  baseline_args=(--baseline "$VELLUM_BENCH_BASELINE")
fi

bash bench/make-keys.sh "$cache/keys-v1"

work="$(mktemp -d "${TMPDIR:-/tmp}/vellum-bench.XXXXXX")"
etc=""
cleanup() { rm -rf "$work" ${etc:+"$etc"}; }
trap cleanup EXIT
if [ "${#helper_targets[@]}" -gt 0 ]; then
  # The helper trusts only a configuration that root alone can change, all
  # the way up (/tmp is writable by everyone).
  etc="$(mktemp -d /run/vellum-bench.XXXXXX)"
  chmod 755 "$etc"
  helper=(--helper-dir "$etc" --keys "$cache/keys-v1")
fi
"$build/bench/vellum-bench-fill" "$cache/keys-v1" "$work/states"
"$build/bench/vellum-bench-run" --build "$build" --states "$work/states" --work "$work" --peer bench/peer.sh \
  --empty "$build/bench/vellum-bench-empty" --runs "$runs" ${VELLUM_BENCH_TSV:+--tsv "$VELLUM_BENCH_TSV"} \
  "${static_args[@]}" "${baseline_args[@]}" "${helper[@]}"
