# Fails when a static library defines a global symbol outside namespace quarn
# (or the namespaces of the libraries it instantiates templates of) that is
# not one of its C names: such a symbol can clash with a name of the program
# that embeds the library.
# Variables: NM, LIBRARIES (a list), C_NAMES (the list of allowed C names).
cmake_policy(VERSION 3.21)
set(offenders "")
foreach(library IN LISTS LIBRARIES)
  execute_process(COMMAND ${NM} -g --defined-only ${library}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${library}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[0-9a-f]* [A-Za-z] (.+)$")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    # Itanium-mangled names: vtables, typeinfo, guards and local statics
    # first, then an optionally qualified nested name.
    if(name MATCHES "^_Z(T[VIST]|GV|TH|TW)?Z?N?[KVrRO]*(5quarn|St|3re2|9__gnu_cxx)")
      continue()
    endif()
    # The type information of a function or pointer type, which the
    # sanitizers emit: a composed type, named by no identifier of its own.
    if(name MATCHES "^_ZT[IS][FP]")
      continue()
    endif()
    # The compiler's own helpers (the reference to the exception personality
    # routine, clang's terminate call): names reserved to the implementation,
    # which no program may define.
    if(name MATCHES "^(DW\\.ref\\.|__)")
      continue()
    endif()
    if(name IN_LIST C_NAMES)
      continue()
    endif()
    list(APPEND offenders "${library}: ${name}")
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n" offenders)
  message(FATAL_ERROR "global symbols outside namespace quarn:\n${offenders}")
endif()
