# SPDX-License-Identifier: MIT
# Installation, and the Debian and RPM packages: cpack -G DEB and cpack -G RPM
# in the build folder. Both are reproducible: every date in them is
# SOURCE_DATE_EPOCH, which defaults to the time of the last commit.

include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/changelog.cmake)

set(MKBCRYPT_MAINTAINER "mkbcrypt maintainers <maintainers@mkbcrypt.invalid>"
    CACHE STRING "Maintainer of the Debian package and packager of the RPM: Name <address>")

# SOURCE_DATE_EPOCH, when the environment does not set it, is the time of the
# last commit, or in a source tarball (git archive dates every file so) the
# time of CHANGELOG.md. cpack reads it from CPackProjectConfig.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(MKBCRYPT_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
elseif(EXISTS ${PROJECT_SOURCE_DIR}/.git)
  # commit_time, as the release dates it: none of git's settings (a signature
  # shown among the log's lines) change it.
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/release/name.sh commit-time
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE MKBCRYPT_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT MKBCRYPT_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CHANGELOG.md MKBCRYPT_SOURCE_DATE_EPOCH "%s" UTC)
endif()
# The program, its manual page (which carries the version), and the
# documentation that a distribution ships with it.
mkbcrypt_write_changelogs(${PROJECT_SOURCE_DIR}/CHANGELOG.md mkbcrypt "${MKBCRYPT_MAINTAINER}" 1
                          ${MKBCRYPT_PACKAGE_VERSION} ${PROJECT_BINARY_DIR}/changelog
                          ${PROJECT_BINARY_DIR}/changelog.rpm)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
# The manual page is dated as the version it describes: the newest in
# CHANGELOG.md, or a snapshot's commit.
# Its footer, at 80 columns, has the source at the left and the date in the
# middle, from column 36: a snapshot's name after "mkbcrypt " would run into
# the date, so a name that long stands alone there.
set(MKBCRYPT_MANUAL_SOURCE "mkbcrypt ${MKBCRYPT_PACKAGE_VERSION}")
string(LENGTH "${MKBCRYPT_MANUAL_SOURCE}" source_length)
if(source_length GREATER 32)
  set(MKBCRYPT_MANUAL_SOURCE "${MKBCRYPT_PACKAGE_VERSION}")
endif()
configure_file(doc/mkbcrypt.1.in ${PROJECT_BINARY_DIR}/mkbcrypt.1 @ONLY)
# gzip -n leaves out the name and time, so the result depends on the content only.
add_custom_command(OUTPUT mkbcrypt.1.gz changelog.gz
                   COMMAND gzip -9nkf mkbcrypt.1 changelog
                   DEPENDS ${PROJECT_BINARY_DIR}/mkbcrypt.1 ${PROJECT_BINARY_DIR}/changelog
                   WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
                   COMMENT "Compressing the manual page and the changelog")
add_custom_target(compressed_docs ALL DEPENDS mkbcrypt.1.gz changelog.gz)

