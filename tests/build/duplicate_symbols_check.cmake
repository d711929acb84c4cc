# Fails when two objects of the tree that are linked together define the same
# external symbol. Such a pair links without a word when the linker takes the
# symbol from the first archive and never needs the second archive's object,
# and the program then runs whichever definition came first. Weak, unique and
# common symbols (inline functions, templates, inline variables) are merged
# by the linker by design and are not counted.
# Variables: GROUPS, a file that sets quarn_link_groups (the names of the
# groups) and, for each name, quarn_group_<name>: the objects and static
# libraries linked together; NM.
cmake_policy(VERSION 3.21)
include(${GROUPS})

# defined_symbols(file out): "object symbol" for each strong external
# definition of file, an object or an archive of objects.
function(defined_symbols file out)
  execute_process(COMMAND ${NM} -A -g --defined-only ${file}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}: ${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(found "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^(.+):[0-9a-f]+ [TDBRGSi] (.+)$")
      list(APPEND found "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(faults "")
foreach(group IN LISTS quarn_link_groups)
  set(names "")
  foreach(file IN LISTS quarn_group_${group})
    if(NOT DEFINED symbols_${file})
      defined_symbols(${file} symbols_${file})
    endif()
    foreach(entry IN LISTS symbols_${file})
      string(FIND "${entry}" " " space REVERSE)
      string(SUBSTRING "${entry}" 0 ${space} object)
      math(EXPR start "${space} + 1")
      string(SUBSTRING "${entry}" ${start} -1 symbol)
      if(DEFINED where_${symbol} AND NOT where_${symbol} STREQUAL object)
        list(APPEND faults "${group}: ${symbol} in ${where_${symbol}} and ${object}")
      endif()
      set(where_${symbol} ${object})
      list(APPEND names ${symbol})
    endforeach()
  endforeach()
  foreach(symbol IN LISTS names)
    unset(where_${symbol})
  endforeach()
  list(LENGTH names count)
  message(STATUS "${group}: ${count} definitions read")
endforeach()
if(faults)
  list(JOIN faults "\n" faults)
  message(FATAL_ERROR "symbols defined twice:\n${faults}")
endif()
