#!/usr/bin/env bash
# Formatting and static checks: clang-format (check only, or --fix to
# rewrite) and clang-tidy over the project's own sources.
#   scripts/lint.sh [--fix] [BUILD_DIR]   (default build dir: build-lint)
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [ "${1:-}" = "--fix" ]; then fix=1; shift; fi
build="${1:-build-lint}"

mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -E '^(src|tests|tools|bench|fuzz)/')

status=0
if [ "$fix" -eq 1 ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}" || status=1
fi

# clang-tidy reads the compile commands of a configured tree.
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep -E '\.cpp$')
run-clang-tidy -quiet -p "$build" -j "$(nproc)" "${sources[@]}" || status=1
exit "$status"
