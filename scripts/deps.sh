#!/usr/bin/env bash
# Builds vellum's third-party libraries as static libraries, from Debian 12
# source packages, into a prefix cached outside the build tree, for one of two
# targets:
#   windows       64-bit Windows (x86_64-w64-mingw32, posix thread model),
#                 cross-built with MinGW-w64; for scripts/windows.sh
#   linux-static  this machine's Linux, for -DVELLUM_STATIC=ON: Botan, RNP,
#                 libcurl (HTTP and HTTPS over Debian's static OpenSSL),
#                 simdjson, fmt and cpp-httplib; glibc stays dynamic
#
#   scripts/deps.sh TARGET                 build what is missing; the prefix is
#                                          the last (only) line of stdout
#   scripts/deps.sh TARGET --print-prefix  print the prefix for the current key
#                                          without building; exit 1 if not built
# Progress, step times and warnings go to stderr. Environment:
#   VELLUM_WINDOWS_CACHE  cache root of windows (default
#                         $XDG_CACHE_HOME/vellum-windows, or ~/.cache/vellum-windows)
#   VELLUM_STATIC_CACHE   cache root of linux-static (default
#                         $XDG_CACHE_HOME/vellum-static, or ~/.cache/vellum-static)
#   JOBS                  parallel compile jobs (default: nproc)
# Use the prefix:
#   prefix=$(scripts/deps.sh windows | tail -1)
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DVELLUM_WINDOWS_PREFIX="$prefix"
#   prefix=$(scripts/deps.sh linux-static | tail -1)
#   cmake -S . -B build-static -G Ninja -DVELLUM_STATIC=ON -DVELLUM_STATIC_PREFIX="$prefix"
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
self="$here/$(basename "${BASH_SOURCE[0]}")"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 4)}"

usage() { echo "usage: $0 windows|linux-static [--print-prefix]" >&2; exit 2; }
target="${1:-}"
mode=build
case "${2:-}" in
  "") ;;
  --print-prefix) mode=print ;;
  *) usage ;;
esac
[ "$#" -le 2 ] || usage

# Debian source package, then the binary packages (first installed one wins)
# whose ${source:Version} says which version of that source the Linux build
# uses: scripts/setup.sh installs them, so the key needs no network.
case "$target" in
  windows)
    cache="${VELLUM_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vellum-windows}"
    host=x86_64-w64-mingw32
    cc="$host-gcc-posix" cxx="$host-g++-posix" ar="$host-ar" ranlib="$host-ranlib"
    toolchain="$root/cmake/mingw-w64.cmake"
    tool_packages=(
      g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
      libz-mingw-w64-dev wine64 cmake ninja-build pkg-config python3 dpkg-dev
      xz-utils zip
    )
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
    steps=(sources zlib botan bzip2 jsonc curl rnp simdjson fmt expected gtest httplib licenses finish wine)
    ;;
  linux-static)
    cache="${VELLUM_STATIC_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vellum-static}"
    host=x86_64-linux-gnu
    cc=gcc cxx=g++ ar=ar ranlib=ranlib
    toolchain=""
    # Debian's own static archives are copied from these: OpenSSL (libssl.a,
    # libcrypto.a) and zlib (libz.a).
    tool_packages=(
      g++ cmake ninja-build pkg-config python3 dpkg-dev xz-utils libssl-dev zlib1g-dev
    )
    # The tests and tools of a static build take GoogleTest and tl-expected
    # from the system: neither ends up in the programs.
    sources=(
      "botan libbotan-2-dev libbotan-2-19"
      "curl libcurl4-openssl-dev libcurl4"
      "json-c libjson-c-dev libjson-c5"
      "bzip2 libbz2-dev libbz2-1.0"
      "rnp librnp-dev librnp0"
      "simdjson libsimdjson-dev libsimdjson14"
      "fmtlib libfmt-dev libfmt9"
      "cpp-httplib libcpp-httplib-dev libcpp-httplib0.11"
    )
    steps=(sources sysstatic botan bzip2 jsonc curl rnp simdjson fmt httplib licenses finish)
    ;;
  *) usage ;;
