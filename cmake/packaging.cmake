# `cpack -G DEB` in the build tree builds the three Debian packages of the
# install tree under /usr, one per install component:
#   quarn-data        (programs)        the server, quarn-cli, quarn-benchmark,
#                                       their man pages, the README, the
#                                       service unit and the maintainer
#                                       scripts that enable, start, stop and
#                                       purge it
#   libquarn-string1  (shared_library)  libquarn_string.so.1
#   libquarn-dev      (development)     headers, static libraries, the .pc files
#                                       and the CMake package
#   python3-quarn-data (python)         the Python client quarn_data
# Run-time dependencies come from dpkg-shlibdeps. Without dpkg-shlibdeps CPack
# would build packages that depend on nothing, so they are left out instead.
find_program(QUARN_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(QUARN_DPKG_SHLIBDEPS)
if(NOT QUARN_DPKG_SHLIBDEPS)
  message(STATUS "Debian packages left out: they need dpkg-shlibdeps (apt-get install dpkg-dev)")
  quarn_part_left_out(dpkg-dev bin/dpkg-shlibdeps)
  return()
endif()

set(QUARN_PACKAGES quarn-data libquarn-string1 libquarn-dev python3-quarn-data)
set(QUARN_PACKAGE_COMPONENTS programs shared_library development python)

# The Python client is pure Python: only its package installs it, where Debian's
# python3 finds it. A plain install leaves it to pip (clients/python).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/clients/python/quarn_data/
  DESTINATION lib/python3/dist-packages/quarn_data
  COMPONENT python EXCLUDE_FROM_ALL
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)

# Each package's own documents, which only cpack installs: the licence and
# the changelog under share/doc/<package>/, and lintian's overrides with the
# reason for each. The changelog's newest entry must be this version.
file(STRINGS ${QUARN_PACKAGE_FILES}/changelog QUARN_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT QUARN_CHANGELOG_TOP MATCHES "^quarn-data \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog begins with \"${QUARN_CHANGELOG_TOP}\": "
    "its newest entry must be version ${PROJECT_VERSION}")
endif()
quarn_gzip(${QUARN_PACKAGE_FILES}/changelog ${PROJECT_BINARY_DIR}/changelog.gz)
foreach(package component IN ZIP_LISTS QUARN_PACKAGES QUARN_PACKAGE_COMPONENTS)
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(EXISTS ${QUARN_PACKAGE_FILES}/${package}.lintian-overrides)
    install(FILES ${QUARN_PACKAGE_FILES}/${package}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

# The README goes with the server's package, compressed as Debian's
# documents are.
quarn_gzip(${PROJECT_SOURCE_DIR}/README.md ${PROJECT_BINARY_DIR}/README.md.gz)
install(FILES ${PROJECT_BINARY_DIR}/README.md.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quarn-data
  COMPONENT programs EXCLUDE_FROM_ALL)

# The maintainer scripts of the service, under the names dpkg gives them.
set(QUARN_MAINTAINER_SCRIPTS "")
foreach(script postinst prerm postrm)
  configure_file(${QUARN_PACKAGE_FILES}/quarn-data.${script}
    ${PROJECT_BINARY_DIR}/debian/quarn-data/${script} COPYONLY)
  list(APPEND QUARN_MAINTAINER_SCRIPTS ${PROJECT_BINARY_DIR}/debian/quarn-data/${script})
endforeach()

set(CPACK_PACKAGE_NAME quarn-data)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quarn-data maintainers <maintainers@quarn-data.invalid>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${QUARN_PACKAGE_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Programs and the shared library are installed without their symbol tables.
set(CPACK_STRIP_FILES ON)

# Each description: the synopsis, then paragraphs parted by empty lines (CPack
# indents them as the control file wants).
set(QUARN_ABOUT "quarn-data keeps a fixed-size table of named values (texts, signed 64-bit
integers, doubles) in memory and serves it to up to ten clients over a line
protocol.")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME quarn-data)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
# The scripts call deb-systemd-helper and deb-systemd-invoke, from the
# essential init-system-helpers, on which no package declares a dependency.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_CONTROL_EXTRA ${QUARN_MAINTAINER_SCRIPTS})
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "in-memory store of named values served over TCP
${QUARN_ABOUT}

This package holds the server, its command-line client quarn-cli, its load
tool quarn-benchmark and the systemd unit quarn-data.service, which is
enabled and started on install and keeps the table in a journal under
/var/lib/quarn-data.")

# The shared library: a shlibs file names it for the packages built against
# it, and the ldconfig trigger refreshes the linker's cache on install and
# removal.
set(CPACK_DEBIAN_SHARED_LIBRARY_PACKAGE_NAME libquarn-string1)
set(CPACK_DEBIAN_SHARED_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_SHARED_LIBRARY_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SHARED_LIBRARY_PACKAGE_CONTROL_EXTRA ${QUARN_PACKAGE_FILES}/triggers)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_SHARED_LIBRARY_DESCRIPTION "string utilities of quarn-data, callable from C
${QUARN_ABOUT}

This package holds the shared library of its string utilities:
bounded length, substring search, tab conversion, trailing comma stripping
and the home directory.")

# The static store links RE2 and the CMake package finds it through
# pkg-config, so the development package brings both, and the C++ library's
# development files, which a C program linking the store needs for -lstdc++
# (the C compiler does not bring them): those of the g++ that built it.
set(QUARN_CXX_RUNTIME_DEV libstdc++-dev)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  string(REGEX MATCH "^[0-9]+" QUARN_GCC_MAJOR ${CMAKE_CXX_COMPILER_VERSION})
  set(QUARN_CXX_RUNTIME_DEV "libstdc++-${QUARN_GCC_MAJOR}-dev | libstdc++-dev")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquarn-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libre2-dev, pkgconf | pkg-config, ${QUARN_CXX_RUNTIME_DEV}")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS shared_library)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "store, client and string libraries of quarn-data (development files)
${QUARN_ABOUT}

This package holds the headers, the static libraries of the store (with
its C entry points), the client and the string utilities, their pkg-config
files and their CMake package.")
# The Python client: byte-compiled on install and its compiled files removed
# before removal, as Debian's other Python packages are.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quarn-data)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${QUARN_PACKAGE_FILES}/python3-quarn-data/postinst ${QUARN_PACKAGE_FILES}/python3-quarn-data/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python client of the quarn-data store
${QUARN_ABOUT}

This package holds the Python module quarn_data: a blocking client with
pipelines, a pool of connections shared between threads and an asyncio
client, over the standard library alone.")
include(CPack)
set(QUARN_DEBIAN_PACKAGE ON)
