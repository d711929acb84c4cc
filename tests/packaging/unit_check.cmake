# Checks the service unit of the quarn-data package: systemd-analyze verify
# passes on it with nothing to say, inside a scratch root holding the package
# and this machine's system units; the unit runs the packaged server on
# loopback with its journal in its state directory and the settings it
# promises; and systemd-analyze security rates its exposure 1.2 or lower.
# Skipped, saying so, where systemd-analyze is not installed (make test and
# CI install it).
# Variables: PACKAGE_DIR, WORK_DIR.
cmake_minimum_required(VERSION 3.21)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/packages.cmake)
set(root ${WORK_DIR}/root)
set(unit ${root}/usr/lib/systemd/system/quarn-data.service)

extract_packages(${root} quarn-data)
file(STRINGS ${unit} lines)
foreach(setting
    "ExecStart=/usr/bin/quarn-data -b 127.0.0.1 -q -j /var/lib/quarn-data/table.journal"
    "Type=notify" "Restart=on-failure" "DynamicUser=yes" "StateDirectory=quarn-data"
    "StandardInput=null" "KillSignal=SIGTERM" "UMask=0077" "NoNewPrivileges=yes"
    "CapabilityBoundingSet=" "AmbientCapabilities=" "ProtectSystem=strict" "ProtectHome=yes"
    "PrivateTmp=yes" "PrivateDevices=yes" "PrivateMounts=yes" "DevicePolicy=closed"
    "PrivateUsers=yes" "ProtectKernelTunables=yes" "ProtectKernelModules=yes"
    "ProtectKernelLogs=yes" "ProtectControlGroups=yes" "ProtectClock=yes" "ProtectHostname=yes"
    "ProtectProc=invisible" "ProcSubset=pid" "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"
    "IPAddressDeny=any" "IPAddressAllow=localhost" "RestrictNamespaces=yes"
    "RestrictRealtime=yes" "RestrictSUIDSGID=yes" "LockPersonality=yes"
    "MemoryDenyWriteExecute=yes" "RemoveIPC=yes" "SystemCallArchitectures=native"
    "SystemCallFilter=@system-service" "SystemCallFilter=~@privileged @resources"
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

# The exposure rating, 0 (safest) to 10: the line "→ Overall exposure level
# for quarn-data.service: 0.9 SAFE".
set(highest_exposure 1.2)
execute_process(COMMAND ${SYSTEMD_ANALYZE} security --offline=true --no-pager --root=${root}
    ${unit}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(NOT result EQUAL 0 OR NOT out MATCHES "Overall exposure level for quarn-data.service: ([0-9.]+)")
  message(FATAL_ERROR "systemd-analyze security (${result}):\n${out}${err}")
endif()
set(exposure ${CMAKE_MATCH_1})
if(exposure VERSION_GREATER highest_exposure)
  message(FATAL_ERROR "the unit's exposure is ${exposure}, above ${highest_exposure}:\n${out}")
endif()
message("systemd-analyze security: exposure ${exposure}")
