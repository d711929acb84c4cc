# Builds the Debian package from the build tree and checks what it holds.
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
    usr/bin/quarn-data usr/bin/quarn-cli usr/lib/libquarn_store.a usr/lib/libquarn_string.a
    usr/lib/libquarn_string.so usr/include/quarn-data/store.h usr/include/quarn-data/string.h
    usr/lib/cmake/quarn-data/quarn-data-config.cmake usr/lib/pkgconfig/quarn-string.pc
    usr/lib/pkgconfig/quarn-store.pc usr/share/man/man1/quarn-data.1
    usr/share/man/man1/quarn-cli.1)
  string(FIND "${contents}" " ./${path}\n" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${path} missing from the package:\n${contents}")
  endif()
endforeach()

run_checked("dpkg-deb -f" dpkg-deb -f ${packages} Package Version Depends)
set(fields "${checked_output}")
foreach(field "Package: quarn-data" "Version: 1.0.2" "libedit2")
  string(FIND "${fields}" "${field}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "control fields lack '${field}':\n${fields}")
  endif()
endforeach()
