# vellum_library(NAME SOURCES ... DEPS ...): the library target vellum_NAME for
# one namespace. Public headers live beside the sources and are included as
# "NAME/header.h" from src/.
function(vellum_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vellum_${name} STATIC ${ARG_SOURCES})
  target_include_directories(vellum_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vellum_${name} PUBLIC vellum_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vellum_test(NAME SOURCES ... DEPS ... [LABELS ...] [PROPERTIES ...]): one
# GoogleTest binary, registered with CTest, linked with the shared test
# support of tests/support; PROPERTIES are further CTest properties of its
# tests. Binaries named e2e_* get the label "e2e", so that a
# run can leave out the end-to-end tests (ctest -LE e2e). Binaries named
# *_linux_test hold the tests that need Linux programs (ssh-keygen, ssh-agent,
# gpg, openssl, a shell), a terminal or POSIX-only calls: they are not built
# for Windows and carry the label "linux-tools" (ctest -L linux-tools lists
# them).
function(vellum_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  if(name MATCHES "^e2e_")
    list(APPEND ARG_LABELS e2e)
  endif()
  if(name MATCHES "_linux_test$")
    if(WIN32)
      return()
    endif()
    list(APPEND ARG_LABELS linux-tools)
  endif()
  # A Windows test binary built on a Unix host runs under Wine, which shows
  # the host's root as drive Z:; naming it keeps these paths valid whatever
  # the current drive is.
  set(host_root "")
  if(WIN32 AND CMAKE_HOST_UNIX)
    set(host_root "Z:")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE vellum_options ${ARG_DEPS} vellum_test_support GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VELLUM_TEST_DATA="${host_root}${PROJECT_SOURCE_DIR}/tests/data"
    VELLUM_BINARY_DIR="${host_root}${PROJECT_BINARY_DIR}")
  if(ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${ARG_LABELS}" ${ARG_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
  endif()
endfunction()
