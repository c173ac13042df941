# Installation and Debian packages.
#
# `cmake --install build --prefix /usr` (with DESTDIR for a staging tree)
# lays both programs out as Debian expects; scripts/package turns the two
# install components, `quillet` and `kivserverconsole`, into one .deb each
# with CPack. Paths outside the prefix (/etc, /lib/systemd) are absolute on
# purpose: a daemon's configuration and its unit have one place on Debian
# whatever the prefix, and DESTDIR still moves them into a staging tree.
#
# Layout:
#   sbin/quillet                              the daemon (run by root, system)
#   /etc/quillet/{quillet.toml,conf.d,templates}   conffiles
#   /etc/default/quillet                      extra options for the unit
#   /lib/systemd/system/quillet.service
#   lib/kivserverconsole/kivserverconsole     the console and, beside it, the
#   lib/kivserverconsole/kivcore/*.so         libraries it loads ($ORIGIN/kivcore)
#   lib/kivserverconsole/KIVServerConsoleConfig.txt -> /etc/kivserverconsole/...
#   bin/kivserverconsole                      wrapper that starts the console by
#                                             its full path (see the wrapper)
#   share/doc/<package>/                      docs, copyright, changelog.Debian.gz
#   share/man/man8/quillet.8.gz, man1/kivserverconsole.1.gz

include(GNUInstallDirs)

set(QUILLET_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(QUILLET_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${QUILLET_PACKAGING_OUT})

# ---------------------------------------------------------------------------
# quillet
# ---------------------------------------------------------------------------

# No RPATH: the daemon links only static libraries of its own and system
# libraries; an install clears whatever the build tree carried.
set_target_properties(quillet PROPERTIES INSTALL_RPATH "")
install(TARGETS quillet RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT quillet)

install(FILES ${QUILLET_PACKAGING_DIR}/quillet/quillet.toml
  DESTINATION /etc/quillet COMPONENT quillet)
install(DIRECTORY ${QUILLET_PACKAGING_DIR}/quillet/conf.d ${QUILLET_PACKAGING_DIR}/quillet/templates
  DESTINATION /etc/quillet COMPONENT quillet)
install(FILES ${QUILLET_PACKAGING_DIR}/quillet/default RENAME quillet
  DESTINATION /etc/default COMPONENT quillet)
install(FILES ${QUILLET_PACKAGING_DIR}/systemd/quillet.service
  DESTINATION /lib/systemd/system COMPONENT quillet)

# Every page that an installed page or man page refers to is installed
# too (tests/package/doc-links checks it).
set(_quillet_doc ${CMAKE_INSTALL_DATADIR}/doc/quillet)
install(FILES
  ${CMAKE_SOURCE_DIR}/docs/configuration.md
  ${CMAKE_SOURCE_DIR}/docs/options.md
  ${CMAKE_SOURCE_DIR}/docs/template-resources.md
  ${CMAKE_SOURCE_DIR}/docs/templates.md
  ${CMAKE_SOURCE_DIR}/docs/etcd.md
  ${CMAKE_SOURCE_DIR}/docs/redis.md
  ${CMAKE_SOURCE_DIR}/docs/zookeeper.md
  ${CMAKE_SOURCE_DIR}/docs/env-and-file.md
  ${CMAKE_SOURCE_DIR}/docs/aws-backends.md
  ${CMAKE_SOURCE_DIR}/docs/http-backends.md
  ${CMAKE_SOURCE_DIR}/docs/observability.md
  ${CMAKE_SOURCE_DIR}/docs/fleet.md
  ${CMAKE_SOURCE_DIR}/docs/exec.md
  ${CMAKE_SOURCE_DIR}/docs/packaging.md
  DESTINATION ${_quillet_doc} COMPONENT quillet)
# The demo set-up (relative paths, run from its own directory).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/
  DESTINATION ${_quillet_doc}/examples COMPONENT quillet
  PATTERN output EXCLUDE
  PATTERN .gitignore EXCLUDE)

# ---------------------------------------------------------------------------
# kivserverconsole
# ---------------------------------------------------------------------------

# The console finds its configuration file and its kivcore/ libraries beside
# the program (argv[0] and $ORIGIN/kivcore), so it keeps that layout in a
# private directory. /usr/bin holds a wrapper that starts it by that path.
set(_kiv_libexec ${CMAKE_INSTALL_LIBDIR}/kivserverconsole)
if(CMAKE_INSTALL_LIBDIR MATCHES "^lib/")
  # Debian's multiarch libdir is for public libraries; a program's private
  # directory is /usr/lib/<program>.
  set(_kiv_libexec lib/kivserverconsole)
endif()
install(TARGETS kivserverconsole RUNTIME DESTINATION ${_kiv_libexec} COMPONENT kivserverconsole)
install(TARGETS kivplatform kivrestapi
  LIBRARY DESTINATION ${_kiv_libexec}/kivcore COMPONENT kivserverconsole NAMELINK_SKIP)

