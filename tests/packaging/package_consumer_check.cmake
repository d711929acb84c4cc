# Unpacks libquarn-dev and what it depends on of ours, libquarn-string1, into a
# scratch root, without installing anything, and builds and runs programs
# against that root alone (consumer_checks.cmake).
# Variables: PACKAGE_DIR, WORK_DIR, and those of consumer_checks.cmake.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/packages.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/consumer_checks.cmake)

extract_packages(${WORK_DIR}/root libquarn-dev libquarn-string1)
check_consumers(${WORK_DIR}/root/usr ${WORK_DIR})
