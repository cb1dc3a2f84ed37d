#!/usr/bin/env bash
# Cross-builds vellum's third-party libraries for 64-bit Windows
# (x86_64-w64-mingw32, posix thread model) as static libraries, from Debian 12
# source packages, into a prefix cached outside the build tree.
#   scripts/windows-deps.sh                 build what is missing; the prefix is
#                                           the last (only) line of stdout
#   scripts/windows-deps.sh --print-prefix  print the prefix for the current
#                                           key without building; exit 1 if not built
# Progress, step times and warnings go to stderr. Environment:
#   VELLUM_WINDOWS_CACHE  cache root (default $XDG_CACHE_HOME/vellum-windows,
#                         or ~/.cache/vellum-windows)
#   JOBS                  parallel compile jobs (default: nproc)
# Use the prefix with cmake/mingw-w64.cmake:
#   prefix=$(scripts/windows-deps.sh | tail -1)
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DVELLUM_WINDOWS_PREFIX="$prefix"
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
self="$here/$(basename "${BASH_SOURCE[0]}")"
toolchain="$root/cmake/mingw-w64.cmake"
cache="${VELLUM_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vellum-windows}"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 4)}"
host=x86_64-w64-mingw32
apt_dir="$cache/apt"

mode=build
case "${1:-}" in
  "") ;;
  --print-prefix) mode=print ;;
  *) echo "usage: $0 [--print-prefix]" >&2; exit 2 ;;
esac

say() { echo "windows-deps: $*" >&2; }

tool_packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  libz-mingw-w64-dev wine64 cmake ninja-build pkg-config python3 dpkg-dev
  xz-utils zip
)

# Debian source package, then the binary packages (first installed one wins)
# whose ${source:Version} says which version of that source the Linux build
# uses: scripts/setup.sh installs them, so the key needs no network.
sources=(
  "botan libbotan-2-dev libbotan-2-19"
  "curl libcurl4-openssl-dev libcurl4"
  "json-c libjson-c-dev libjson-c5"
  "bzip2 libbz2-dev libbz2-1.0"
  "rnp librnp-dev librnp0"
  "simdjson libsimdjson-dev libsimdjson14"
  "fmtlib libfmt-dev libfmt9"
  "tl-expected libexpected-dev"
  "googletest libgtest-dev googletest"
  "cpp-httplib libcpp-httplib-dev libcpp-httplib0.11"
)

installed_version() {  # installed_version PKG FIELD: print FIELD of an installed PKG
  dpkg-query -W -f="\${db:Status-Abbrev}|$2\n" "$1" 2>/dev/null |
    sed -n 's/^ii *|//p' | head -1
}

install_tools() {
  local missing=() p
  for p in "${tool_packages[@]}"; do
    [ -n "$(installed_version "$p" '${Version}')" ] || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  say "installing ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { say "need root or sudo to install ${missing[*]}"; exit 1; }
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update >&2
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
    "${missing[@]}" >&2
}

# A private apt configuration whose only sources are the machine's Debian
# archives as deb and deb-src entries; the system's sources and lists stay
# untouched, and no root is needed.
apt_opts=(
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d" -o Dir::Etc::SourceList=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
)
# apt drops to the _apt user for downloads, who cannot write into a home directory.
[ "$(id -u)" -eq 0 ] && apt_opts+=(-o APT::Sandbox::User=root)

private_apt() { flock "$apt_dir/lock" apt-get "${apt_opts[@]}" "$@"; }