# What a static program holds of others' code, found from its link on a
# Debian system (dpkg and python3 at hand): linked-in/ gets NOTICES (the
# licence texts), copyright (the package's, naming each component),
# built-using, licences (one SPDX expression) and components.json. Elsewhere the copyright is mkbcrypt's own.
find_program(MKBCRYPT_DPKG_QUERY dpkg-query)
find_program(MKBCRYPT_PYTHON3 python3)
mark_as_advanced(MKBCRYPT_DPKG_QUERY MKBCRYPT_PYTHON3)
set(copyright_file doc/copyright)
if(NOT MKBCRYPT_LINK_MODE STREQUAL "dynamic" AND MKBCRYPT_DPKG_QUERY AND MKBCRYPT_PYTHON3)
  set(linked_in ${PROJECT_BINARY_DIR}/linked-in)
  add_custom_command(OUTPUT ${linked_in}/NOTICES ${linked_in}/copyright ${linked_in}/built-using
                            ${linked_in}/components.json ${linked_in}/licences
                     COMMAND ${MKBCRYPT_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/release/linked_in.py
                             ${PROJECT_BINARY_DIR}/mkbcrypt.map ${PROJECT_SOURCE_DIR} ${linked_in}
                     DEPENDS mkbcrypt ${PROJECT_SOURCE_DIR}/scripts/release/linked_in.py ${PROJECT_SOURCE_DIR}/doc/copyright
                             ${PROJECT_SOURCE_DIR}/LICENSE
                     COMMENT "Finding whose code the static program holds")
  add_custom_target(linked_in ALL DEPENDS ${linked_in}/NOTICES)
  set(copyright_file ${linked_in}/copyright)
  set(MKBCRYPT_BUILT_USING_FILE ${linked_in}/built-using)
endif()

# A distribution's own tools write the copyright, the changelog and the
# lintian overrides of its package (dh_installdocs, dh_installchangelogs,
# dh_lintian): each of the three can be left out of the install for them.
option(MKBCRYPT_INSTALL_COPYRIGHT "Install the copyright file under the documentation folder" ON)
option(MKBCRYPT_INSTALL_CHANGELOG "Install changelog.gz under the documentation folder" ON)
option(MKBCRYPT_INSTALL_LINTIAN_OVERRIDES "Install the lintian overrides of a static program" ON)
install(TARGETS mkbcrypt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/mkbcrypt.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(MKBCRYPT_INSTALL_COPYRIGHT)
  install(FILES ${copyright_file} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
if(MKBCRYPT_INSTALL_CHANGELOG)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
# lintian flags a static program, which this one is on purpose: no preloaded
# library (LD_PRELOAD, LD_LIBRARY_PATH) can run in the process that holds the
# password, and no dynamic loader's lazy binding leaves copies of it (the one
# stray copy the memory scan ever found came from that, in a dynamic build).
# Each link mode gets the overrides it needs, with the reason. lintian in
# Debian 12 and 13 takes a static PIE (an ET_DYN executable with no
# interpreter) for a library that lacks its prerequisites; later lintian
# knows it for a static program. Each reports the other's line as an unused
# override, an I: tag, which the checks leave out (tests/lib/lintian.py).
set(lintian_reason "Linked statically on purpose: no preloaded library can run in the process that holds the password.")
if(MKBCRYPT_LINK_MODE STREQUAL "static-pie")
  set(lintian_tags shared-library-lacks-prerequisites statically-linked-binary)
elseif(MKBCRYPT_LINK_MODE STREQUAL "static")
  set(lintian_tags statically-linked-binary)
endif()
if(DEFINED lintian_tags AND MKBCRYPT_INSTALL_LINTIAN_OVERRIDES)
  list(TRANSFORM lintian_tags REPLACE "(.+)" "mkbcrypt: \\1 [usr/bin/mkbcrypt]\n")
  list(JOIN lintian_tags "" lintian_lines)
  file(WRITE ${PROJECT_BINARY_DIR}/lintian-overrides "# ${lintian_reason}\n${lintian_lines}")
  install(FILES ${PROJECT_BINARY_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME mkbcrypt)
endif()

configure_file(cmake/CPackProjectConfig.cmake.in ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/date_packed_files.cmake)
# cpack writes no Built-Using field: a script adds it to the .deb it made.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/built_using.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VERSION ${MKBCRYPT_PACKAGE_VERSION})
set(CPACK_PACKAGE_NAME mkbcrypt)
set(CPACK_PACKAGE_VENDOR "The mkbcrypt authors")
# The packages' summary (the first line) and description (the rest), which
# the source package's control file takes too.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/description.txt description)
list(POP_FRONT description CPACK_PACKAGE_DESCRIPTION_SUMMARY)
list(JOIN description "\n" CPACK_PACKAGE_DESCRIPTION)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/description.txt)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MKBCRYPT_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# A cross build packs for its target; the toolchain file names the architecture.
if(DEFINED MKBCRYPT_DEBIAN_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MKBCRYPT_DEBIAN_ARCHITECTURE})
endif()
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies come from dpkg-shlibdeps, from what the binary really links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# RPM-based distributions do not ship statically linked programs (rpmlint
# calls one an error), so the RPM is packed from a dynamic build: the rpm
# preset, or -DMKBCRYPT_STATIC=OFF; CPackProjectConfig refuses any other.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_SUMMARY "Write the bcrypt hash of a password")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/changelog.rpm)
# The Debian-only files stay out of the RPM; directories that the system owns
# are not claimed.
set(CPACK_RPM_USER_FILELIST "%exclude /usr/share/lintian/overrides/mkbcrypt")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/lintian /usr/share/lintian/overrides)
set(CPACK_RPM_SPEC_MORE_DEFINE
    "Packager: ${MKBCRYPT_MAINTAINER}
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none")
include(CPack)
