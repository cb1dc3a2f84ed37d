# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
find_package(CURL REQUIRED)
find_package(simdjson REQUIRED)
pkg_check_modules(BOTAN REQUIRED IMPORTED_TARGET botan-2)
pkg_check_modules(RNP REQUIRED IMPORTED_TARGET librnp)

# cpp-httplib is header-only and ships no CMake package on Debian 12.
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
add_library(vellum_httplib INTERFACE)
target_include_directories(vellum_httplib SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
target_link_libraries(vellum_httplib INTERFACE Threads::Threads)
