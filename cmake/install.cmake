# Where `cmake --install` puts things, in the layout OpenSSH's and GnuPG's
# packages use, and the Debian package made from the same rules:
#   cpack -G DEB       (in the build directory)
include(GNUInstallDirs)

option(VELLUM_INSTALL_DEVSERVER "Install vellum-devserver and its man page (for development and demos)" OFF)

install(TARGETS vellum RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(page vellum.1)
  if(EXISTS ${PROJECT_SOURCE_DIR}/doc/${page})
    install(FILES doc/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
# sshd's AuthorizedKeysCommand, beside vellum; sshd wants it owned by root
# and writable by nobody else, as installed files are.
if(TARGET vellum-authorized-keys)
  install(TARGETS vellum-authorized-keys RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES doc/vellum-authorized-keys.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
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
  if(EXISTS ${PROJECT_SOURCE_DIR}/doc/vellum-devserver.1)
    install(FILES doc/vellum-devserver.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()

# The package's library dependencies come from dpkg-shlibdeps over what is
# linked; the programs it runs are named here.
set(CPACK_PACKAGE_NAME vellum)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vellum developers")
set(CPACK_PACKAGE_CONTACT "vellum developers <vellum-dev@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client of a verified SSH key directory")
set(CPACK_PACKAGE_DESCRIPTION
    "vellum publishes your SSH and OpenPGP public keys as a signed keyset in a key directory\
 with a transparency log, and verifies other people's keysets before it lists them, exports\
 them for gpg --import or installs them in a server's authorized_keys. vellum-authorized-keys\
 serves verified keys to sshd as its AuthorizedKeysCommand, from a verified cache while the\
 directory is down.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssh-client")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnupg")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
