#!/usr/bin/env bash
# Builds the Debian package from the build directory (build/, or
# VELLUM_BUILD_DIR), installs it into this machine with apt-get, runs the
# installed program and finds its man page and completion, then purges it,
# along with any package its installation pulled in: the machine's package
# set is left as it was. Needs root (or sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${VELLUM_BUILD_DIR:-build}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
say() { echo "package-test: $*" >&2; }

if dpkg-query -W -f='${Status}' vellum 2>/dev/null | grep -q "install ok installed"; then
  say "a vellum package is installed on this machine already; leaving it alone"
  exit 1
fi

rm -f "$build"/vellum_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls "$build"/vellum_*.deb)"
say "built $deb"
# What Debian's own checker reports at error and warning level fails the test.
lintian --fail-on error,warning "$deb" || { say "lintian found problems in $deb"; exit 1; }

installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }
before="$(installed)"

cleanup() {
  local added
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q vellum >/dev/null 2>&1 || true
  added="$(comm -13 <(echo "$before") <(installed))"
  if [ -n "$added" ]; then
    # shellcheck disable=SC2086
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $added >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >/dev/null

fail() { say "FAILED: $*"; exit 1; }
[ -x /usr/bin/vellum ] || fail "/usr/bin/vellum is not installed"
version="$(/usr/bin/vellum version)"
case "$version" in "vellum "*" (linux/amd64, "*) ;; *) fail "unexpected version line: $version" ;; esac
status=0
usage="$(/usr/bin/vellum 2>&1)" || status=$?
[ "$status" -eq 2 ] || fail "vellum without a command exited $status, not 2"
case "$usage" in *"usage: vellum <command> [flags] [args]"*) ;; *) fail "no usage text: $usage" ;; esac
page="$(man -w vellum)" || fail "man -w vellum finds no page"
case "$page" in /usr/share/man/man1/vellum.1*) ;; *) fail "man page at $page" ;; esac
[ -f /usr/share/bash-completion/completions/vellum ] || fail "no bash completion installed"
[ -f /usr/share/doc/vellum/pinned ] || fail "no example pinned keys file"
grep -qx "License: Apache-2.0" /usr/share/doc/vellum/copyright || fail "no machine-readable copyright naming the licence"
cmp -s /usr/share/doc/vellum/LICENSE /usr/share/common-licenses/Apache-2.0 || fail "LICENSE is not the Apache License 2.0"
[ -x /usr/bin/vellum-authorized-keys ] || fail "/usr/bin/vellum-authorized-keys is not installed"
akc_page="$(man -w 8 vellum-authorized-keys)" || fail "man -w 8 vellum-authorized-keys finds no page"
case "$akc_page" in /usr/share/man/man8/vellum-authorized-keys.8*) ;; *) fail "man page at $akc_page" ;; esac
status=0
/usr/bin/vellum-authorized-keys >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "vellum-authorized-keys without a user exited $status, not 1"
say "installed: $version; man page $page"
# Every file the package put down, to check that purging takes them all.
files="$(dpkg -L vellum)"

trap - EXIT
cleanup
if dpkg-query -W -f='${Status}' vellum 2>/dev/null | grep -q "install ok installed"; then fail "vellum is still installed"; fi
[ ! -e /usr/bin/vellum ] || fail "/usr/bin/vellum is still there"
[ ! -e /usr/bin/vellum-authorized-keys ] || fail "/usr/bin/vellum-authorized-keys is still there"
while IFS= read -r f; do
  # Directories other packages share (/usr/bin, /usr/share/man/man1, …) stay.
  if [ -n "$f" ] && [ ! -d "$f" ] && [ -e "$f" ]; then fail "purge left $f behind"; fi
done <<<"$files"
[ ! -e /usr/share/doc/vellum ] || fail "purge left /usr/share/doc/vellum behind"
[ "$(installed)" = "$before" ] || fail "the package set differs from before: $(diff <(echo "$before") <(installed) || true)"
say "purged; the package set is as before"
