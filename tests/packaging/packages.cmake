# package_path(NAME VAR): sets VAR to the one Debian package NAME built into
# PACKAGE_DIR, and stops the check unless exactly one is there.
# extract_packages(ROOT NAME...): unpacks the named packages into ROOT as
# dpkg would install them, without touching the system.
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

function(package_path name var)
  file(GLOB found ${PACKAGE_DIR}/${name}_*.deb)
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one package ${name} in ${PACKAGE_DIR}, found: ${found}")
  endif()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

function(extract_packages root)
  file(REMOVE_RECURSE ${root})
  foreach(name ${ARGN})
    package_path(${name} package)
    run_checked("dpkg-deb -x ${name}" dpkg-deb -x ${package} ${root})
  endforeach()
endfunction()
