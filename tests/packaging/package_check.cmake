# Checks what each of the four Debian packages holds: exactly its files,
# exactly its control members (the service's maintainer scripts in
# quarn-data; the ldconfig trigger and the shlibs file with the shared
# library; byte-compiling scripts with the Python client), the control fields
# that tie them together, stripped programs and shared library, and a Python
# client that Debian's python3 imports from where it is unpacked.
# Variables: PACKAGE_DIR, WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/packages.cmake)

set(quarn-data_files
  usr/bin/quarn-benchmark usr/bin/quarn-cli usr/bin/quarn-data
  usr/lib/systemd/system/quarn-data.service
  usr/share/doc/quarn-data/README.md.gz usr/share/doc/quarn-data/changelog.gz
  usr/share/doc/quarn-data/copyright usr/share/lintian/overrides/quarn-data
  usr/share/man/man1/quarn-benchmark.1.gz usr/share/man/man1/quarn-cli.1.gz
  usr/share/man/man1/quarn-data.1.gz)
set(libquarn-string1_files
  "usr/lib/libquarn_string.so.1 -> libquarn_string.so.1.0.2" usr/lib/libquarn_string.so.1.0.2
  usr/share/doc/libquarn-string1/changelog.gz usr/share/doc/libquarn-string1/copyright
  usr/share/lintian/overrides/libquarn-string1)
set(libquarn-dev_files
  usr/include/quarn-data/client.h usr/include/quarn-data/protocol/port.h
  usr/include/quarn-data/store.h
  usr/include/quarn-data/string.h
  usr/lib/cmake/quarn-data/quarn-data-config-version.cmake
  usr/lib/cmake/quarn-data/quarn-data-config.cmake
  usr/lib/cmake/quarn-data/quarn-data-targets-CONFIG.cmake # CONFIG: the build type
  usr/lib/cmake/quarn-data/quarn-data-targets.cmake
  usr/lib/libquarn_client.a usr/lib/libquarn_console.a usr/lib/libquarn_journal.a
  usr/lib/libquarn_pattern.a usr/lib/libquarn_store.a
  usr/lib/libquarn_string.a "usr/lib/libquarn_string.so -> libquarn_string.so.1"
  usr/lib/libquarn_sync.a
  usr/lib/pkgconfig/quarn-client.pc usr/lib/pkgconfig/quarn-store.pc
  usr/lib/pkgconfig/quarn-string.pc
  usr/share/doc/libquarn-dev/changelog.gz usr/share/doc/libquarn-dev/copyright
  usr/share/lintian/overrides/libquarn-dev)

set(python3-quarn-data_files
  usr/lib/python3/dist-packages/quarn_data/__init__.py
  usr/lib/python3/dist-packages/quarn_data/_link.py
  usr/lib/python3/dist-packages/quarn_data/_wire.py
  usr/lib/python3/dist-packages/quarn_data/asyncio_client.py
  usr/lib/python3/dist-packages/quarn_data/client.py
  usr/lib/python3/dist-packages/quarn_data/errors.py
  usr/lib/python3/dist-packages/quarn_data/pool.py
  usr/lib/python3/dist-packages/quarn_data/py.typed
  usr/share/doc/python3-quarn-data/changelog.gz usr/share/doc/python3-quarn-data/copyright)

set(quarn-data_members control md5sums postinst postrm prerm)
set(libquarn-string1_members control md5sums postinst postrm shlibs triggers)
set(libquarn-dev_members control md5sums)
set(python3-quarn-data_members control md5sums postinst prerm)

# Fields: "name: value" must be a line of the control file; "Depends~ item"
# means item is one of the Depends field's entries, maybe with a version
# ("libc6 (>= 2.34)") or as the last of alternatives ("a | item").
set(quarn-data_fields "Section: database" "Architecture: amd64" "Depends~ libre2-9"
  "Depends~ libedit2" "Depends~ libstdc++6" "Depends~ libsystemd0")
set(libquarn-string1_fields "Section: libs" "Architecture: amd64" "Depends~ libc6")
set(libquarn-dev_fields "Section: libdevel" "Architecture: amd64"
  "Depends~ libquarn-string1 (= 1.0.2)" "Depends~ libre2-dev" "Depends~ pkgconf | pkg-config"
  "Depends~ libstdc++-dev")
set(python3-quarn-data_fields "Section: python" "Architecture: all" "Depends: python3")

