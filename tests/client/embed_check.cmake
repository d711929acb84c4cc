# Configures and builds the parent project of embed_check/, which adds this
# source tree with add_subdirectory, then runs what it built.
# Variables: TREE, WORK_DIR, SOURCE_DIR (embed_check/), CHECK_SOURCES,
# C_COMPILER, CXX_COMPILER.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

run_checked("configuring a parent project that adds the tree"
  ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -DQUARN_TREE=${TREE}
  -DCHECK_SOURCES=${CHECK_SOURCES} -DCMAKE_C_COMPILER=${C_COMPILER}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
run_checked("building it" ${CMAKE_COMMAND} --build ${WORK_DIR} -j 2)

run_checked("store_check" ${WORK_DIR}/store_check)
if(NOT checked_output STREQUAL "OK 42\nremoved 42\nERROR\n")
  message(FATAL_ERROR "store_check printed:\n${checked_output}")
endif()
# Only what the program needs is built; the server is not.
if(EXISTS ${WORK_DIR}/quarn-data/quarn-data)
  message(FATAL_ERROR "the embedded tree built the server as well")
endif()
