# Builds the Debian package from the build tree and checks what it holds.
# Variables: BUILD_DIR, WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

execute_process(COMMAND cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 240)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed (${result}):\n${out}\n${err}")
endif()
file(GLOB packages ${WORK_DIR}/quarn-data_1.0.2_*.deb)
list(LENGTH packages package_count)
if(NOT package_count EQUAL 1)
  message(FATAL_ERROR "expected one package, found: ${packages}")
endif()

execute_process(COMMAND dpkg-deb -c ${packages} OUTPUT_VARIABLE contents RESULT_VARIABLE result)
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

execute_process(COMMAND dpkg-deb -f ${packages} Package Version Depends
  OUTPUT_VARIABLE fields RESULT_VARIABLE result)
foreach(field "Package: quarn-data" "Version: 1.0.2" "libedit2")
  string(FIND "${fields}" "${field}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "control fields lack '${field}':\n${fields}")
  endif()
endforeach()
