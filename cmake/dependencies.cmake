# Third-party libraries, all from Debian packages (scripts/setup.sh installs
# them), or with -DVELLUM_STATIC=ON the static ones built from the same
# packages' sources (cmake/static.cmake).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(tl-expected REQUIRED)
if(VELLUM_STATIC)
  include(${CMAKE_CURRENT_LIST_DIR}/static.cmake)
  find_package(fmt REQUIRED PATHS ${VELLUM_STATIC_PREFIX} NO_DEFAULT_PATH)
  find_package(simdjson REQUIRED PATHS ${VELLUM_STATIC_PREFIX} NO_DEFAULT_PATH)
  # libcurl's own CMake package would look for OpenSSL on the system; its .pc
  # names the static archives in the prefix.
  pkg_check_modules(VELLUM_STATIC_CURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)
  add_library(CURL::libcurl INTERFACE IMPORTED GLOBAL)
  target_link_libraries(CURL::libcurl INTERFACE PkgConfig::VELLUM_STATIC_CURL)
else()
  find_package(fmt REQUIRED)
  find_package(simdjson REQUIRED)
  find_package(CURL REQUIRED)
endif()
pkg_check_modules(BOTAN REQUIRED IMPORTED_TARGET botan-2)
pkg_check_modules(RNP REQUIRED IMPORTED_TARGET librnp)

# Debian's cpp-httplib is a compiled library: its header declares what
# libcpp-httplib.so defines, and the package's own defines change the class
# layouts, so every user must compile with them and link the library. The
# static prefix holds the same, built against its static OpenSSL.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
add_library(vellum_httplib INTERFACE)
target_link_libraries(vellum_httplib INTERFACE PkgConfig::CPP_HTTPLIB Threads::Threads)