set(quarn-data_architecture amd64)
set(libquarn-string1_architecture amd64)
set(libquarn-dev_architecture amd64)
set(python3-quarn-data_architecture all)
foreach(name quarn-data libquarn-string1 libquarn-dev python3-quarn-data)
  package_path(${name} package)
  get_filename_component(file_name ${package} NAME)
  if(NOT file_name STREQUAL "${name}_1.0.2_${${name}_architecture}.deb")
    message(FATAL_ERROR "the package of ${name} is named ${file_name}")
  endif()

  run_checked("dpkg-deb -c ${name}" dpkg-deb -c ${package})
  string(REGEX REPLACE "\n$" "" listing "${checked_output}")
  string(REPLACE "\n" ";" listing "${listing}")
  set(files "")
  foreach(entry ${listing})
    if(NOT entry MATCHES "^d" AND entry MATCHES " \\./(.*)$")
      string(REGEX REPLACE "-targets-[a-z]+\\.cmake$" "-targets-CONFIG.cmake" file
        "${CMAKE_MATCH_1}")
      list(APPEND files "${file}")
    endif()
  endforeach()
  list(SORT files)
  if(NOT files STREQUAL "${${name}_files}")
    list(JOIN files "\n  " files)
    list(JOIN ${name}_files "\n  " expected)
    message(FATAL_ERROR "${name} holds:\n  ${files}\nexpected:\n  ${expected}")
  endif()

  run_checked("dpkg-deb -e ${name}" dpkg-deb -e ${package} ${WORK_DIR}/${name}-control)
  file(GLOB members RELATIVE ${WORK_DIR}/${name}-control ${WORK_DIR}/${name}-control/*)
  list(SORT members)
  if(NOT members STREQUAL "${${name}_members}")
    message(FATAL_ERROR "${name}'s control members are ${members}, expected ${${name}_members}")
  endif()

  file(READ ${WORK_DIR}/${name}-control/control control)
  if(NOT control MATCHES "(^|\n)Package: ${name}\n" OR NOT control MATCHES "\nVersion: 1.0.2\n")
    message(FATAL_ERROR "${name}'s control file:\n${control}")
  endif()
  string(REGEX MATCH "\nDepends: ([^\n]*)" depends "${control}")
  string(REPLACE ", " ";" depends "${CMAKE_MATCH_1}")
  foreach(field ${${name}_fields})
    if(field MATCHES "^Depends~ (.*)$")
      set(item "${CMAKE_MATCH_1}")
      set(listed FALSE)
      foreach(entry ${depends})
        string(FIND "${entry}" "${item} (" versioned)
        string(FIND "${entry}" " | ${item}" alternative REVERSE)
        string(LENGTH "${entry}" entry_length)
        string(LENGTH " | ${item}" alternative_length)
        math(EXPR last_alternative "${entry_length} - ${alternative_length}")
        if(entry STREQUAL item OR versioned EQUAL 0 OR
            (alternative GREATER -1 AND alternative EQUAL last_alternative))
          set(listed TRUE)
        endif()
      endforeach()
      if(NOT listed)
        message(FATAL_ERROR "${name} does not depend on ${item}:\n${control}")
      endif()
    elseif(NOT control MATCHES "(^|\n)${field}\n")
      message(FATAL_ERROR "${name}'s control file lacks '${field}':\n${control}")
    endif()
  endforeach()
endforeach()

file(READ ${WORK_DIR}/libquarn-string1-control/triggers triggers)
if(NOT triggers MATCHES "\nactivate-noawait ldconfig\n")
  message(FATAL_ERROR "no ldconfig trigger:\n${triggers}")
endif()
file(READ ${WORK_DIR}/libquarn-string1-control/shlibs shlibs)
if(NOT shlibs STREQUAL "libquarn_string 1 libquarn-string1 (>= 1.0.2)\n")
  message(FATAL_ERROR "the shlibs file does not name libquarn_string.so.1:\n${shlibs}")
endif()

extract_packages(${WORK_DIR}/root quarn-data libquarn-string1)
foreach(binary usr/bin/quarn-data usr/bin/quarn-cli usr/bin/quarn-benchmark
    usr/lib/libquarn_string.so.1.0.2)
  run_checked("readelf -S ${binary}" readelf -S ${WORK_DIR}/root/${binary})
  if(checked_output MATCHES "\\.symtab")
    message(FATAL_ERROR "${binary} is not stripped")
  endif()
endforeach()

# The client imports from the unpacked tree alone, with no user or pip site.
extract_packages(${WORK_DIR}/python-root python3-quarn-data)
find_program(SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT SYSTEM_PYTHON)
  find_program(SYSTEM_PYTHON python3)
endif()
if(SYSTEM_PYTHON)
  set(ENV{PYTHONPATH} ${WORK_DIR}/python-root/usr/lib/python3/dist-packages)
  set(ENV{PYTHONDONTWRITEBYTECODE} 1)
  # One expression: a semicolon would split the argument in CMake.
  run_checked("import quarn_data" ${SYSTEM_PYTHON} -s -c
    "print(__import__('quarn_data').__file__, __import__('quarn_data').AsyncClient.__name__)")
  if(NOT checked_output MATCHES "^${WORK_DIR}/python-root/usr/lib/python3/dist-packages/quarn_data/__init__.py AsyncClient\n$")
    message(FATAL_ERROR "quarn_data was imported from elsewhere: ${checked_output}")
  endif()
endif()
