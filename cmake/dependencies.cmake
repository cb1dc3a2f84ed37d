# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
find_package(CURL REQUIRED)
find_package(simdjson REQUIRED)
pkg_check_modules(BOTAN REQUIRED IMPORTED_TARGET botan-2)
pkg_check_modules(RNP REQUIRED IMPORTED_TARGET librnp)

# Debian's cpp-httplib is a compiled library: its header declares what
# libcpp-httplib.so defines, and the package's own defines change the class
# layouts, so every user must compile with them and link the library.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
add_library(vellum_httplib INTERFACE)
target_link_libraries(vellum_httplib INTERFACE PkgConfig::CPP_HTTPLIB Threads::Threads)
