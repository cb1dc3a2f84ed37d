#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one
# for SECONDS (default 30) over a copy of its seed corpus in fuzz/corpus/, so
# the committed corpus does not grow. Targets run side by side, as many at a
# time as there are cores and memory for. Fails when any target reports a
# crash, a leak, a timeout, running out of memory or a sanitizer finding; the
# input that caused it is kept in build-fuzz/findings/<target>/.
#
#   scripts/fuzz.sh [SECONDS]      e.g. scripts/fuzz.sh 600 for a longer run by hand
#   FUZZ_TARGETS="util_time_fuzz translog_checkpoint_fuzz" scripts/fuzz.sh 60
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-30}"
case "$seconds" in '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2 && exit 2 ;; esac
build="$root/build-fuzz"
# One input taking longer than this is a finding (a hang, or a cost the
# parser should have refused).
unit_timeout=10

bash scripts/setup.sh
# A build directory configured for another checkout cannot be reused.
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S . -B "$build" -G Ninja -DVELLUM_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$build" --target vellum_fuzz

targets=()
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

# Each run takes one core and at most 2 GiB (libFuzzer's -rss_limit_mb), most
# far less: one run per core, and per GiB of available memory.
cores="$(nproc 2>/dev/null || echo 4)"
mem_gib="$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo 2>/dev/null || echo 4)"
jobs="$cores"
[ "$mem_gib" -lt "$jobs" ] && jobs="$mem_gib"
[ "${#targets[@]}" -lt "$jobs" ] && jobs="${#targets[@]}"
[ "$jobs" -lt 1 ] && jobs=1

tmp="$(mktemp -d "${TMPDIR:-/tmp}/vellum-fuzz-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

# pgpkey silences RNP's diagnostics on standard error, which would swallow a
# sanitizer report raised inside RNP: reports go to files instead.
run_one() {
  local t="$1" dir="$tmp/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [ -d "fuzz/corpus/$t" ]; then cp -R "fuzz/corpus/$t/." "$dir/corpus/"; fi
  local status=0
  ASAN_OPTIONS="log_path=$dir/sanitizer:detect_leaks=1" UBSAN_OPTIONS="log_path=$dir/sanitizer:print_stacktrace=1" \
    timeout --kill-after=30 $((seconds * 2 + 300)) \
    "$build/fuzz/$t" -max_total_time="$seconds" -timeout="$unit_timeout" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}

running=0
for t in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/$t" ]; then
    echo "fuzz: no target $t in $build/fuzz" >&2
    exit 2
  fi
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-28s %12s %7s %7s  %s\n' target executions cov ft result
for t in "${targets[@]}"; do
  dir="$tmp/$t"
  status="$(cat "$dir/status" 2>/dev/null || echo 1)"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)"
  # The last status line: "#N DONE cov: C ft: F ..." after a full run.
  line="$(grep -E '^#[0-9]+.*cov: [0-9]+ ft: [0-9]+' "$dir/log" | tail -n 1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")"
  result=ok
  if [ "$status" != 0 ] || compgen -G "$dir/sanitizer*" >/dev/null || compgen -G "$dir/artifacts/*" >/dev/null; then
    result="FAILED (exit status $status)"
    failed=1
  fi
  printf '%-28s %12s %7s %7s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done

if [ "$failed" != 0 ]; then
  for t in "${targets[@]}"; do
    dir="$tmp/$t"
    status="$(cat "$dir/status" 2>/dev/null || echo 1)"
    if [ "$status" = 0 ] && ! compgen -G "$dir/sanitizer*" >/dev/null && ! compgen -G "$dir/artifacts/*" >/dev/null; then
      continue
    fi
    echo
    echo "=== $t"
    tail -n 60 "$dir/log"
    for report in "$dir"/sanitizer*; do
      [ -f "$report" ] && cat "$report"
    done
    if compgen -G "$dir/artifacts/*" >/dev/null; then
      mkdir -p "$build/findings/$t"
      cp "$dir"/artifacts/* "$build/findings/$t/"
      echo "fuzz: the input is kept in $build/findings/$t/ (reproduce: $build/fuzz/$t FILE)"
    fi
  done
  exit 1
fi
