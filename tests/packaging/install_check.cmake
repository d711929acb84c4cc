# Installs the build tree into a scratch prefix, checks what was installed,
# then builds and runs programs against it (consumer_checks.cmake).
# Variables: BUILD_DIR, WORK_DIR, and those of consumer_checks.cmake.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/consumer_checks.cmake)

run_checked("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(installed
    bin/quarn-data bin/quarn-cli bin/quarn-benchmark
    lib/libquarn_store.a lib/libquarn_sync.a lib/libquarn_console.a lib/libquarn_client.a
    lib/libquarn_pattern.a lib/libquarn_journal.a lib/libquarn_string.a
    lib/libquarn_string.so lib/libquarn_string.so.1 lib/libquarn_string.so.1.0.2
    include/quarn-data/store.h include/quarn-data/client.h include/quarn-data/string.h
    include/quarn-data/protocol/port.h
    lib/cmake/quarn-data/quarn-data-config.cmake
    lib/cmake/quarn-data/quarn-data-config-version.cmake
    lib/pkgconfig/quarn-store.pc lib/pkgconfig/quarn-client.pc lib/pkgconfig/quarn-string.pc
    share/man/man1/quarn-data.1.gz share/man/man1/quarn-cli.1.gz
    share/man/man1/quarn-benchmark.1.gz share/doc/quarn-data/copyright
    lib/systemd/system/quarn-data.service)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
# The Debian packages' own files come with cpack alone.
foreach(package_only share/doc/libquarn-dev share/doc/quarn-data/changelog.gz share/lintian)
  if(EXISTS ${prefix}/${package_only})
    message(FATAL_ERROR "a plain install holds the package file ${package_only}")
  endif()
endforeach()
if(NOT IS_SYMLINK ${prefix}/lib/libquarn_string.so OR NOT IS_SYMLINK ${prefix}/lib/libquarn_string.so.1)
  message(FATAL_ERROR "libquarn_string.so and libquarn_string.so.1 are not links to the library")
endif()
run_checked("readelf -d libquarn_string.so" readelf -d ${prefix}/lib/libquarn_string.so)
if(NOT checked_output MATCHES "SONAME[^\n]*\\[libquarn_string\\.so\\.1\\]")
  message(FATAL_ERROR "libquarn_string.so does not carry the SONAME libquarn_string.so.1:\n${checked_output}")
endif()

# Each man page is the page of the tree, compressed.
foreach(page quarn-data quarn-cli quarn-benchmark)
  run_checked("gzip -dc ${page}.1.gz" gzip -dc ${prefix}/share/man/man1/${page}.1.gz)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/../../man/${page}.1 original)
  if(NOT checked_output STREQUAL original)
    message(FATAL_ERROR "${page}.1.gz does not hold man/${page}.1")
  endif()
endforeach()

file(READ ${prefix}/share/doc/quarn-data/copyright copyright)
foreach(line "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    "Copyright: 2026 The quarn-data developers" "License: BSD-2-Clause"
    " Redistribution and use in source and binary forms" "\n .\n")
  string(FIND "${copyright}" "${line}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the copyright file lacks '${line}':\n${copyright}")
  endif()
endforeach()

# The unit starts the server this install put in place, whatever prefix the
# build was configured with.
file(STRINGS ${prefix}/lib/systemd/system/quarn-data.service exec REGEX "^ExecStart=")
if(NOT exec STREQUAL "ExecStart=${prefix}/bin/quarn-data -b 127.0.0.1 -q -j /var/lib/quarn-data/table.journal")
  message(FATAL_ERROR "the installed unit runs: ${exec}")
endif()

run_checked("installed quarn-cli --version" ${prefix}/bin/quarn-cli --version)
expect_output("installed quarn-cli --version" "quarn-cli 1.0.2\n" "${checked_output}")

check_consumers(${prefix} ${WORK_DIR})
