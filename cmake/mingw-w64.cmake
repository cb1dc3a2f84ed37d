# Cross-compiles for 64-bit Windows with MinGW-w64 against the static
# libraries that scripts/windows-deps.sh builds:
#   prefix=$(scripts/windows-deps.sh | tail -1)
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DVELLUM_WINDOWS_PREFIX="$prefix"
#   cmake --build build-windows && ctest --test-dir build-windows   # under Wine
# The posix thread model compilers, because the win32 model has no std::thread
# or std::mutex.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# CMake reads this file again for every try_compile project, which sees only
# the variables named in CMAKE_TRY_COMPILE_PLATFORM_VARIABLES and the
# environment; both carry the prefix on.
if(NOT VELLUM_WINDOWS_PREFIX AND DEFINED ENV{VELLUM_WINDOWS_PREFIX})
  set(VELLUM_WINDOWS_PREFIX "$ENV{VELLUM_WINDOWS_PREFIX}")
endif()
if(NOT VELLUM_WINDOWS_PREFIX)
  message(FATAL_ERROR
    "VELLUM_WINDOWS_PREFIX is not set. Run scripts/windows-deps.sh, which builds "
    "the Windows libraries and prints their prefix on its last line, then pass it "
    "as -DVELLUM_WINDOWS_PREFIX=<prefix> or in the environment.")
endif()
if(NOT IS_DIRECTORY "${VELLUM_WINDOWS_PREFIX}/lib")
  message(FATAL_ERROR
    "VELLUM_WINDOWS_PREFIX=${VELLUM_WINDOWS_PREFIX} holds no libraries. Run "
    "scripts/windows-deps.sh and pass the prefix it prints on its last line.")
endif()
set(VELLUM_WINDOWS_PREFIX "${VELLUM_WINDOWS_PREFIX}" CACHE PATH
  "Prefix of the cross-built Windows libraries (printed by scripts/windows-deps.sh)")
set(ENV{VELLUM_WINDOWS_PREFIX} "${VELLUM_WINDOWS_PREFIX}")
# No IN_LIST: the libraries' own projects may predate the policy it needs.
list(FIND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELLUM_WINDOWS_PREFIX _vellum_index)
if(_vellum_index EQUAL -1)
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELLUM_WINDOWS_PREFIX)
endif()

# Libraries, headers and packages come from the prefix and the MinGW-w64
# runtime only, never from the Linux system; programs are the build machine's.
set(CMAKE_FIND_ROOT_PATH "${VELLUM_WINDOWS_PREFIX}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The build machine's pkg-config, pointed at the prefix alone: PKG_CONFIG_PATH
# is searched before PKG_CONFIG_LIBDIR, so a value inherited from the shell
# could bring in Linux .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${VELLUM_WINDOWS_PREFIX}/lib/pkgconfig:${VELLUM_WINDOWS_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Static libgcc, libstdc++ and winpthread: the .exe runs without MinGW DLLs
# beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

get_filename_component(_vellum_source_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_vellum_source_root}/scripts/wine.sh")

# gtest_discover_tests lists a test binary's tests by running it, here under
# Wine: do that when ctest starts rather than after every link, so a build
# needs no Wine and a slow first Wine start does not fail the build.
if(NOT DEFINED CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE)
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
