# -DVELLUM_STATIC=ON: every program of this build links Botan, RNP, libcurl
# (over Debian's static OpenSSL), simdjson, fmt and cpp-httplib from the
# static prefix that `scripts/deps.sh linux-static` builds from Debian's
# sources, and libstdc++ and libgcc statically; glibc stays dynamic. Start-up
# then maps a handful of libraries instead of the ~45 that the shared
# libraries pull in. The Debian package comes from the default build, whose
# shared libraries get the distribution's security updates.
#
#   cmake --preset static            (CMakePresets.json; finds the prefix)
#   cmake -S . -B build-static -G Ninja -DVELLUM_STATIC=ON \
#     -DVELLUM_STATIC_PREFIX="$(scripts/deps.sh linux-static | tail -1)"
#
# Without VELLUM_STATIC_PREFIX the prefix for the installed packages is asked
# of scripts/deps.sh at every configure, so that a package update moves the
# build to the prefix built for it.

if(WIN32)
  message(FATAL_ERROR "VELLUM_STATIC is for Linux; the Windows build is static already (cmake/mingw-w64.cmake)")
endif()

if(NOT VELLUM_STATIC_PREFIX AND DEFINED ENV{VELLUM_STATIC_PREFIX})
  set(VELLUM_STATIC_PREFIX "$ENV{VELLUM_STATIC_PREFIX}")
endif()
if(NOT VELLUM_STATIC_PREFIX OR VELLUM_STATIC_PREFIX_FOUND_BY_SCRIPT)
  execute_process(
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/deps.sh" linux-static --print-prefix
    OUTPUT_VARIABLE _vellum_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE _vellum_rc)
  if(NOT _vellum_rc EQUAL 0)
    message(FATAL_ERROR
      "VELLUM_STATIC=ON needs the static libraries: run scripts/deps.sh linux-static (a few "
      "minutes, cached), then configure again, or pass -DVELLUM_STATIC_PREFIX=<the prefix it prints>.")
  endif()
  set(VELLUM_STATIC_PREFIX "${_vellum_prefix}" CACHE PATH
    "Prefix of the static Linux libraries (printed by scripts/deps.sh linux-static)" FORCE)
  set(VELLUM_STATIC_PREFIX_FOUND_BY_SCRIPT ON CACHE INTERNAL "")
endif()
if(NOT EXISTS "${VELLUM_STATIC_PREFIX}/.complete")
  message(FATAL_ERROR
    "VELLUM_STATIC_PREFIX=${VELLUM_STATIC_PREFIX} is not a complete prefix. Run "
    "scripts/deps.sh linux-static and pass the prefix it prints on its last line.")
endif()
set(VELLUM_STATIC_PREFIX "${VELLUM_STATIC_PREFIX}" CACHE PATH
  "Prefix of the static Linux libraries (printed by scripts/deps.sh linux-static)")
message(STATUS "Static third-party libraries from ${VELLUM_STATIC_PREFIX}")
# A new prefix (a package update, a changed script) must not link what the
# cache found in the old one: forget every path found there.
if(DEFINED VELLUM_STATIC_PREFIX_USED AND NOT VELLUM_STATIC_PREFIX_USED STREQUAL VELLUM_STATIC_PREFIX)
  get_cmake_property(_vellum_cached CACHE_VARIABLES)
  foreach(_vellum_var IN LISTS _vellum_cached)
    # pkg_check_modules asks pkg-config again only without its mark.
    if(_vellum_var MATCHES "^__pkg_config_checked_" OR
       (NOT _vellum_var STREQUAL "VELLUM_STATIC_PREFIX" AND "${${_vellum_var}}" MATCHES "^${VELLUM_STATIC_PREFIX_USED}/"))
      unset(${_vellum_var} CACHE)
    endif()
  endforeach()
endif()
set(VELLUM_STATIC_PREFIX_USED "${VELLUM_STATIC_PREFIX}" CACHE INTERNAL "")

# The prefix's .pc files alone: the system's of the same names describe the
# shared libraries. The prefix holds no shared library, so every -l of them
# resolves to its static archive.
set(ENV{PKG_CONFIG_LIBDIR} "${VELLUM_STATIC_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# libstdc++ and libgcc are the GCC runtime, not glibc: linked in, their
# relocations are resolved at link time rather than at every start.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static-libstdc++ -static-libgcc")