esac
apt_dir="$cache/apt"

say() { echo "deps $target: $*" >&2; }

# The Botan modules the programs use, and nothing else, so that a small
# machine builds the library in a fraction of the time the whole one takes.
botan_modules=(
  # vellum: SSH keys and signatures, key files (OpenSSH, PEM, PKCS#8), the
  # log's hashes
  aead aes asn1 base64 bcrypt_pbkdf bigint cbc chacha ctr des ec_group ecdsa
  ed25519 emsa1 emsa_pkcs1 gcm hash hex hmac md5 pbes2 pbkdf2 pem poly1305
  pubkey rsa scrypt sha1 sha2_32 sha2_64 stream system_rng auto_rng
  # RNP: what its CMake requires, and the optional algorithms Debian's
  # build has, so that it reads the same keys
  ffi pgp_s2k block blowfish camellia cast128 cfb hmac_drbg crc24 sha3 rmd160
  dl_group dl_algo ecc_key curve25519 dsa ecdh elgamal eme_pkcs1 emsa_raw kdf
  rfc3394 sp800_56a sm2 sm3 sm4 eax ocb twofish idea
  # The processor-specific code of the above, chosen when it runs
  cpuid simd simd_avx2 aes_ni aes_vperm sha2_32_x86 sha2_32_bmi2 sha2_64_bmi2
  sha1_sse2 sha1_x86 sha3_bmi2 chacha_simd32 chacha_avx2 ghash ghash_cpu
  ghash_vperm idea_sse2
  # secure_vector's memory is locked and wiped, as in Debian's build
  locking_allocator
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
#   - this script and, for windows, cmake/mingw-w64.cmake (every CMake-built
#     library is configured with it), by sha256;
#   - the compiler (its --version line);
#   - for windows, the MinGW-w64 headers and runtime libraries it compiles
#     against (mingw-w64-x86-64-dev) and the zlib it copies
#     (libz-mingw-w64-dev); for linux-static, the Debian static archives it
#     copies (libssl-dev, zlib1g-dev);
#   - the Debian version of each source package built: the one the Linux
#     build uses (see sources above), or the newest in the private lists.
# A change to any of them builds a new prefix beside the old one.
key_inputs() {
  echo "target $target"
  echo "script $(sha256sum "$self" | cut -d' ' -f1)"
  [ -z "$toolchain" ] || echo "toolchain $(sha256sum "$toolchain" | cut -d' ' -f1)"
  echo "compiler $("$cxx" --version | head -1)"
  local p
  case "$target" in
    windows) set -- mingw-w64-x86-64-dev libz-mingw-w64-dev ;;
    linux-static) set -- libssl-dev zlib1g-dev ;;
  esac
  for p in "$@"; do echo "$p $(installed_version "$p" '${Version}')"; done
  source_versions | sed 's/^/source /'
}

