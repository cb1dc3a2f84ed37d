#!/usr/bin/env bash
# The Windows libraries' prefix: scripts/deps.sh windows, kept under this
# name for the commands and documents that use it.
#   scripts/windows-deps.sh                 build what is missing; the prefix is
#                                           the last (only) line of stdout
#   scripts/windows-deps.sh --print-prefix  print the prefix without building
exec bash "$(dirname "${BASH_SOURCE[0]}")/deps.sh" windows "$@"
