#!/usr/bin/env bash
# Installs everything vellum needs to build, test and run its demo on Debian 12;
# with --demo, only what building the programs and running the demo need.
# Idempotent; run as root (or through sudo).
set -euo pipefail

# The programs, the local directory service and the tools the demo runs.
packages=(
  build-essential cmake pkg-config git ninja-build
  libcurl4-openssl-dev libbotan-2-dev librnp-dev libsimdjson-dev libfmt-dev
  libexpected-dev libcpp-httplib-dev
  openssh-client gnupg ca-certificates
)
if [ "${1:-}" != "--demo" ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    openssh-server clang libclang-rt-14-dev clang-format clang-tidy
    curl jq
    dpkg-dev file man-db groff-base bash-completion zsh fish lintian
    # the static build (scripts/deps.sh linux-static): Debian's static OpenSSL
    # and zlib, and what builds the rest from Debian's sources
    libssl-dev zlib1g-dev python3 xz-utils
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
