# `cpack -G DEB` in the build tree builds a Debian package of the install
# tree under /usr; its run-time dependencies come from dpkg-shlibdeps.
# Without dpkg-shlibdeps CPack would build a package that depends on nothing,
# so the package is left out instead.
find_program(QUARN_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(QUARN_DPKG_SHLIBDEPS)
if(NOT QUARN_DPKG_SHLIBDEPS)
  message(STATUS "Debian package left out: it needs dpkg-shlibdeps (apt-get install dpkg-dev)")
  quarn_part_left_out(dpkg-dev bin/dpkg-shlibdeps)
  return()
endif()
set(CPACK_PACKAGE_NAME quarn-data)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "in-memory store of named values served over TCP")
set(CPACK_PACKAGE_DESCRIPTION
  "quarn-data keeps a fixed-size table of named values (texts, signed 64-bit integers, doubles) in memory and serves it to up to ten clients over a line protocol; quarn-cli is its command-line client and quarn-benchmark its load tool. The package also carries the store, client and string libraries with their headers, CMake package config and pkg-config files.")
set(CPACK_PACKAGE_CONTACT "quarn-data maintainers <maintainers@quarn-data.invalid>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package carries libquarn_string.so.1: a shlibs file names it for the
# packages built against it, and the ldconfig trigger refreshes the linker's
# cache on install and removal (CPack's own postinst and postrm, which call
# ldconfig directly, come with it).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Programs and the shared library are installed without their symbol tables.
set(CPACK_STRIP_FILES ON)
include(CPack)
set(QUARN_DEBIAN_PACKAGE ON)
