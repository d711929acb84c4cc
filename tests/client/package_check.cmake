# Builds the Debian package from the build tree and checks what it holds: the
# install tree, the licence, compressed man pages, stripped programs, the
# shared string library under its SONAME with its ldconfig trigger, and the
# control fields.
# Variables: BUILD_DIR, WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

run_checked("cpack" cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR})
file(GLOB packages ${WORK_DIR}/quarn-data_1.0.2_*.deb)
list(LENGTH packages package_count)
if(NOT package_count EQUAL 1)
  message(FATAL_ERROR "expected one package, found: ${packages}")
endif()

run_checked("dpkg-deb -c" dpkg-deb -c ${packages})
set(contents "${checked_output}")
foreach(path
    usr/bin/quarn-data usr/bin/quarn-cli usr/bin/quarn-benchmark usr/lib/libquarn_store.a
    usr/lib/libquarn_sync.a usr/lib/libquarn_console.a usr/lib/libquarn_client.a
    usr/lib/libquarn_pattern.a usr/lib/libquarn_string.a
    usr/lib/libquarn_string.so.1.0.2 usr/include/quarn-data/store.h
    usr/include/quarn-data/client.h usr/include/quarn-data/string.h
    usr/lib/cmake/quarn-data/quarn-data-config.cmake usr/lib/pkgconfig/quarn-string.pc
    usr/lib/pkgconfig/quarn-store.pc usr/share/man/man1/quarn-data.1.gz
    usr/share/man/man1/quarn-cli.1.gz usr/share/man/man1/quarn-benchmark.1.gz
    usr/share/doc/quarn-data/copyright)
  string(FIND "${contents}" " ./${path}\n" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${path} missing from the package:\n${contents}")
  endif()
endforeach()
foreach(link "usr/lib/libquarn_string.so.1 -> libquarn_string.so.1.0.2"
    "usr/lib/libquarn_string.so -> libquarn_string.so.1")
  string(FIND "${contents}" " ./${link}\n" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "link ${link} missing from the package:\n${contents}")
  endif()
endforeach()

run_checked("dpkg-deb -x" dpkg-deb -x ${packages} ${WORK_DIR}/root)
foreach(binary usr/bin/quarn-data usr/bin/quarn-cli usr/bin/quarn-benchmark
    usr/lib/libquarn_string.so.1.0.2)
  run_checked("readelf -S ${binary}" readelf -S ${WORK_DIR}/root/${binary})
  if(checked_output MATCHES "\\.symtab")
    message(FATAL_ERROR "${binary} is not stripped")
  endif()
endforeach()

run_checked("dpkg-deb -f" dpkg-deb -f ${packages} Package Version Depends)
set(fields "${checked_output}")
foreach(field "Package: quarn-data" "Version: 1.0.2" "libedit2" "libc6")
  string(FIND "${fields}" "${field}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "control fields lack '${field}':\n${fields}")
  endif()
endforeach()

run_checked("dpkg-deb -I triggers" dpkg-deb -I ${packages} triggers)
if(NOT checked_output MATCHES "activate-noawait ldconfig")
  message(FATAL_ERROR "no ldconfig trigger:\n${checked_output}")
endif()
run_checked("dpkg-deb -I shlibs" dpkg-deb -I ${packages} shlibs)
if(NOT checked_output MATCHES "libquarn_string 1 quarn-data")
  message(FATAL_ERROR "the shlibs file does not name libquarn_string.so.1:\n${checked_output}")
endif()
