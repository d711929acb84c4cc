# Checks the service unit of the quarn-data package: systemd-analyze verify
# passes on it with nothing to say, inside a scratch root holding the package
# and this machine's system units, and the unit runs the packaged server on
# loopback with the settings it promises. Skipped, saying so, where
# systemd-analyze is not installed (make test and CI install it).
# Variables: PACKAGE_DIR, WORK_DIR.
cmake_minimum_required(VERSION 3.21)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/packages.cmake)
set(root ${WORK_DIR}/root)
set(unit ${root}/usr/lib/systemd/system/quarn-data.service)

extract_packages(${root} quarn-data)
file(STRINGS ${unit} lines)
foreach(setting "ExecStart=/usr/bin/quarn-data -b 127.0.0.1" "DynamicUser=yes"
    "StandardInput=null" "KillSignal=SIGTERM" "NoNewPrivileges=yes" "ProtectSystem=strict"
    "ProtectHome=yes" "PrivateTmp=yes" "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"
    "WantedBy=multi-user.target")
  if(NOT setting IN_LIST lines)
    list(JOIN lines "\n" lines)
    message(FATAL_ERROR "the unit lacks ${setting}:\n${lines}")
  endif()
endforeach()

find_program(SYSTEMD_ANALYZE systemd-analyze)
if(NOT SYSTEMD_ANALYZE)
  message("skipped: systemd-analyze is not installed (apt-get install systemd)")
  return()
endif()
# The targets the unit is ordered after and wanted by come from this
# machine; the man page it names comes from the package.
file(COPY /lib/systemd/system DESTINATION ${root}/lib/systemd PATTERN quarn-data* EXCLUDE)
set(ENV{MANPATH} ${root}/usr/share/man)
execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --root=${root} ${unit}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(NOT result EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify (${result}):\n${out}${err}")
endif()
