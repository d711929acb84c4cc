# Runs lintian on the four Debian packages: no error and no warning may be
# left, beyond those each package's overrides explain, and no override may
# have outlived the finding it explains. Skipped, saying so, where lintian is
# not installed (make test and CI install it).
# Variables: PACKAGE_DIR.
include(${CMAKE_CURRENT_LIST_DIR}/packages.cmake)
find_program(LINTIAN lintian)
if(NOT LINTIAN)
  message("skipped: lintian is not installed (apt-get install lintian)")
  return()
endif()

set(packages "")
foreach(name quarn-data libquarn-string1 libquarn-dev python3-quarn-data)
  package_path(${name} package)
  list(APPEND packages ${package})
endforeach()
execute_process(COMMAND ${LINTIAN} --fail-on error,warning --display-info ${packages}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 240)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "lintian found errors or warnings (${result}):\n${out}\n${err}")
endif()
if(out MATCHES "(unused|mismatched)-override")
  message(FATAL_ERROR "a lintian override no longer matches its finding:\n${out}")
endif()
message("lintian: no error or warning; notes:\n${out}")
