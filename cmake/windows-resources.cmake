# The Windows programs' resources: the application manifest
# (src/windows/vellum.manifest) and a version resource whose text is the one
# `vellum version` prints (version::String()), built from the same configure
# values as src/version/build_info.cpp. Included by the top-level
# CMakeLists.txt after the programs' targets, for WIN32 only; windres is the
# toolchain's CMAKE_RC_COMPILER (cmake/mingw-w64.cmake).
enable_language(RC)

# version::detail::versionFrom: the build-time text without one leading "v";
# else, as a build from a source tree has no module version, the fallback
# that version.cpp names.
function(_vellum_version_text out)
  if(NOT VELLUM_VERSION_TEXT STREQUAL "")
    string(REGEX REPLACE "^v" "" version "${VELLUM_VERSION_TEXT}")
  else()
    file(STRINGS "${PROJECT_SOURCE_DIR}/src/version/version.cpp" fallback REGEX "kFallback = \"[^\"]*\"")
    string(REGEX REPLACE ".*kFallback = \"([^\"]*)\".*" "\\1" version "${fallback}")
    if(version STREQUAL "")
      message(FATAL_ERROR "cmake/windows-resources.cmake: no kFallback in src/version/version.cpp")
    endif()
  endif()
  # commitFrom: the build-time commit, else the revision's first 8
  # characters, "-dirty" for a tree with uncommitted changes.
  get_directory_property(revision DIRECTORY "${PROJECT_SOURCE_DIR}/src/version" DEFINITION VELLUM_VCS_REVISION)
  get_directory_property(modified DIRECTORY "${PROJECT_SOURCE_DIR}/src/version" DEFINITION VELLUM_VCS_MODIFIED)
  if(NOT VELLUM_COMMIT STREQUAL "")
    set(commit "${VELLUM_COMMIT}")
  else()
    string(SUBSTRING "${revision}" 0 8 commit)
    if(NOT commit STREQUAL "" AND modified STREQUAL "true")
      string(APPEND commit "-dirty")
    endif()
  endif()
  # format: "+commit" only after a pre-release version that has no "+" and
  # does not hold the commit already.
  string(REGEX REPLACE "-dirty$" "" bare "${commit}")
  string(FIND "${version}" "-" dash)
  string(FIND "${version}" "+" plus)
  string(FIND "${version}" "${bare}" holds)
  if(NOT commit STREQUAL "" AND NOT dash EQUAL -1 AND plus EQUAL -1 AND holds EQUAL -1)
    string(APPEND version "+${commit}")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# A string literal's contents for windres: quotes doubled, backslashes
# escaped.
function(_vellum_rc_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

_vellum_version_text(_vellum_version)
# FILEVERSION takes the leading MAJOR.MINOR.PATCH digits (those present;
# the rest 0), each a 16-bit number, and 0 for the fourth.
string(REGEX MATCH "^([0-9]+)?(\\.([0-9]+))?(\\.([0-9]+))?" _vellum_digits "${_vellum_version}")
set(VELLUM_RC_NUMERIC_VERSION "")
foreach(_vellum_part IN ITEMS "${CMAKE_MATCH_1}" "${CMAKE_MATCH_3}" "${CMAKE_MATCH_5}")
  if(_vellum_part STREQUAL "")
    set(_vellum_part 0)
  endif()
  # Leading zeros would make windres read the number as octal.
  math(EXPR _vellum_part "${_vellum_part}")
  if(_vellum_part GREATER 65535)
    message(FATAL_ERROR "The version ${_vellum_version} does not fit a Windows file version (each part at most 65535)")
  endif()
  string(APPEND VELLUM_RC_NUMERIC_VERSION "${_vellum_part},")
endforeach()
string(APPEND VELLUM_RC_NUMERIC_VERSION "0")
# A version with a pre-release part ("0.3.0-dev") says so in the flags.
if(_vellum_version MATCHES "^[^+]*-")
  set(VELLUM_RC_FILE_FLAGS VS_FF_PRERELEASE)
else()
  set(VELLUM_RC_FILE_FLAGS 0)
endif()
_vellum_rc_string(VELLUM_RC_VERSION_TEXT "${_vellum_version}")
set(VELLUM_RC_MANIFEST "${PROJECT_SOURCE_DIR}/src/windows/vellum.manifest")

# vellum_windows_resources(TARGET DESCRIPTION): the manifest and the version
# resource linked into the program TARGET.exe.
function(vellum_windows_resources target description)
  set(VELLUM_RC_NAME "${target}")
  set(VELLUM_RC_FILE_NAME "${target}.exe")
  _vellum_rc_string(VELLUM_RC_DESCRIPTION "${description}")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/windows-resources/${target}.rc")
  configure_file("${PROJECT_SOURCE_DIR}/src/windows/program.rc.in" "${rc}" @ONLY)
  # windres leaves no dependency file: the manifest is named here.
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${VELLUM_RC_MANIFEST}")
  target_sources(${target} PRIVATE "${rc}")
endfunction()

if(TARGET vellum)
  vellum_windows_resources(vellum "vellum: client of a verified SSH key directory")
endif()
if(TARGET vellum-authorized-keys)
  vellum_windows_resources(vellum-authorized-keys "vellum-authorized-keys: sshd's AuthorizedKeysCommand for vellum")
endif()
