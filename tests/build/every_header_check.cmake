# Compiles one C++ translation unit that includes every header of the tree's
# library and program folders, so that two headers that define one name (two
# constants of one namespace, say) fail here even when no source includes
# both; and one C translation unit that includes every C header, the ones of
# architecture.cmake and any that a C source of those folders includes.
# Variables: TREE, WORK_DIR, CXX_COMPILER, C_COMPILER, FLAGS (a list of
# compiler options for both).
cmake_policy(VERSION 3.21)
include(${CMAKE_CURRENT_LIST_DIR}/architecture.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

set(headers "")
set(c_headers ${quarn_c_headers})
foreach(entry IN LISTS quarn_folder_includes)
  string(REGEX MATCH "^[a-z_]+" folder "${entry}")
  file(GLOB found RELATIVE ${TREE} ${TREE}/${folder}/*.h)
  list(APPEND headers ${found})
  file(GLOB c_sources ${TREE}/${folder}/*.c)
  foreach(source IN LISTS c_sources)
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" name "${line}")
      list(APPEND c_headers ${name})
    endforeach()
  endforeach()
endforeach()
list(SORT headers)
list(REMOVE_DUPLICATES c_headers)

# compile(language compiler standard headers): compiles a unit that includes
# headers, syntax only, and fails with the compiler's words.
function(compile language compiler standard)
  set(unit ${WORK_DIR}/every_header.${language})
  set(text "")
  foreach(header IN LISTS ARGN)
    string(APPEND text "#include \"${header}\"\n")
  endforeach()
  file(WRITE ${unit} "${text}")
  execute_process(COMMAND ${compiler} -std=${standard} -fsyntax-only ${FLAGS} -I${TREE} ${unit}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the headers do not compile together as ${language}:\n${out}")
  endif()
  list(LENGTH ARGN count)
  message(STATUS "${count} headers compile together as ${language}")
endfunction()

compile(cpp ${CXX_COMPILER} c++20 ${headers})
compile(c ${C_COMPILER} c11 ${c_headers})
