# Where `cmake --install` puts things, in the layout OpenSSH's and GnuPG's
# packages use, and the Debian package made from the same rules:
#   cpack -G DEB       (in the build directory)
include(GNUInstallDirs)

option(VELLUM_INSTALL_DEVSERVER "Install vellum-devserver and its man page (for development and demos)" OFF)

# Man pages and the changelog are installed gzipped, as Debian's tools and
# man expect; -n keeps the name and time out, so the bytes are reproducible.
find_program(VELLUM_GZIP gzip REQUIRED)
set(VELLUM_GZIPPED_DIR ${PROJECT_BINARY_DIR}/gzipped)
function(vellum_gzipped source out)
  set(target ${VELLUM_GZIPPED_DIR}/${out}.gz)
  add_custom_command(OUTPUT ${target}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELLUM_GZIPPED_DIR}
    COMMAND ${VELLUM_GZIP} -9nc ${PROJECT_SOURCE_DIR}/${source} > ${target}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
  set_property(GLOBAL APPEND PROPERTY VELLUM_GZIPPED_FILES ${target})
endfunction()
vellum_gzipped(doc/vellum.1 vellum.1)
vellum_gzipped(doc/changelog changelog)

install(TARGETS vellum RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VELLUM_GZIPPED_DIR}/vellum.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VELLUM_GZIPPED_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# sshd's AuthorizedKeysCommand, beside vellum; sshd wants it owned by root
# and writable by nobody else, as installed files are.
if(TARGET vellum-authorized-keys)
  install(TARGETS vellum-authorized-keys RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  vellum_gzipped(doc/vellum-authorized-keys.8 vellum-authorized-keys.8)
  install(FILES ${VELLUM_GZIPPED_DIR}/vellum-authorized-keys.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/completion/vellum)
  install(FILES completion/vellum DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
# Where Debian's zsh and fish look for completions that packages ship.
install(FILES completion/_vellum DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES completion/vellum.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES README.md doc/examples/pinned DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The machine-readable form Debian's tools read, beside the licence itself.
install(FILES doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES doc/examples/vellum-refresh.service doc/examples/vellum-refresh.timer
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

if(VELLUM_INSTALL_DEVSERVER AND TARGET vellum-devserver)
  install(TARGETS vellum-devserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  vellum_gzipped(doc/vellum-devserver.1 vellum-devserver.1)
  install(FILES ${VELLUM_GZIPPED_DIR}/vellum-devserver.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
get_property(vellum_gzipped_files GLOBAL PROPERTY VELLUM_GZIPPED_FILES)
add_custom_target(vellum_gzipped_docs ALL DEPENDS ${vellum_gzipped_files})

# The package's library dependencies come from dpkg-shlibdeps over what is
# linked; the programs it runs are named here.
set(CPACK_PACKAGE_NAME vellum)
set(CPACK_PACKAGE_VERSION ${VELLUM_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "vellum developers")
set(CPACK_PACKAGE_CONTACT "vellum developers <vellum-dev@vellum.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client of a verified SSH key directory")
# The long description, wrapped below 80 columns as dpkg shows it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vellum publishes your SSH and OpenPGP public keys as a signed keyset in a
key directory with a transparency log, and verifies other people's keysets
before it lists them, exports them for gpg --import or installs them in a
server's authorized_keys.
.
vellum-authorized-keys serves verified keys to sshd as its
AuthorizedKeysCommand, from a verified cache while the directory is down.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssh-client")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnupg, bash-completion")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