compute_key() {
  command -v "$cxx" >/dev/null || return 1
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
  say "no complete prefix for the current key: run $0 $target"
  exit 1
fi

# What a complete prefix still needs on this machine before it is used.
ready() {
  if [ "$target" = windows ]; then "$here/wine.sh" --init; fi
}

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
  ready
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
  ready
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

export CC="$cc" CXX="$cxx" AR="$ar" RANLIB="$ranlib"
if [ "$target" = windows ]; then
  export VELLUM_WINDOWS_PREFIX="$stage"
else
  # Every library finds the others in the stage alone, never the system's
  # shared ones of the same names (Botan, RNP, json-c, libcurl are all
  # installed for the dynamic build).
  export PKG_CONFIG_LIBDIR="$stage/lib/pkgconfig" PKG_CONFIG_PATH=""
fi
# Each library's own optimisation flags (Botan's configure would take these
# instead of its -O3).
unset CFLAGS CXXFLAGS

version_of() { sed -n "s/^$1 //p" <<<"$(source_versions)"; }

# unpack SOURCE: extracts its downloaded .dsc into $src/SOURCE, patches applied.
unpack() {
  local dsc
  dsc="$(ls "$pkgs/$1"_*.dsc | head -1)"
  rm -rf "${src:?}/$1"
  dpkg-source --no-check -x "$dsc" "$src/$1" >/dev/null
}

cmake_dep() {  # cmake_dep SRCDIR [CMAKE ARGS...]
  local s="$1" target_args=()
  shift
  if [ -n "$toolchain" ]; then
    target_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  else
    target_args=(-DCMAKE_PREFIX_PATH="$stage" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
  fi
  cmake -S "$s" -B "$s/build-$target" -G Ninja "${target_args[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$s/build-$target" -j"$jobs"
  cmake --install "$s/build-$target"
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
  [ "$target" = windows ] || return 0
  # tl-expected is header-only and its source is not on every mirror; the
  # binary package holds the same headers and CMake files.
  want="$(version_of tl-expected)"
  if ! private_apt download "libexpected-dev=$want"; then
    echo "libexpected-dev $want is not available; took the newest instead" | tee -a "$warnings"
    private_apt download libexpected-dev
  fi
}

# write_pc NAME VERSION DESCRIPTION LIBS [CFLAGS]: a .pc file in the stage.
write_pc() {
  cat >"$stage/lib/pkgconfig/$1.pc" <<EOF
prefix=$stage
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $3
Version: $2
Libs: -L\${libdir} $4
Cflags: -I\${includedir}${5:+ $5}
EOF
}

step_zlib() {
  # Debian's libz-mingw-w64-dev, copied with a .pc so that every library
  # finds it the same way.
  cp "/usr/$host/include/zlib.h" "/usr/$host/include/zconf.h" "$stage/include/"
  cp "/usr/$host/lib/libz.a" "$stage/lib/"
  local v
  v="$(installed_version libz-mingw-w64-dev '${Version}')"
  write_pc zlib "${v%%[-+]*}" "zlib compression library" -lz
}

step_sysstatic() {
  # Debian's own static OpenSSL and zlib, copied: with no shared library of
  # the same name beside them, every link that searches the stage takes
  # these. The headers stay the system's, which are the same packages'.
  local lib=/usr/lib/$host v
  cp "$lib/libssl.a" "$lib/libcrypto.a" "$lib/libz.a" "$stage/lib/"
  v="$(installed_version zlib1g-dev '${Version}')"
  v="${v#*:}"
  write_pc zlib "${v%%[-+]*}" "zlib compression library" -lz
  v="$(installed_version libssl-dev '${Version}')"
  write_pc libcrypto "${v%%[-+~]*}" "OpenSSL cryptography library" "-lcrypto -pthread"
  write_pc libssl "${v%%[-+~]*}" "OpenSSL TLS library" "-lssl -lcrypto -pthread"
  write_pc openssl "${v%%[-+~]*}" "OpenSSL" "-lssl -lcrypto -pthread"
}

step_botan() {
  unpack botan
  cd "$src/botan"
  local modules os
  modules="$(IFS=,; echo "${botan_modules[*]}")"
  case "$target" in
    windows) os=mingw ;;
    linux-static) os=linux ;;
  esac
  python3 ./configure.py --os="$os" --cpu=x86_64 --cc=gcc \
    --cc-bin="$CXX" --ar-command="$AR" --prefix="$stage" \
    --build-targets=static --without-documentation --no-install-python-module \
    --minimized-build --enable-modules="$modules" \
    $([ "$target" = windows ] || echo --extra-cxxflags=-fPIC)
  make -j"$jobs"
  make install
}

