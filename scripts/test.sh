#!/usr/bin/env bash
# Everything the tests need, from a fresh Debian 12 machine: the packages,
# a build in build/, and the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="$(nproc 2>/dev/null || echo 4)"

bash scripts/setup.sh
# A build directory configured for another checkout (a moved or copied tree)
# cannot be reused: start it afresh.
if [ -f build/CMakeCache.txt ] &&
   ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" build/CMakeCache.txt; then
  rm -rf build/CMakeCache.txt build/CMakeFiles
fi
# The tests on, also in a build directory that the demo made without them.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" -DVELLUM_BUILD_TESTS=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j4
