#!/usr/bin/env bash
# The whole program against a local directory service: installs what is
# missing, builds into build/, starts vellum-devserver on a free port of
# 127.0.0.1 in a temporary directory, and runs the client with a temporary
# HOME, configuration directory and GnuPG home. Nothing outside the temporary
# directory is touched, and it is removed at the end.
#
# To add a step, append it to the "Steps" section: `run vellum ARGS...` shows
# the command and runs it (the script stops when it fails); `run_may_fail`
# shows the exit status instead of stopping.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# VELLUM_BUILD_DIR picks another build directory (default: build/).
build="${VELLUM_BUILD_DIR:-$root/build}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac

# Only what the demo needs: no test libraries, sanitizers or linters.
"$root/scripts/setup.sh" --demo

if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" >/dev/null
else
  # The tests are built by scripts/test.sh, which turns them on again.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUM_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target vellum vellum-devserver

tmp="$(mktemp -d "${TMPDIR:-/tmp}/vellum-demo-XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  for home in "$tmp/home/.gnupg" "$tmp/friend-gnupg"; do
    [ -d "$home" ] && gpgconf --homedir "$home" --kill all 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A private world for the client.
export HOME="$tmp/home"
export XDG_CONFIG_HOME="$tmp/config"
export GNUPGHOME="$HOME/.gnupg"
mkdir -p "$HOME/.ssh" "$XDG_CONFIG_HOME" "$tmp/friend-gnupg"
mkdir -m 0700 -p "$GNUPGHOME"
chmod 0700 "$HOME/.ssh" "$tmp/friend-gnupg"
unset SSH_AUTH_SOCK VELLUM_GPG http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
cd "$HOME"

# The service prints its URL once it accepts connections.
"$build/vellum-devserver" --auto-approve --handle alice --data "$tmp/data" \
  >"$tmp/devserver.url" 2>"$tmp/devserver.log" &
server_pid=$!
url=""
for _ in $(seq 300); do
  IFS= read -r url <"$tmp/devserver.url" || true
  [ -n "$url" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    cat "$tmp/devserver.log" >&2
    echo "demo: vellum-devserver did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "demo: vellum-devserver printed no URL" >&2
  exit 1
fi

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold="" plain=""; fi
say() { printf '\n%s$ %s%s\n' "$bold" "$*" "$plain"; }
# The command as one would type it.
say_cmd() {
  local line="" arg
  for arg in "$@"; do
    if [[ "$arg" =~ ^[A-Za-z0-9_./:@=+-]+$ ]]; then line+=" $arg"; else line+=" '${arg//\'/\'\\\'\'}'"; fi
  done
  say "${line# }"
}
run() {
  say_cmd "$@"
  "$@"
}
run_may_fail() {
  say_cmd "$@"
  local status=0
  "$@" || status=$?
  echo "(exit status $status)"
}
vellum() { "$build/vellum" "$@"; }

echo "local directory service at $url (state in $tmp/data)"

# --- Steps ---

run vellum help
run vellum version

# Sign in (the service approves the device code at once for @alice).
run vellum login --server "$url"

# An identity key, registered, and the first keyset.
run vellum init

# An SSH key of our own, published with a proof of possession.
ssh-keygen -q -t ed25519 -N "" -C "alice@laptop" -f "$HOME/.ssh/id_ed25519"
run vellum publish .ssh/id_ed25519.pub --label work-laptop
run vellum ls

# What anyone can check about @alice.
run vellum verify alice
run vellum sync alice deploy@server.example --dry-run
run vellum watch alice --once

# An OpenPGP key from gpg, published and exported again.
gpg --batch --quiet --pinentry-mode loopback --passphrase "" \
  --quick-gen-key "Alice Example <alice@example.org>" ed25519 sign never 2>/dev/null
run vellum publish-gpg alice@example.org
say "vellum gpg alice | gpg --import"
vellum gpg alice | GNUPGHOME="$tmp/friend-gnupg" gpg --batch --import

# Keeping the keyset fresh, and withdrawing a key.
run vellum refresh
# Exit status 3: the watcher saw the keyset change since its last look.
run_may_fail vellum watch alice --once
run vellum revoke work-laptop --reason "laptop retired"
run vellum ls alice

# Real trust: pin @alice's identity key instead of trusting it on first use.
echo "alice $(cat "$HOME/.ssh/vellum_identity.pub")" >"$tmp/pinned_keys"
run vellum verify alice --pinned "$tmp/pinned_keys"
# With no SSH key left, sync refuses to install an empty block.
run_may_fail vellum sync alice deploy@server.example --pinned "$tmp/pinned_keys" --dry-run
ssh-keygen -q -t ed25519 -N "" -C "alice@desk" -f "$HOME/.ssh/id_desk"
run vellum publish .ssh/id_desk.pub --label desk
run vellum sync alice deploy@server.example --pinned "$tmp/pinned_keys" --dry-run
# The keyset changed again since the watcher's last look: exit status 3 once, then 0.
run_may_fail vellum watch alice --once
run vellum watch alice --once

# Re-signing only when it is needed: with a week of validity left there is
# nothing to do; with a larger minimum it re-signs.
run vellum refresh --if-needed
run vellum refresh --if-needed --min-remaining 200h
# A revoked key stays revoked: publishing it again is refused.
run_may_fail vellum publish .ssh/id_ed25519.pub --label work-laptop
# init again registers the same identity key and leaves the keyset alone.
run vellum init

echo
echo "demo: done"