step_bzip2() {  # RNP's CMake wants BZip2; bzip2 has only a Makefile
  unpack bzip2
  cd "$src/bzip2"
  make -j"$jobs" CC="$CC" AR="$AR" RANLIB="$RANLIB" CFLAGS="-O2 -fPIC -D_FILE_OFFSET_BITS=64" libbz2.a
  install -D -m644 bzlib.h "$stage/include/bzlib.h"
  install -D -m644 libbz2.a "$stage/lib/libbz2.a"
}

step_jsonc() {
  unpack json-c
  cmake_dep "$src/json-c" -DBUILD_STATIC_LIBS=ON -DBUILD_TESTING=OFF -DDISABLE_WERROR=ON
}

# Every optional dependency off: HTTP and HTTPS only, no compression, no
# HTTP/2, no IDN, no authentication libraries.
curl_common=(
  -DHTTP_ONLY=ON -DCURL_ZLIB=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF
  -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF
  -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
  -DENABLE_MANUAL=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_STATICLIB=ON
)

step_curl() {
  unpack curl
  if [ "$target" = windows ]; then  # Schannel
    cmake_dep "$src/curl" "${curl_common[@]}" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
      -DUSE_WIN32_IDN=OFF
    # CURL::libcurl carries CURL_STATICLIB (or curl.h means dllimport) but the
    # .pc does not; its Libs already list the Windows libraries.
    sed -i -e 's|^Cflags: \(.*\)|Cflags: \1 -DCURL_STATICLIB|' "$stage/lib/pkgconfig/libcurl.pc"
    return 0
  fi
  # OpenSSL from the stage (Debian's static archives); the certificate
  # authorities where Debian's own libcurl finds them, so that the system's
  # store (ca-certificates) is the default.
  cmake_dep "$src/curl" "${curl_common[@]}" -DCURL_USE_OPENSSL=ON \
    -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$stage" \
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs \
    -DCURL_CA_FALLBACK=OFF
  grep -q '^#define CURL_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"' \
    "$src/curl/build-$target/lib/curl_config.h"
  grep -q '^#define CURL_CA_PATH "/etc/ssl/certs"' "$src/curl/build-$target/lib/curl_config.h"
  # Static users link what libcurl needs: plain pkg-config Libs (what
  # pkg_check_modules uses) must list it.
  local pc="$stage/lib/pkgconfig/libcurl.pc"
  # Its own Libs name the compiler's runtime libraries, which the compiler
  # adds anyway, and libgcc_s among them, which a static build leaves out.
  sed -i -e 's|^Libs: .*|Libs: -L${libdir} -lcurl -lssl -lcrypto -pthread|' -e 's|^Libs.private:.*|Libs.private:|' \
    -e 's|^Cflags: \(.*\)|Cflags: \1 -DCURL_STATICLIB|' "$pc"
}

step_rnp() {
  unpack rnp
  cd "$src/rnp"
  # Debian's patches take the version from the packaging environment.
  DEB_VERSION="$(dpkg-parsechangelog -SVersion)"
  SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -STimestamp)"
  export DEB_VERSION SOURCE_DATE_EPOCH
  # The library only: the rnp and rnpkeys programs need <regex.h>, which
  # MinGW-w64 lacks, and no build uses them.
  sed -i -e '/add_subdirectory(src\/rnp)/d' -e '/add_subdirectory(src\/rnpkeys)/d' \
    -e '/add_subdirectory(src\/examples)/d' CMakeLists.txt
  cmake_dep "$src/rnp" -DCRYPTO_BACKEND=botan -DBUILD_TESTING=OFF -DENABLE_DOC=OFF \
    -DDOWNLOAD_GTEST=OFF -DDOWNLOAD_RUBYRNP=OFF -DENABLE_COVERAGE=OFF -DENABLE_FUZZERS=OFF \
    -DENABLE_SM2=On -DENABLE_AEAD=On -DENABLE_TWOFISH=On -DENABLE_IDEA=On
  # A static librnp: its users must see RNP_STATIC (or RNP_API means
  # dllimport) and link its own dependencies, which plain pkg-config Libs
  # (what pkg_check_modules uses) must therefore list.
  local system_libs="-lcrypt32 -lws2_32"
  [ "$target" = windows ] || system_libs="-pthread"
  sed -i -e 's|^Cflags: \(.*\)|Cflags: \1 -DRNP_STATIC|' \
    -e "s|^Libs: \(.*\)|Libs: \1 -ljson-c -lbotan-2 -lbz2 -lz $system_libs|" \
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

