# Install rules of the whole project, the CMake package config, the pkg-config
# files and the Debian packaging. Installed layout under the prefix, with the
# install component of each part (each component is one Debian package, see
# packaging.cmake):
#   programs        bin/quarn-data, bin/quarn-cli, bin/quarn-benchmark,
#                   share/man/man1/ (their pages, compressed),
#                   lib/systemd/system/quarn-data.service,
#                   share/doc/quarn-data/copyright (the licence)
#   shared_library  lib/libquarn_string.so.1 (SONAME) and its versioned file
#   development     lib/libquarn_store.a, libquarn_pattern.a, libquarn_journal.a,
#                   libquarn_sync.a, libquarn_console.a, libquarn_client.a,
#                   libquarn_string.a
#                   and the libquarn_string.so link; include/quarn-data/
#                   store.h (the C entry points), client.h, string.h,
#                   protocol/port.h (client.h's default port);
#                   lib/cmake/quarn-data/ (targets quarn::store,
#                   quarn::client, quarn::string, quarn::string_shared;
#                   quarn::pattern, quarn::journal, quarn::sync and
#                   quarn::console come with quarn::store);
#                   lib/pkgconfig/ quarn-store.pc, quarn-client.pc, quarn-string.pc
# A plain install (`cmake --install`, `make install`) installs all three; the
# Debian packages' own files (each package's copyright and changelog, lintian's
# overrides, the README of quarn-data) are installed only by cpack, which asks
# for each component by name.
include(CMakePackageConfigHelpers)

set(QUARN_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quarn-data)
set(QUARN_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(QUARN_PACKAGE_FILES ${CMAKE_CURRENT_LIST_DIR}/debian)

# The programs: the server always, the client and the load tool when they were
# built (they are left out when their libraries are missing).
install(TARGETS quarn-data RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
foreach(program quarn-cli quarn-benchmark)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  endif()
endforeach()

# The embeddable libraries, with names that read well after the namespace.
set_target_properties(quarn_store PROPERTIES EXPORT_NAME store)
set_target_properties(quarn_pattern PROPERTIES EXPORT_NAME pattern)
set_target_properties(quarn_journal PROPERTIES EXPORT_NAME journal)
set_target_properties(quarn_sync PROPERTIES EXPORT_NAME sync)
set_target_properties(quarn_console PROPERTIES EXPORT_NAME console)
set_target_properties(quarn_client PROPERTIES EXPORT_NAME client)
set_target_properties(quarn_string PROPERTIES EXPORT_NAME string)
set_target_properties(quarn_string_shared PROPERTIES EXPORT_NAME string_shared)
install(TARGETS quarn_store quarn_pattern quarn_journal quarn_sync quarn_console quarn_client quarn_string
  quarn_string_shared
  EXPORT quarn-data-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT shared_library
    NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Installed as <quarn-data/store.h>, <quarn-data/client.h> and
# <quarn-data/string.h>; the include path is the prefix's include/, never
# include/quarn-data/, whose string.h would hide the C library's. The store's
# installed header is its C header alone: data_store and the lock stay inside.
install(FILES ${PROJECT_SOURCE_DIR}/store/store_c.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarn-data RENAME store.h COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/client/client.h ${PROJECT_SOURCE_DIR}/util/string.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarn-data COMPONENT development)
# client.h includes "protocol/port.h", which the compiler looks for beside it
# first, as in the tree.
install(FILES ${PROJECT_SOURCE_DIR}/protocol/port.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarn-data/protocol COMPONENT development)

install(EXPORT quarn-data-targets
  NAMESPACE quarn::
  FILE quarn-data-targets.cmake
  DESTINATION ${QUARN_CONFIG_DIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quarn-data-config.cmake.in
  ${PROJECT_BINARY_DIR}/quarn-data-config.cmake
  INSTALL_DESTINATION ${QUARN_CONFIG_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quarn-data-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/quarn-data-config.cmake
  ${PROJECT_BINARY_DIR}/quarn-data-config-version.cmake
  DESTINATION ${QUARN_CONFIG_DIR}
  COMPONENT development)

# The .pc files find the prefix from their own place, so one build installs
# correctly under any --prefix and inside the Debian package.
file(RELATIVE_PATH QUARN_PKGCONFIG_TO_PREFIX /${QUARN_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" QUARN_PKGCONFIG_TO_PREFIX "${QUARN_PKGCONFIG_TO_PREFIX}")
foreach(pc quarn-store quarn-client quarn-string)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${QUARN_PKGCONFIG_DIR}
    COMPONENT development)
endforeach()

# quarn_gzip(source output): compresses source into output at build time, as
# Debian installs man pages and changelogs; gzip -n leaves the name and time
# stamp out, so a file always gives the same bytes.
find_program(QUARN_GZIP gzip REQUIRED)
mark_as_advanced(QUARN_GZIP)
set(QUARN_COMPRESSED_FILES "")
function(quarn_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${QUARN_GZIP} -9nc ${source} > ${output}
    DEPENDS ${source})
  set(QUARN_COMPRESSED_FILES ${QUARN_COMPRESSED_FILES} ${output} PARENT_SCOPE)
endfunction()

# The man page of each program built.
set(QUARN_MAN_PAGES "")
foreach(program quarn-data quarn-cli quarn-benchmark)
  if(TARGET ${program})
    quarn_gzip(${PROJECT_SOURCE_DIR}/man/${program}.1 ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
    list(APPEND QUARN_MAN_PAGES ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
  endif()
endforeach()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
install(FILES ${QUARN_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)

# The service unit names the server where this install puts it: the prefix is
# the one given at install time (`cmake --install --prefix`, /usr in the
# Debian package), not the one the build was configured with. Each
# destination gets its own copy in the build tree, so installs into several
# places at once do not write the same file.
install(CODE "set(QUARN_UNIT_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/quarn-data.service.in\")
  set(QUARN_UNIT_STAGING \"${PROJECT_BINARY_DIR}/unit\")
  set(QUARN_BINDIR \"${CMAKE_INSTALL_BINDIR}\")" COMPONENT programs)
install(CODE [[
  string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  if(IS_ABSOLUTE "${QUARN_BINDIR}")
    set(QUARN_SERVER_PATH "${QUARN_BINDIR}/quarn-data")
  else()
    set(QUARN_SERVER_PATH "${CMAKE_INSTALL_PREFIX}/${QUARN_BINDIR}/quarn-data")
  endif()
  configure_file(${QUARN_UNIT_TEMPLATE} ${QUARN_UNIT_STAGING}/${destination}/quarn-data.service
    @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
    FILES ${QUARN_UNIT_STAGING}/${destination}/quarn-data.service)
]] COMPONENT programs)

# The licence, as the machine-readable copyright file Debian reads from
# share/doc/<package>/copyright.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE QUARN_LICENSE)
string(REGEX REPLACE "\n$" "" QUARN_LICENSE "${QUARN_LICENSE}")
string(REGEX REPLACE "\n\n" "\n.\n" QUARN_LICENSE "${QUARN_LICENSE}")
string(REPLACE "\n" "\n " QUARN_LICENSE "${QUARN_LICENSE}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: quarn-data

Files: *
Copyright: 2026 The quarn-data developers
License: BSD-2-Clause
 ${QUARN_LICENSE}
")
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT programs)

include(${CMAKE_CURRENT_LIST_DIR}/packaging.cmake)
add_custom_target(quarn_compressed_files ALL DEPENDS ${QUARN_COMPRESSED_FILES})
