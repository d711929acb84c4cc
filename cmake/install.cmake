# Install rules of the whole project, the CMake package config, the pkg-config
# files and the Debian packaging. Installed layout under the prefix:
#   bin/                      quarn-data, quarn-cli, quarn-benchmark
#   lib/                      libquarn_store.a, libquarn_pattern.a, libquarn_sync.a,
#                             libquarn_console.a, libquarn_client.a, libquarn_string.a,
#                             libquarn_string.so.1 (SONAME) with its .so link
#   include/quarn-data/       store.h (the C entry points), client.h, string.h
#   lib/cmake/quarn-data/     the package config (targets quarn::store,
#                             quarn::client, quarn::string, quarn::string_shared;
#                             quarn::pattern, quarn::sync and quarn::console
#                             come with quarn::store)
#   lib/pkgconfig/            quarn-store.pc, quarn-string.pc
#   share/man/man1/           quarn-data.1.gz, quarn-cli.1.gz, quarn-benchmark.1.gz
#   share/doc/quarn-data/     copyright (the licence)
include(CMakePackageConfigHelpers)

set(QUARN_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quarn-data)
set(QUARN_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The programs: the server always, the client and the load tool when they were
# built (they are left out when their libraries are missing).
install(TARGETS quarn-data RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(program quarn-cli quarn-benchmark)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The embeddable libraries, with names that read well after the namespace.
set_target_properties(quarn_store PROPERTIES EXPORT_NAME store)
set_target_properties(quarn_pattern PROPERTIES EXPORT_NAME pattern)
set_target_properties(quarn_sync PROPERTIES EXPORT_NAME sync)
set_target_properties(quarn_console PROPERTIES EXPORT_NAME console)
set_target_properties(quarn_client PROPERTIES EXPORT_NAME client)
set_target_properties(quarn_string PROPERTIES EXPORT_NAME string)
set_target_properties(quarn_string_shared PROPERTIES EXPORT_NAME string_shared)
install(TARGETS quarn_store quarn_pattern quarn_sync quarn_console quarn_client quarn_string
  quarn_string_shared
  EXPORT quarn-data-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Installed as <quarn-data/store.h>, <quarn-data/client.h> and
# <quarn-data/string.h>; the include path is the prefix's include/, never
# include/quarn-data/, whose string.h would hide the C library's. The store's
# installed header is its C header alone: data_store and the lock stay inside.
install(FILES ${PROJECT_SOURCE_DIR}/store/store_c.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarn-data RENAME store.h)
install(FILES ${PROJECT_SOURCE_DIR}/client/client.h ${PROJECT_SOURCE_DIR}/util/string.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarn-data)

install(EXPORT quarn-data-targets
  NAMESPACE quarn::
  FILE quarn-data-targets.cmake
  DESTINATION ${QUARN_CONFIG_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quarn-data-config.cmake.in
  ${PROJECT_BINARY_DIR}/quarn-data-config.cmake
  INSTALL_DESTINATION ${QUARN_CONFIG_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quarn-data-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/quarn-data-config.cmake
  ${PROJECT_BINARY_DIR}/quarn-data-config-version.cmake
  DESTINATION ${QUARN_CONFIG_DIR})

# The .pc files find the prefix from their own place, so one build installs
# correctly under any --prefix and inside the Debian package.
file(RELATIVE_PATH QUARN_PKGCONFIG_TO_PREFIX /${QUARN_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" QUARN_PKGCONFIG_TO_PREFIX "${QUARN_PKGCONFIG_TO_PREFIX}")
foreach(pc quarn-store quarn-string)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${QUARN_PKGCONFIG_DIR})
endforeach()

# The man page of each program built, compressed as Debian installs man pages;
# gzip -n leaves the name and time stamp out, so a page always gives the same
# bytes.
find_program(QUARN_GZIP gzip REQUIRED)
mark_as_advanced(QUARN_GZIP)
set(QUARN_MAN_PAGES "")
foreach(program quarn-data quarn-cli quarn-benchmark)
  if(TARGET ${program})
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${program}.1 ${page}
      COMMAND ${QUARN_GZIP} -9nf ${page}
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${program}.1
      VERBATIM)
    list(APPEND QUARN_MAN_PAGES ${page}.gz)
  endif()
endforeach()
add_custom_target(quarn_man_pages ALL DEPENDS ${QUARN_MAN_PAGES})
install(FILES ${QUARN_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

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
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(${CMAKE_CURRENT_LIST_DIR}/packaging.cmake)
