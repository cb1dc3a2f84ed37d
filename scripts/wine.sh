#!/usr/bin/env bash
# Runs a Windows program under Wine. The Windows cross build names this script
# as CMAKE_CROSSCOMPILING_EMULATOR, so ctest runs the test binaries through
# it, many at once.
#   scripts/wine.sh PROGRAM.exe [ARGS...]
#   scripts/wine.sh --init         only make sure the default Wine prefix exists
#   scripts/wine.sh --prepare      that, and a wineserver up for the next two
#                                  minutes, so that the programs run next
#                                  (ctest's) start at once
#   scripts/wine.sh --stop         stops the wineserver of the prefix and TMPDIR
#                                  the others use, and every Wine program
#                                  running under it
# WINEPREFIX, TMPDIR and WINEDEBUG are left alone when already set.
set -euo pipefail

# Wine turns Windows file names into Unix ones in the locale's character set:
# without a UTF-8 locale (a clean environment has none) a name outside ASCII
# cannot be made at all. One fixed locale also keeps what Wine says the same
# on every machine. Debian always has C.UTF-8.
export LC_ALL=C.UTF-8 LANG=C.UTF-8
unset LANGUAGE

cache="${VELLUM_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vellum-windows}"
# Debian keeps the 64-bit loader here; /usr/bin/wine is a wrapper that wants
# the 32-bit Wine as well and says so on every run.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

if [ ! -x "$wine" ]; then
  echo "wine.sh: $wine is missing: install wine64 (scripts/windows-deps.sh does)" >&2
  exit 127
fi

export WINEDEBUG="${WINEDEBUG:--all}"
# Wine keeps its server socket under $TMPDIR: every Wine process of one run
# must see the same TMPDIR and WINEPREFIX, or each gets a wineserver of its
# own and they cannot see each other's named pipes.
export TMPDIR="${TMPDIR:-$cache/wine/tmp}"

# Stopping makes nothing: without a prefix no server can be running.
if [ "${1:-}" = "--stop" ]; then
  prefix="${WINEPREFIX:-$cache/wine/prefix}"
  [ -d "$prefix" ] || exit 0
  # -k fails when no server is running, which is what was asked for; -w waits
  # until the server has written the prefix's registry and gone.
  WINEPREFIX="$prefix" "$wineserver" -k </dev/null >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" "$wineserver" -w </dev/null >/dev/null 2>&1 || true
  exit 0
fi

mkdir -p "$TMPDIR"

# Initialises the default prefix once. Tests start many Wine processes at the
# same time, so one of them does it under a lock while the others wait; the
# prefix is made under another name and renamed when whole, so a run that is
# interrupted half way leaves nothing that looks ready.
prepare_default_prefix() {
  local prefix="$cache/wine/prefix"
  [ -f "$prefix/.vellum-ready" ] && return 0
  mkdir -p "$cache/wine"
  exec 9>"$cache/wine/prefix.lock"
  flock 9
  if [ ! -f "$prefix/.vellum-ready" ]; then
    local fresh="$prefix.new"
    rm -rf "$fresh" "$prefix"
    # No Mono or Gecko: nothing run here needs .NET or a browser engine, and
    # their installers would only ask for a display.
    WINEPREFIX="$fresh" WINEDLLOVERRIDES="mscoree,mshtml=" \
      "$wine" wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
    # wineboot returns before the registry is written out.
    WINEPREFIX="$fresh" "$wineserver" -w 9>&-
    if [ ! -f "$fresh/system.reg" ]; then
      echo "wine.sh: could not initialise a Wine prefix in $fresh" >&2
      exit 1
    fi
    touch "$fresh/.vellum-ready"
    mv -T "$fresh" "$prefix"
  fi
  exec 9>&-
}

if [ -z "${WINEPREFIX:-}" ]; then
  prepare_default_prefix
  export WINEPREFIX="$cache/wine/prefix"
fi
if [ "${1:-}" = "--init" ]; then
  exit 0
fi

# The first Wine program of a session starts Wine's own services, which
# inherit its stdout and stderr and live as long as the wineserver: ctest
# would wait for them to close the program's output. So whoever finds no
# server starts one, and the services, detached, before any program runs;
# the others wait for that under the lock. The server outlives its last
# client by two minutes, so the next program starts in a fraction of a
# second rather than in two or more (enough to trip gtest's discovery
# timeout). When a server is already up, "wineserver -p" exits at once.
exec 9>"$TMPDIR/vellum-wine-start.lock"
flock 9
if "$wineserver" -p120 </dev/null >/dev/null 2>&1 9>&-; then
  "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&- || true
fi
exec 9>&-
if [ "${1:-}" = "--prepare" ]; then
  exit 0
fi
exec "$wine" "$@"
