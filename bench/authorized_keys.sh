#!/usr/bin/env bash
# vellum-authorized-keys against `vellum version` and `vellum verify`: sshd
# runs it at every login, so a cache hit should cost about what starting
# vellum costs, and a refresh no more than a verify. The two programs of each
# pair run alternately, so that a change in the machine's load reaches both;
# prints the median of each and the ratio.
#
#   bench/authorized_keys.sh [BUILD_DIR]      default: build
#
# VELLUM_BENCH_RUNS   runs per program and case (default 41)
#
# Runs as root: the program trusts only a configuration that root alone can
# change. A Release build is configured in BUILD_DIR when it has none.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build}"
runs="${VELLUM_BENCH_RUNS:-41}"

if [ "$(id -u)" -ne 0 ]; then
  echo "bench: run as root (the program refuses a configuration that others can change)" >&2
  exit 1
fi
for tool in ssh-keygen cmake; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target vellum vellum-authorized-keys vellum-devserver >/dev/null
build="$(cd "$build" && pwd)"

# The configuration and the pinned file in a directory that only root can
# change, all the way up (/tmp is writable by everyone); a home for vellum.
etc="$(mktemp -d /run/vellum-bench-akc.XXXXXX)"
work="$(mktemp -d "${TMPDIR:-/tmp}/vellum-bench-akc.XXXXXX")"
chmod 755 "$etc"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$etc" "$work"
}
trap cleanup EXIT

exec 3< <(exec "$build/vellum-devserver" --auto-approve --handle alice --data "$work/data" 2>"$work/devserver.log")
server_pid=$!
read -r url <&3

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
unset SSH_AUTH_SOCK
mkdir -p "$HOME"
vellum() { "$build/vellum" "$@"; }
vellum login --server "$url" >/dev/null 2>&1
ssh-keygen -q -t ed25519 -N "" -C identity -f "$work/id"
vellum init --identity-key "$work/id" >/dev/null
for label in laptop phone desk; do
  ssh-keygen -q -t ed25519 -N "" -C "$label" -f "$work/$label"
  vellum publish "$work/$label.pub" --label "$label" --key-file "$work/$label" >/dev/null
done
# Run as root, the helper makes no cache of its own (sshd's account could not
# write it).
mkdir -m 700 "$etc/cache"
printf 'alice %s\n' "$(cat "$work/id.pub")" >"$etc/pinned"
chmod 644 "$etc/pinned"

config() {
  printf 'server %s\npinned %s\ncache %s\nmax-age %s\nuser deploy alice\n' "$url" "$etc/pinned" "$etc/cache" "$1" \
    >"$etc/authorized-keys.conf"
  chmod 644 "$etc/authorized-keys.conf"
}

# The median, in milliseconds, of the microsecond samples given.
median() {
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {printf "%.2f", v[int((NR + 1) / 2)] / 1000}'
}

# Alternates the two commands, `runs` times each; sets a_ms and b_ms.
compare() {
  local a=() b=() t0 t1 i
  "$@" >/dev/null 2>&1 || true
  for ((i = 0; i < runs; i++)); do
    t0=$EPOCHREALTIME
    "${first[@]}" >/dev/null 2>&1
    t1=$EPOCHREALTIME
    a+=($(((${t1/./} - ${t0/./}))))
    t0=$EPOCHREALTIME
    "${second[@]}" >/dev/null 2>&1
    t1=$EPOCHREALTIME
    b+=($(((${t1/./} - ${t0/./}))))
  done
  a_ms=$(median "${a[@]}")
  b_ms=$(median "${b[@]}")
}

report() {
  printf '%-44s %8s ms\n%-44s %8s ms\n%-44s %8s\n\n' "$1" "$a_ms" "$2" "$b_ms" "ratio (target $3)" \
    "$(awk -v a="$a_ms" -v b="$b_ms" 'BEGIN {printf "%.2f", a / b}')"
}

echo "median of $runs runs each, alternating ($(nproc) CPUs)"
echo

# A cache hit: the keyset was verified less than max-age ago.
config 1h
"$build/vellum-authorized-keys" --config "$etc/authorized-keys.conf" deploy >/dev/null
first=("$build/vellum-authorized-keys" --config "$etc/authorized-keys.conf" deploy)
second=("$build/vellum" version)
compare "${first[@]}"
report "vellum-authorized-keys, cache hit" "vellum version" "<= 1.30"

# A refresh: every run asks the service and verifies the answer.
config 0s
first=("$build/vellum-authorized-keys" --config "$etc/authorized-keys.conf" deploy)
second=("$build/vellum" verify alice --pinned "$etc/pinned")
compare "${first[@]}"
report "vellum-authorized-keys, refresh" "vellum verify --pinned" "<= 1.00"
