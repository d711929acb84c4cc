# Configures and builds the parent project of embed_check/, which adds this
# source tree with add_subdirectory, then runs what it built.
# Variables: TREE, WORK_DIR, SOURCE_DIR (embed_check/), C_COMPILER,
# CXX_COMPILER.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/readme_example.cmake)

write_readme_example(${TREE}/README.md ${WORK_DIR}/readme_example.c)
run_checked("configuring a parent project that adds the tree"
  ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DQUARN_TREE=${TREE}
  -DEXAMPLE=${WORK_DIR}/readme_example.c -DCMAKE_C_COMPILER=${C_COMPILER}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
run_checked("building it" ${CMAKE_COMMAND} --build ${WORK_DIR}/build -j 2)

run_checked("readme_example" ${WORK_DIR}/build/readme_example)
if(NOT checked_output STREQUAL "42\n")
  message(FATAL_ERROR "readme_example printed:\n${checked_output}")
endif()
# Only what the program needs is built; the server is not.
if(EXISTS ${WORK_DIR}/build/quarn-data/quarn-data)
  message(FATAL_ERROR "the embedded tree built the server as well")
endif()