# The wrapper names the program's path under the prefix given at install
# time (cmake --install --prefix, CPack), so it is written then.
install(CODE "
  set(KIVSERVERCONSOLE_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${_kiv_libexec}/kivserverconsole\")
  set(_wrapper \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kivserverconsole\")
  message(STATUS \"Installing: \${_wrapper}\")
  configure_file(\"${QUILLET_PACKAGING_DIR}/kivserverconsole/kivserverconsole.in\"
    \"\${_wrapper}\" @ONLY)
  file(CHMOD \"\${_wrapper}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_wrapper}\")
  " COMPONENT kivserverconsole)

install(FILES ${QUILLET_PACKAGING_DIR}/kivserverconsole/KIVServerConsoleConfig.txt
  DESTINATION /etc/kivserverconsole COMPONENT kivserverconsole)
# The configuration file "beside the program" is the one in /etc.
file(CREATE_LINK /etc/kivserverconsole/KIVServerConsoleConfig.txt
  ${QUILLET_PACKAGING_OUT}/KIVServerConsoleConfig.txt SYMBOLIC)
install(FILES ${QUILLET_PACKAGING_OUT}/KIVServerConsoleConfig.txt
  DESTINATION ${_kiv_libexec} COMPONENT kivserverconsole)

set(_kiv_doc ${CMAKE_INSTALL_DATADIR}/doc/kivserverconsole)
install(FILES
  ${CMAKE_SOURCE_DIR}/docs/console.md
  ${CMAKE_SOURCE_DIR}/docs/kiv-rest-protocol.md
  DESTINATION ${_kiv_doc} COMPONENT kivserverconsole)

# ---------------------------------------------------------------------------
# Both: copyright, changelog.Debian.gz, man pages
# ---------------------------------------------------------------------------

find_program(GZIP_PROGRAM gzip REQUIRED)

# The packages carry the project's version; the changelog's latest entry
# must name the same one.
file(STRINGS ${QUILLET_PACKAGING_DIR}/debian/changelog _changelog_top LIMIT_COUNT 1)
if(NOT _changelog_top MATCHES "^quillet \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/debian/changelog: the latest entry is not for version "
    "${PROJECT_VERSION}; add one before building packages")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${QUILLET_PACKAGING_DIR}/debian/changelog)

# changelog.Debian.gz: compressed without name or time stamp (gzip -n), so
# the package is reproducible.
add_custom_command(
  OUTPUT ${QUILLET_PACKAGING_OUT}/changelog.Debian.gz
  COMMAND ${GZIP_PROGRAM} -9n -c ${QUILLET_PACKAGING_DIR}/debian/changelog
    > ${QUILLET_PACKAGING_OUT}/changelog.Debian.gz
  DEPENDS ${QUILLET_PACKAGING_DIR}/debian/changelog
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(quillet_changelog ALL DEPENDS ${QUILLET_PACKAGING_OUT}/changelog.Debian.gz)

foreach(_pkg quillet kivserverconsole)
  install(FILES ${QUILLET_PACKAGING_DIR}/debian/copyright
    ${QUILLET_PACKAGING_OUT}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_pkg} COMPONENT ${_pkg})
  install(FILES ${QUILLET_PACKAGING_DIR}/debian/${_pkg}.lintian-overrides RENAME ${_pkg}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${_pkg})
endforeach()

# Man pages: Markdown in docs/man, turned into roff by go-md2man and
# compressed with gzip -9n. Part of the default build when go-md2man is
# there; without it the pages are neither built nor installed.
find_program(GO_MD2MAN go-md2man)
if(GO_MD2MAN)
  # The date in the page footer; string(TIMESTAMP) honours SOURCE_DATE_EPOCH.
  string(TIMESTAMP QUILLET_MAN_DATE "%B %Y" UTC)
  set(_man_outputs)
  foreach(_page quillet.8 kivserverconsole.1)
    string(REGEX REPLACE "^(.*)\\.([0-9])$" "\\1" _name ${_page})
    string(REGEX REPLACE "^(.*)\\.([0-9])$" "\\2" _section ${_page})
    if(_name STREQUAL "quillet")
      set(_component quillet)
    else()
      set(_component kivserverconsole)
    endif()
    set(_md ${CMAKE_SOURCE_DIR}/docs/man/${_page}.md)
    set(_md_out ${CMAKE_BINARY_DIR}/man/${_page}.md)
    set(_roff ${CMAKE_BINARY_DIR}/man/${_page})
    # The version and date go into the title line.
    configure_file(${_md} ${_md_out} @ONLY)
    add_custom_command(
      OUTPUT ${_roff} ${_roff}.gz
      COMMAND ${GO_MD2MAN} -in ${_md_out} -out ${_roff}
      COMMAND ${GZIP_PROGRAM} -9n -c ${_roff} > ${_roff}.gz
      DEPENDS ${_md_out}
      COMMENT "Generating man page ${_page}"
      VERBATIM)
    list(APPEND _man_outputs ${_roff} ${_roff}.gz)
    install(FILES ${_roff}.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section} COMPONENT ${_component})
  endforeach()
  add_custom_target(man ALL DEPENDS ${_man_outputs})
else()
  message(STATUS "go-md2man not found: man pages are not built")
endif()

# ---------------------------------------------------------------------------
# Debian packages (CPack DEB generator, one package per component)
# ---------------------------------------------------------------------------

# Maintainer scripts and conffiles per package. CPack copies the control
# files as they are, so they are made here with the right permissions.
set(QUILLET_DEB_CONTROL_DIR ${QUILLET_PACKAGING_OUT}/control)
foreach(_pkg quillet kivserverconsole)
  set(_dir ${QUILLET_DEB_CONTROL_DIR}/${_pkg})
  file(MAKE_DIRECTORY ${_dir})
  foreach(_script postinst prerm postrm)
    if(EXISTS ${QUILLET_PACKAGING_DIR}/debian/${_pkg}.${_script})
      file(COPY_FILE ${QUILLET_PACKAGING_DIR}/debian/${_pkg}.${_script} ${_dir}/${_script})
      file(CHMOD ${_dir}/${_script} PERMISSIONS
        OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endforeach()
# Every file the packages put under /etc is a conffile.
file(GLOB _quillet_etc CONFIGURE_DEPENDS RELATIVE ${QUILLET_PACKAGING_DIR}/quillet
  ${QUILLET_PACKAGING_DIR}/quillet/conf.d/* ${QUILLET_PACKAGING_DIR}/quillet/templates/*)
list(TRANSFORM _quillet_etc PREPEND /etc/quillet/)
list(APPEND _quillet_etc /etc/quillet/quillet.toml /etc/default/quillet)
list(SORT _quillet_etc)
list(JOIN _quillet_etc "\n" _conffiles)
file(WRITE ${QUILLET_DEB_CONTROL_DIR}/quillet/conffiles "${_conffiles}\n")
file(WRITE ${QUILLET_DEB_CONTROL_DIR}/kivserverconsole/conffiles
  "/etc/kivserverconsole/KIVServerConsoleConfig.txt\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${QUILLET_PACKAGING_DIR}/debian/quillet.postinst
  ${QUILLET_PACKAGING_DIR}/debian/quillet.prerm
  ${QUILLET_PACKAGING_DIR}/debian/quillet.postrm
  ${QUILLET_PACKAGING_DIR}/debian/kivserverconsole.postrm)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The quillet developers")
# Who answers for the packages; a release build names its own.
set(QUILLET_DEB_MAINTAINER "quillet developers <quillet@example.org>"
  CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${QUILLET_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package tree is stripped (lintian refuses unstripped binaries); the
# build tree keeps its debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL quillet kivserverconsole)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Both packages come from this one source tree.
set(CPACK_DEBIAN_PACKAGE_SOURCE quillet)
# Dependencies come from the binaries (dpkg-shlibdeps), never a hand-kept
# list; the one exception is libcurl, which the daemon opens at run time
# (quillet/net/curl_library.h) and so does not name among its libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The console's kivcore libraries are found through its $ORIGIN run path in
# the package tree itself and need no dependency.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_QUILLET_PACKAGE_NAME quillet)
set(CPACK_DEBIAN_QUILLET_PACKAGE_SECTION admin)
# 7.85 for CURLOPT_PROTOCOLS_STR; the OpenSSL flavour, as built against.
set(CPACK_DEBIAN_QUILLET_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
set(CPACK_COMPONENT_QUILLET_DESCRIPTION
  "configuration daemon that renders files from key-value stores
quillet keeps local configuration files up to date from values held in a
key-value backend: etcd, Consul, Vault, Redis, ZooKeeper, DynamoDB, the SSM
Parameter Store, Rancher metadata, the environment or local YAML and JSON
files. Each managed file is a template resource rendered through a Go
text/template compatible engine, compared with the installed file, checked,
atomically replaced and followed by a reload command; once, on an interval
or whenever the backend reports a change.")
set(CPACK_DEBIAN_QUILLET_PACKAGE_CONTROL_EXTRA
  ${QUILLET_DEB_CONTROL_DIR}/quillet/postinst
  ${QUILLET_DEB_CONTROL_DIR}/quillet/prerm
  ${QUILLET_DEB_CONTROL_DIR}/quillet/postrm
  ${QUILLET_DEB_CONTROL_DIR}/quillet/conffiles)

set(CPACK_DEBIAN_KIVSERVERCONSOLE_PACKAGE_NAME kivserverconsole)
set(CPACK_DEBIAN_KIVSERVERCONSOLE_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_KIVSERVERCONSOLE_DESCRIPTION
  "console for the KIV Server job-processing server
kivserverconsole submits jobs and runs workspaces on a KIV Server, fetches
job results, aborts jobs, lists and administers repositories, services and
workspaces, and enciphers passwords for its configuration file. It runs one
command from its command line, reads commands at a prompt, or runs a batch
file of commands.")
set(CPACK_DEBIAN_KIVSERVERCONSOLE_PACKAGE_CONTROL_EXTRA
  ${QUILLET_DEB_CONTROL_DIR}/kivserverconsole/postrm
  ${QUILLET_DEB_CONTROL_DIR}/kivserverconsole/conffiles)

include(CPack)
