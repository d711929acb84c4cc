# Runs the quarn-data package's postinst, prerm and postrm (removal only: a
# purge removes the machine's state directory) with deb-systemd-helper,
# deb-systemd-invoke and systemctl replaced by stand-ins that write down how
# they were called, and checks the calls: the service is enabled on a first
# installation and kept disabled where the administrator disabled it, started
# on installation, restarted after an upgrade and stopped on removal only
# where systemd runs (/run/systemd/system), masked after removal, and nothing
# is done for the other actions. Variables: PACKAGE_DIR, WORK_DIR.
cmake_minimum_required(VERSION 3.21)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/bin)
include(${CMAKE_CURRENT_LIST_DIR}/packages.cmake)
package_path(quarn-data package)
run_checked("dpkg-deb -e quarn-data" dpkg-deb -e ${package} ${WORK_DIR}/control)

set(calls ${WORK_DIR}/calls)
# deb-systemd-helper's was-enabled answers as the variable WAS_ENABLED says.
foreach(command deb-systemd-helper deb-systemd-invoke systemctl)
  file(WRITE ${WORK_DIR}/bin/${command} "#!/bin/sh
echo \"${command} $*\" >> ${calls}
if [ \"$1 $2\" = \"--quiet was-enabled\" ]; then exit \"$WAS_ENABLED\"; fi
exit 0
")
  file(CHMOD ${WORK_DIR}/bin/${command} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()

# A case is "script|was-enabled's exit status|arguments|calls", the calls
# expected parted by commas (no semicolon: each case is one list item).
set(unit quarn-data.service)
set(start "")
set(restart "")
set(stop "")
set(reload "")
if(IS_DIRECTORY /run/systemd/system)
  set(reload ",systemctl --system daemon-reload")
  set(start "${reload},deb-systemd-invoke start ${unit}")
  set(restart "${reload},deb-systemd-invoke restart ${unit}")
  set(stop ",deb-systemd-invoke stop ${unit}")
endif()
set(enabling "deb-systemd-helper unmask ${unit},deb-systemd-helper --quiet was-enabled ${unit}")
set(cases
  "postinst|0|configure|${enabling},deb-systemd-helper enable ${unit}${start}"
  "postinst|1|configure 1.0.1|${enabling},deb-systemd-helper update-state ${unit}${restart}"
  "postinst|0|abort-upgrade 1.0.1|${enabling},deb-systemd-helper enable ${unit}${restart}"
  "prerm|0|remove|${stop}"
  "prerm|0|upgrade 1.0.3|"
  "postrm|0|remove|${reload},deb-systemd-helper mask ${unit}"
  "postrm|0|upgrade 1.0.3|")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 script)
  list(GET fields 1 was_enabled)
  list(GET fields 2 argument_text)
  list(GET fields 3 expected)
  separate_arguments(arguments UNIX_COMMAND "${argument_text}")
  string(REPLACE "," ";" expected "${expected}")
  list(REMOVE_ITEM expected "")
  file(REMOVE ${calls})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${WORK_DIR}/bin:$ENV{PATH}"
      WAS_ENABLED=${was_enabled} sh ${WORK_DIR}/control/${script} ${arguments}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${script} ${argument_text} failed (${result}):\n${out}${err}")
  endif()
  set(made "")
  if(EXISTS ${calls})
    file(STRINGS ${calls} made)
  endif()
  if(NOT made STREQUAL expected)
    list(JOIN made "\n  " made)
    list(JOIN expected "\n  " expected)
    message(FATAL_ERROR "${script} ${argument_text} (was-enabled ${was_enabled}) called:\n  "
      "${made}\nexpected:\n  ${expected}")
  endif()
endforeach()
