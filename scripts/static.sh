#!/usr/bin/env bash
# The static Linux programs (-DVELLUM_STATIC=ON) in build-static/, and the
# end-to-end tests against them.
#   scripts/static.sh build     the prefix (scripts/deps.sh linux-static) if
#                               missing, then build-static/vellum and
#                               vellum-authorized-keys
#   scripts/static.sh test      build, then the end-to-end tests (ctest -L e2e)
#                               against the static programs
#   scripts/static.sh ci-test   as test, but with the cached prefix only: when
#                               none is built for the installed packages, say
#                               so and stop with success, since building it on
#                               a small machine takes much of CI's time
# VELLUM_STATIC_BUILD_DIR picks another build directory, CMAKE_BUILD_TYPE
# another build type (RelWithDebInfo, as scripts/test.sh); VELLUM_WERROR=1
# turns warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

jobs="$(nproc 2>/dev/null || echo 4)"
build="${VELLUM_STATIC_BUILD_DIR:-build-static}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

say() { echo "static: $*" >&2; }

# configure PREFIX: the build against it.
configure() {
  # A build directory configured for another checkout cannot be reused.
  if [ -f "$build/CMakeCache.txt" ] &&
     ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" -DVELLUM_STATIC=ON \
    -DVELLUM_STATIC_PREFIX="$1" -DVELLUM_BUILD_TESTS=ON \
    -DVELLUM_WERROR="$([ -n "${VELLUM_WERROR:-}" ] && echo ON || echo OFF)" >/dev/null
}

# build_e2e: the programs and the end-to-end test binaries only; the unit
# tests are the same sources as the default build's.
build_e2e() {
  local targets
  targets="$(ninja -C "$build" -t targets all | sed -n 's|^\(tests/e2e/e2e_[a-z0-9_]*\): .*|\1|p' | sort -u)"
  # shellcheck disable=SC2086 # one target per word
  cmake --build "$build" -j"$jobs" --target vellum vellum-authorized-keys vellum-devserver $targets
  say "built $build/vellum"
}

test_e2e() {
  ldd "$build/vellum" | sed 's/^/static: vellum needs /' >&2
  ctest --test-dir "$build" --output-on-failure -j"$jobs" -L e2e
}

case "${1:-}" in
  build)
    configure "$(bash scripts/deps.sh linux-static | tail -1)"
    cmake --build "$build" -j"$jobs" --target vellum vellum-authorized-keys
    say "built $build/vellum"
    ;;
  test)
    configure "$(bash scripts/deps.sh linux-static | tail -1)"
    build_e2e
    test_e2e
    ;;
  ci-test)
    if ! prefix="$(bash scripts/deps.sh linux-static --print-prefix 2>/dev/null)"; then
      say "no cached static prefix for the installed packages: the static end-to-end run is skipped"
      say "(scripts/deps.sh linux-static builds it; the next run uses it)"
      exit 0
    fi
    say "using the cached prefix $prefix"
    configure "$prefix"
    build_e2e
    test_e2e
    ;;
  *) echo "usage: scripts/static.sh build|test|ci-test" >&2; exit 2 ;;
esac