step_httplib() {  # for tools/devserver and the tests
  unpack cpp-httplib
  cd "$src/cpp-httplib"
  # The compiled form, as Debian ships it: httplib.h declares, httplib.cc
  # defines, and the users compile with the same defines.
  python3 ./split.py -o split
  local defines libs description
  if [ "$target" = windows ]; then
    defines="-D_WIN32_WINNT=0x0A00"  # plain HTTP only
    libs="-lcpp-httplib -lws2_32 -pthread"
    description="A C++ HTTP server and client library (compiled, no TLS)"
  else
    # HTTPS over the same static OpenSSL as libcurl's, so that a test
    # process holds one OpenSSL; no brotli, which nothing here asks for.
    defines="-DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT"
    libs="-lcpp-httplib -lssl -lcrypto -lz -pthread"
    description="A C++ HTTP/HTTPS server and client library (compiled)"
  fi
  # shellcheck disable=SC2086 # the defines are words
  "$CXX" -std=c++17 -O2 -fPIC $defines -Isplit -c split/httplib.cc -o httplib.o
  "$AR" rcs libcpp-httplib.a httplib.o
  install -D -m644 split/httplib.h "$stage/include/httplib.h"
  install -D -m644 libcpp-httplib.a "$stage/lib/libcpp-httplib.a"
  local v
  v="$(dpkg-parsechangelog -SVersion)"
  write_pc cpp-httplib "${v%%[-+]*}" "$description" "$libs" "$defines"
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
  if [ "$target" = windows ]; then
    # These come from binary packages; winpthreads is in every -static program.
    install -D -m644 "$src/expected/usr/share/doc/libexpected-dev/copyright" \
      "$stage/share/licenses/tl-expected/copyright"
    install -D -m644 /usr/share/doc/libz-mingw-w64-dev/copyright "$stage/share/licenses/zlib/copyright"
    install -D -m644 /usr/share/doc/mingw-w64-x86-64-dev/copyright \
      "$stage/share/licenses/mingw-w64/copyright"
  else
    # Copied from Debian's binary packages; libstdc++ and libgcc go into the
    # programs too.
    install -D -m644 /usr/share/doc/libssl-dev/copyright "$stage/share/licenses/openssl/copyright"
    install -D -m644 /usr/share/doc/zlib1g-dev/copyright "$stage/share/licenses/zlib/copyright"
    install -D -m644 /usr/share/doc/libstdc++6/copyright "$stage/share/licenses/libstdc++/copyright"
  fi
}

step_finish() {
  # Botan's .pc keeps the system libraries it needs in Libs.private, which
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
  if [ "$target" = linux-static ] && ls "$stage"/lib/*.so* >/dev/null 2>&1; then
    echo "the prefix must hold static libraries only:" "$stage"/lib/*.so* >&2
    return 1
  fi
  rm -rf "$stage/share/doc" "$stage/share/man"
  local about="$stage/share/vellum-$target"
  mkdir -p "$about"
  printf '%s\n' "$inputs" >"$about/key-inputs.txt"
  ls "$pkgs" | grep -E '\.(dsc|deb)$' >"$about/built-from.txt"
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

say "building $prefix with $jobs jobs (logs in $logs)"
start="$(date +%s)"
for s in "${steps[@]}"; do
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