update_private_lists() {
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache"
  local out="$apt_dir/sources.list.d"
  rm -f "$out"/*
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb deb-src/' /etc/apt/sources.list.d/debian.sources >"$out/debian.sources"
  elif [ -f /etc/apt/sources.list ]; then
    sed -n -e 's/^deb \(.*debian.*\)/deb \1\ndeb-src \1/p' /etc/apt/sources.list >"$out/debian.list"
  fi
  if [ -z "$(cat "$out"/* 2>/dev/null)" ]; then
    say "no Debian archive in /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list"
    return 1
  fi
  private_apt update
}

newest_source_version() {  # from the private lists, which may be absent
  [ -d "$apt_dir/lists" ] || return 0
  if [ "$1" = tl-expected ]; then  # fetched as a binary package, see step_expected
    apt-cache "${apt_opts[@]}" show libexpected-dev 2>/dev/null | sed -n 's/^Version: //p'
  else
    apt-cache "${apt_opts[@]}" showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p'
  fi | sort -V | tail -1
}

# Prints "source version" for each source, or fails when one is unknown.
source_versions() {
  local entry src bin v
  for entry in "${sources[@]}"; do
    read -r src bin <<<"$entry"
    v=""
    for bin in $bin; do
      v="$(installed_version "$bin" '${source:Package} ${source:Version}')"
      if [ -n "$v" ]; then
        [ "${v%% *}" = "$src" ] || v=""
        v="${v#* }"
        break
      fi
    done
    [ -n "$v" ] || v="$(newest_source_version "$src")"
    [ -n "$v" ] || return 1
    echo "$src $v"
  done
}

# The key names everything that decides what the prefix holds:
#   - this script and cmake/mingw-w64.cmake (every CMake-built library is
#     configured with it), by sha256;
#   - the cross compiler (its --version line) and the MinGW-w64 headers and
#     runtime libraries it compiles against (mingw-w64-x86-64-dev);
#   - the zlib it copies (libz-mingw-w64-dev);
#   - the Debian version of each source package built: the one the Linux
#     build uses (see sources above), or the newest in the private lists.
# A change to any of them builds a new prefix beside the old one.
key_inputs() {
  echo "script $(sha256sum "$self" | cut -d' ' -f1)"
  echo "toolchain $(sha256sum "$toolchain" | cut -d' ' -f1)"
  echo "compiler $("$host-g++-posix" --version | head -1)"
  echo "mingw-w64-x86-64-dev $(installed_version mingw-w64-x86-64-dev '${Version}')"
  echo "libz-mingw-w64-dev $(installed_version libz-mingw-w64-dev '${Version}')"
  source_versions | sed 's/^/source /'
}

compute_key() {
  command -v "$host-g++-posix" >/dev/null || return 1
  inputs="$(key_inputs)" || return 1
  key="$(printf '%s\n' "$inputs" | sha256sum | cut -c1-16)"
  prefix="$cache/$key"
}

is_complete() { [ -f "$1/.complete" ]; }

if [ "$mode" = print ]; then
  if compute_key && is_complete "$prefix"; then
    echo "$prefix"
    exit 0
  fi
  say "no complete prefix for the current key: run $0"
  exit 1
fi

install_tools
mkdir -p "$cache"
if ! compute_key; then
  # A source whose binary package is not installed: its version comes from
  # the private lists, fetched now.
  say "fetching the Debian source lists"
  update_private_lists >"$cache/apt-update.log" 2>&1 ||
    { tail -n 30 "$cache/apt-update.log" >&2; exit 1; }
  compute_key || { say "cannot tell which source versions to build"; exit 1; }
fi
if is_complete "$prefix"; then
  "$here/wine.sh" --init
  echo "$prefix"
  exit 0
fi

# One build per key at a time; a second run waits and then finds it done.
exec 8>"$cache/$key.lock"
if ! flock -n 8; then
  say "another run is building $prefix; waiting"
  flock 8
fi
if is_complete "$prefix"; then
  "$here/wine.sh" --init
  echo "$prefix"
  exit 0
fi

# Everything is built under names that only this run uses and renamed into
# place at the end, so an interrupted run never leaves a prefix that looks
# complete. What an earlier run left under such names is stale once nobody
# holds the lock of its key (this run holds its own).
remove_stale() {
  local dir k
  for dir in "$cache"/*.tmp.* "$cache"/work/*; do
    [ -e "$dir" ] || continue
    k="$(basename "$dir")"
    k="${k%%.*}"
    if [ "$k" = "$key" ] || flock -n "$cache/$k.lock" true; then
      rm -rf "$dir"
    fi
  done
}
remove_stale
rm -rf "$prefix"
stage="$cache/$key.tmp.$$"
work="$cache/work/$key.$$"
pkgs="$work/pkgs"
src="$work/src"
logs="$cache/logs/$key"
times="$cache/times.txt"
warnings="$work/warnings"
mkdir -p "$stage/include" "$stage/lib/pkgconfig" "$pkgs" "$src" "$logs"
: >"$warnings"
printf '%s\n' "$inputs" >"$logs/key-inputs.txt"

export CC="$host-gcc-posix" CXX="$host-g++-posix" AR="$host-ar" RANLIB="$host-ranlib"
export VELLUM_WINDOWS_PREFIX="$stage"

version_of() { sed -n "s/^$1 //p" <<<"$(source_versions)"; }

# unpack SOURCE: extracts its downloaded .dsc into $src/SOURCE, patches applied.
unpack() {
  local dsc
  dsc="$(ls "$pkgs/$1"_*.dsc | head -1)"
  rm -rf "${src:?}/$1"
  dpkg-source --no-check -x "$dsc" "$src/$1" >/dev/null
}

cmake_dep() {  # cmake_dep SRCDIR [CMAKE ARGS...]
  local s="$1"
  shift
  cmake -S "$s" -B "$s/build-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$s/build-win" -j"$jobs"
  cmake --install "$s/build-win"
}

step_sources() {
  update_private_lists
  local entry src_name rest want
  cd "$pkgs"
  for entry in "${sources[@]}"; do
    read -r src_name rest <<<"$entry"
    [ "$src_name" = tl-expected ] && continue
    want="$(version_of "$src_name")"
    if ! private_apt source --download-only "$src_name=$want"; then
      echo "$src_name $want is not available as source; built the newest instead" | tee -a "$warnings"
      private_apt source --download-only "$src_name"
    fi
  done
  # tl-expected is header-only and its source is not on every mirror; the
  # binary package holds the same headers and CMake files.
  want="$(version_of tl-expected)"
  if ! private_apt download "libexpected-dev=$want"; then
    echo "libexpected-dev $want is not available; took the newest instead" | tee -a "$warnings"
    private_apt download libexpected-dev
  fi
}

step_zlib() {
  # Debian's libz-mingw-w64-dev, copied with a .pc so that every library
  # finds it the same way.
  cp "/usr/$host/include/zlib.h" "/usr/$host/include/zconf.h" "$stage/include/"
  cp "/usr/$host/lib/libz.a" "$stage/lib/"
  local v
  v="$(installed_version libz-mingw-w64-dev '${Version}')"
  cat >"$stage/lib/pkgconfig/zlib.pc" <<EOF
prefix=$stage
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zlib
Description: zlib compression library
Version: ${v%%[-+]*}
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
}

step_botan() {
  unpack botan
  cd "$src/botan"
  python3 ./configure.py --os=mingw --cpu=x86_64 --cc=gcc \
    --cc-bin="$CXX" --ar-command="$AR" --prefix="$stage" \
    --build-targets=static --without-documentation --no-install-python-module
  make -j"$jobs"
  make install
}

step_bzip2() {  # RNP's CMake wants BZip2; bzip2 has only a Makefile
  unpack bzip2
  cd "$src/bzip2"
  make -j"$jobs" CC="$CC" AR="$AR" RANLIB="$RANLIB" CFLAGS="-O2 -D_FILE_OFFSET_BITS=64" libbz2.a
  install -D -m644 bzlib.h "$stage/include/bzlib.h"
  install -D -m644 libbz2.a "$stage/lib/libbz2.a"
}

step_jsonc() {
  unpack json-c
  cmake_dep "$src/json-c" -DBUILD_STATIC_LIBS=ON -DBUILD_TESTING=OFF -DDISABLE_WERROR=ON
}

step_curl() {  # Schannel only; every optional dependency off
  unpack curl
  cmake_dep "$src/curl" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_STATICLIB=ON
  # CURL::libcurl carries CURL_STATICLIB (or curl.h means dllimport) but the
  # .pc does not; its Libs already list the Windows libraries.
  sed -i -e 's|^Cflags: \(.*\)|Cflags: \1 -DCURL_STATICLIB|' "$stage/lib/pkgconfig/libcurl.pc"
}

step_rnp() {
  unpack rnp
  cd "$src/rnp"
  # Debian's patches take the version from the packaging environment.
  DEB_VERSION="$(dpkg-parsechangelog -SVersion)"
  SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -STimestamp)"
  export DEB_VERSION SOURCE_DATE_EPOCH
  # The library only: the rnp and rnpkeys programs need <regex.h>, which
  # MinGW-w64 lacks.
  sed -i -e '/add_subdirectory(src\/rnp)/d' -e '/add_subdirectory(src\/rnpkeys)/d' \
    -e '/add_subdirectory(src\/examples)/d' CMakeLists.txt
  cmake_dep "$src/rnp" -DCRYPTO_BACKEND=botan -DBUILD_TESTING=OFF -DENABLE_DOC=OFF \
    -DDOWNLOAD_GTEST=OFF -DDOWNLOAD_RUBYRNP=OFF -DENABLE_COVERAGE=OFF -DENABLE_FUZZERS=OFF
  # A static librnp: its users must see RNP_STATIC (or RNP_API means
  # dllimport) and link its own dependencies, which plain pkg-config Libs
  # (what pkg_check_modules uses) must therefore list.
  sed -i -e 's|^Cflags: \(.*\)|Cflags: \1 -DRNP_STATIC|' \
    -e 's|^Libs: \(.*\)|Libs: \1 -ljson-c -lbotan-2 -lbz2 -lz -lcrypt32 -lws2_32|' \
    -e 's|^Libs.private:.*|Libs.private:|' "$stage/lib/pkgconfig/librnp.pc"
}

step_simdjson() {
  unpack simdjson
  cmake_dep "$src/simdjson" -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=ON
}

step_fmt() {
  unpack fmtlib
  cmake_dep "$src/fmtlib" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

step_expected() {  # header-only
  rm -rf "$src/expected"
  dpkg-deb -x "$(ls "$pkgs"/libexpected-dev_*_all.deb | head -1)" "$src/expected"
  mkdir -p "$stage/share/cmake"
  cp -r "$src/expected/usr/include/tl" "$stage/include/"
  cp -r "$src/expected/usr/share/cmake/tl-expected" "$stage/share/cmake/"
}

step_gtest() {
  unpack googletest
  cmake_dep "$src/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

step_httplib() {  # for tools/devserver and the tests: plain HTTP only
  unpack cpp-httplib
  cd "$src/cpp-httplib"
  # The compiled form, as Debian ships it: httplib.h declares, httplib.cc defines.
  python3 ./split.py -o split
  "$CXX" -std=c++17 -O2 -D_WIN32_WINNT=0x0A00 -Isplit -c split/httplib.cc -o httplib.o
  "$AR" rcs libcpp-httplib.a httplib.o
  install -D -m644 split/httplib.h "$stage/include/httplib.h"
  install -D -m644 libcpp-httplib.a "$stage/lib/libcpp-httplib.a"
  local v
  v="$(dpkg-parsechangelog -SVersion)"
  v="${v%%[-+]*}"
  cat >"$stage/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$stage
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP server and client library (compiled, no TLS)
Version: $v
Libs: -L\${libdir} -lcpp-httplib -lws2_32 -pthread
Cflags: -I\${includedir} -D_WIN32_WINNT=0x0A00
EOF
}

step_licenses() {
  # Programs link all of this statically, so the notices must travel with a
  # release: share/licenses/<library>/ holds the upstream licence files and
  # Debian's copyright file.
  local d name f
  for d in "$src"/*/; do
    name="$(basename "$d")"
    [ "$name" = expected ] && continue
    mkdir -p "$stage/share/licenses/$name"
    for f in "$d"LICENSE* "$d"COPYING* "$d"license.txt "$d"debian/copyright; do
      if [ -f "$f" ]; then cp "$f" "$stage/share/licenses/$name/"; fi
    done
  done
  # These come from binary packages; winpthreads is in every -static program.
  install -D -m644 "$src/expected/usr/share/doc/libexpected-dev/copyright" \
    "$stage/share/licenses/tl-expected/copyright"
  install -D -m644 /usr/share/doc/libz-mingw-w64-dev/copyright "$stage/share/licenses/zlib/copyright"
  install -D -m644 /usr/share/doc/mingw-w64-x86-64-dev/copyright \
    "$stage/share/licenses/mingw-w64/copyright"
}

