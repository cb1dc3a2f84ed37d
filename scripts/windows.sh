#!/usr/bin/env bash
# The Windows x86-64 program, cross-built with MinGW-w64 and tested under Wine.
#   scripts/windows.sh build     build-windows/vellum.exe (and the Windows test binaries)
#   scripts/windows.sh test      build, then the unit tests under Wine and the
#                                end-to-end test of vellum.exe beside the Linux program
#   scripts/windows.sh release   build, then build-windows/vellum-windows-amd64.zip
# The first run builds the third-party libraries from Debian's source packages
# (scripts/deps.sh windows, a few minutes; cached outside the tree, so later
# runs take seconds). Installs the packages it needs (as root or through sudo).
# VELLUM_WINDOWS_BUILD_DIR picks another build directory; VELLUM_VERSION_TEXT,
# when set, is the version vellum.exe reports (a named release's);
# VELLUM_LINUX_BUILD_DIR, the Linux build that "test" drives vellum.exe from
# (default build).
set -euo pipefail
# The Windows tests make files with names outside ASCII under Wine, which
# needs a UTF-8 locale for them (wine.sh sets the same for every program it
# runs); a clean environment has none.
export LC_ALL=C.UTF-8 LANG=C.UTF-8
cd "$(dirname "$0")/.."
root="$PWD"

jobs="$(nproc 2>/dev/null || echo 4)"
build="${VELLUM_WINDOWS_BUILD_DIR:-build-windows}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
linux_build="${VELLUM_LINUX_BUILD_DIR:-build}"

say() { echo "windows: $*" >&2; }

# build_windows [TARGET]: configure, then build TARGET (default: everything).
build_windows() {
  local prefix
  prefix="$(bash scripts/deps.sh windows | tail -1)"
  # A build directory configured for another checkout cannot be reused.
  if [ -f "$build/CMakeCache.txt" ] &&
     ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DVELLUM_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DVELLUM_BUILD_TESTS=ON \
    ${VELLUM_WERROR:+-DVELLUM_WERROR=ON} \
    ${VELLUM_VERSION_TEXT:+"-DVELLUM_VERSION_TEXT=$VELLUM_VERSION_TEXT"} >/dev/null
  cmake --build "$build" -j"$jobs" ${1:+--target "$1"}
  say "built $build/vellum.exe"
}

# Wine now and then fails to start a process on a loaded machine
# (CreateProcessW's "internal error", for a program that starts at once when
# run again): the tests that failed run once more, and fail the run only if
# they fail again. The first failure stays in the output.
ctest_under_wine() {
  ctest "$@" && return 0
  say "running the failed tests once more"
  ctest "$@" --rerun-failed
}

test_windows() {
  build_windows
  # The wineserver the tests start ends with the run, however it ends, and
  # with it any Wine program a failed test left behind: neither outlives CI.
  trap 'bash scripts/wine.sh --stop' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  bash scripts/wine.sh --prepare
  # Unit tests under Wine; those that need a Linux tool (ssh-keygen, gpg,
  # ssh-agent, a terminal) carry the label linux-tools and run on Linux only.
  ctest_under_wine --test-dir "$build" --output-on-failure -j"$jobs" -LE linux-tools
  # vellum.exe beside the Linux program, driven from the Linux side.
  bash scripts/setup.sh
  cmake -S . -B "$linux_build" -G Ninja -DVELLUM_WINDOWS_BUILD="$build" >/dev/null
  cmake --build "$linux_build" -j"$jobs"
  ctest_under_wine --test-dir "$linux_build" --output-on-failure -L wine
}

release_windows() {
  build_windows vellum
  # sshd's AuthorizedKeysCommand ships beside it.
  cmake --build "$build" -j"$jobs" --target vellum-authorized-keys
  local stage="$build/release/vellum-windows-amd64"
  rm -rf "$build/release"
  mkdir -p "$stage"
  cp "$build/vellum.exe" "$build/vellum-authorized-keys.exe" README.md "$stage/"
  [ -f LICENSE ] && cp LICENSE "$stage/"
  # The program links these libraries statically: their notices travel with it.
  local prefix
  prefix="$(bash scripts/deps.sh windows --print-prefix)"
  # Only what vellum.exe contains: the test-only libraries (GoogleTest,
  # cpp-httplib) are built into the prefix too, but never linked into it.
  mkdir -p "$stage/third-party-licenses"
  if [ -d "$prefix/share/licenses" ]; then
    for dir in "$prefix/share/licenses"/*/; do
      case "$(basename "$dir")" in googletest | cpp-httplib) continue ;; esac
      cp -r "$dir" "$stage/third-party-licenses/"
    done
  fi
  # The MinGW-w64 runtime (C runtime start-up, winpthreads) and the GCC
  # runtime are linked in as well; the prefix may carry the first already.
  [ -d "$stage/third-party-licenses/mingw-w64" ] || runtime_notices=mingw-w64-x86-64-dev
  for pkg in ${runtime_notices:-} gcc-mingw-w64-x86-64-posix-runtime; do
    if [ -f "/usr/share/doc/$pkg/copyright" ]; then
      mkdir -p "$stage/third-party-licenses/$pkg"
      cp "/usr/share/doc/$pkg/copyright" "$stage/third-party-licenses/$pkg/"
    fi
  done
  rm -f "$build/vellum-windows-amd64.zip"
  (cd "$build/release" && zip -qr -X "$build/vellum-windows-amd64.zip" vellum-windows-amd64)
  say "wrote $build/vellum-windows-amd64.zip"
}

case "${1:-}" in
  build) build_windows ;;
  test) test_windows ;;
  release) release_windows ;;
  *) echo "usage: scripts/windows.sh build|test|release" >&2; exit 2 ;;
esac
