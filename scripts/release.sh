#!/usr/bin/env bash
# Everything a release ships, written to dist/ from a clean checkout:
#   vellum_<version>_amd64.deb                 the Debian package (Debian's shared libraries)
#   vellum-<version>-linux-amd64.tar.gz        the static programs, man pages, completions, README, LICENSE
#   vellum-<version>-windows-amd64.zip         vellum.exe and vellum-authorized-keys.exe with their licences
#   SHA256SUMS                                 sha256sum's lines for the three
#   SHA256SUMS.sig                             with --sign KEY: an SSH signature in namespace "file"
#
# usage: scripts/release.sh [--sign KEY]
#   KEY is an SSH private key file, or the public key file of a key held by
#   the running agent (SSH_AUTH_SOCK), as ssh-keygen -Y sign takes them.
# VELLUM_VERSION_TEXT names the release (default: what the programs report
# for this checkout, 0.3.0-dev+<revision>).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

say() { echo "release: $*" >&2; }
die() { say "$*"; exit 1; }

sign_key=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sign) [ $# -ge 2 ] || die "--sign needs a key"; sign_key="$2"; shift 2 ;;
    --sign=*) sign_key="${1#--sign=}"; shift ;;
    *) echo "usage: scripts/release.sh [--sign KEY]" >&2; exit 2 ;;
  esac
done
[ -z "$sign_key" ] || [ -f "$sign_key" ] || die "signing key $sign_key: no such file"

# What is shipped must be what was committed.
[ -z "$(git status --porcelain)" ] || die "the checkout has uncommitted changes; a release is made from a clean one"

jobs="$(nproc 2>/dev/null || echo 4)"
work="$root/build-release"
dist="$root/dist"
rm -rf "$dist"
mkdir -p "$dist"

bash scripts/setup.sh >/dev/null
version_flags=()
[ -z "${VELLUM_VERSION_TEXT:-}" ] || version_flags=(-DVELLUM_VERSION_TEXT="$VELLUM_VERSION_TEXT")

# The Debian package, from Debian's shared libraries so that security
# updates reach it.
cmake -S . -B "$work/deb" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUM_BUILD_TESTS=OFF "${version_flags[@]}" >/dev/null
cmake --build "$work/deb" -j"$jobs" >/dev/null
version="$("$work/deb/vellum" version | awk '{print $2}')"
rm -f "$work/deb"/vellum_*.deb
(cd "$work/deb" && cpack -G DEB >/dev/null)
cp "$work/deb"/vellum_*.deb "$dist/"
say "version $version"

# The tarball: the static programs (glibc dynamic).
prefix="$(bash scripts/deps.sh linux-static | tail -1)"
cmake -S . -B "$work/static" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUM_STATIC=ON -DVELLUM_STATIC_PREFIX="$prefix" \
  -DVELLUM_BUILD_TESTS=OFF "${version_flags[@]}" >/dev/null
cmake --build "$work/static" -j"$jobs" --target vellum vellum-authorized-keys >/dev/null
[ "$("$work/static/vellum" version | awk '{print $2}')" = "$version" ] || die "the static build reports another version"
name="vellum-$version-linux-amd64"
stage="$work/tar/$name"
rm -rf "$work/tar"
mkdir -p "$stage/bin" "$stage/man/man1" "$stage/man/man8" "$stage/completion"
cp "$work/static/vellum" "$work/static/vellum-authorized-keys" "$stage/bin/"
strip "$stage/bin/"*
cp doc/vellum.1 "$stage/man/man1/"
cp doc/vellum-authorized-keys.8 "$stage/man/man8/"
cp completion/vellum completion/_vellum completion/vellum.fish "$stage/completion/"
cp README.md LICENSE "$stage/"
# The same bytes for the same tree: fixed owner, order and times.
stamp="$(git log -1 --format=%ct)"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" -C "$work/tar" -cf - "$name" |
  gzip -9n >"$dist/$name.tar.gz"

# The Windows zip.
VELLUM_WINDOWS_BUILD_DIR="$work/windows" bash scripts/windows.sh release >/dev/null
cp "$work/windows/vellum-windows-amd64.zip" "$dist/vellum-$version-windows-amd64.zip"

(cd "$dist" && sha256sum -- *.deb *.tar.gz *.zip >SHA256SUMS)
if [ -n "$sign_key" ]; then
  ssh-keygen -q -Y sign -n file -f "$sign_key" "$dist/SHA256SUMS"
  say "signed SHA256SUMS with $sign_key (namespace \"file\")"
fi
say "wrote $dist:"
ls -1 "$dist" >&2