step_finish() {
  # Botan's .pc keeps the Windows libraries it needs in Libs.private, which
  # only matters to static users, and every user of this prefix is one.
  local pc="$stage/lib/pkgconfig/botan-2.pc" private
  private="$(sed -n 's/^Libs.private: *//p' "$pc")"
  sed -i -e "s|^Libs: \(.*\)|Libs: \1 $private|" -e 's|^Libs.private:.*|Libs.private:|' "$pc"
  # Installed files name the staging directory; they must name the prefix.
  grep -rlIF -- "$stage" "$stage" | xargs -r sed -i "s|$stage|$prefix|g"
  if grep -rlF -- "$stage" "$stage"; then
    echo "these files still name the staging directory $stage" >&2
    return 1
  fi
  rm -rf "$stage/share/doc" "$stage/share/man"
  mkdir -p "$stage/share/vellum-windows"
  printf '%s\n' "$inputs" >"$stage/share/vellum-windows/key-inputs.txt"
  (cd "$pkgs" && ls ./*.dsc ./*.deb | sed 's|^\./||') >"$stage/share/vellum-windows/built-from.txt"
}

step_wine() { "$here/wine.sh" --init; }

run_step() {  # run_step NAME: runs step_NAME, logged and timed
  local name="$1" t0 t1 rc log="$logs/$1.log"
  t0="$(date +%s.%N)"
  say "$name ..."
  set +e
  # Not "step || ...": that would switch off set -e inside the step. The lock
  # stays with this shell, not with what a step leaves running.
  (set -e; "step_$name") >"$log" 2>&1 8>&-
  rc=$?
  set -e
  t1="$(date +%s.%N)"
  if [ "$rc" -ne 0 ]; then
    say "step $name failed (exit $rc); last lines of $log:"
    tail -n 40 "$log" >&2
    exit 1
  fi
  local line
  line="$(printf '%-9s %7.1f s' "$name" "$(awk "BEGIN { print $t1 - $t0 }")")"
  printf '%s %s %s\n' "$(date -u +%FT%TZ)" "$key" "$line" >>"$times"
  say "$line"
}

say "building $prefix (logs in $logs)"
start="$(date +%s)"
for s in sources zlib botan bzip2 jsonc curl rnp simdjson fmt expected gtest httplib licenses finish wine; do
  run_step "$s"
done
while read -r w; do say "warning: $w"; done <"$warnings"

touch "$stage/.complete"
mv -T "$stage" "$prefix"
rm -rf "$work"
rmdir "$cache/work" 2>/dev/null || true
total="$(( $(date +%s) - start ))"
printf '%s %s %-9s %7d s\n' "$(date -u +%FT%TZ)" "$key" total "$total" >>"$times"
say "total $total s; prefix $(du -sh "$prefix" | cut -f1)"
echo "$prefix"
