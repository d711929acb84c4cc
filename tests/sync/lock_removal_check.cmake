# Proves that clang's thread-safety analysis stops the build when any one
# scoped lock of a source file is taken away: the file as it is must compile
# cleanly with -Wthread-safety -Werror, and each copy of it with one
# "mutex_lock lock(...);", "read_lock lock(...);" or "change_hold lock(...);"
# replaced by a stand-in that locks nothing must fail with a thread-safety
# error. With DOWNGRADE set, each copy with one "mutex_lock lock(...)" or
# "change_hold lock(...)" replaced by "read_lock lock(data_mutex)", which
# takes only the shared side, must fail too: every exclusive hold of the file
# guards a change of the table.
# Variables: CLANGXX, SOURCE (the file), TREE (the include root), WORK_DIR,
# DOWNGRADE (optional).
cmake_policy(VERSION 3.21)
set(flags -std=c++20 -fsyntax-only -Wthread-safety -Werror -I${TREE})
# The stand-in keeps the name lock, so that unlock(), lock() and condition
# variable waits on it still compile. Neither holds the declaration's ';',
# which CMake would read as a list separator; the source's own stays.
set(stand_in "struct { void lock() {} void unlock() {} } lock")
set(lock_pattern "(mutex_lock|read_lock|change_hold) lock\\([^)]*\\)")
set(exclusive_pattern "(mutex_lock|change_hold) lock\\([^)]*\\)")

execute_process(COMMAND ${CLANGXX} ${flags} ${SOURCE}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SOURCE} does not compile as it is:\n${output}")
endif()

file(READ ${SOURCE} text)
string(REGEX MATCHALL "${lock_pattern}" locks "${text}")
list(LENGTH locks lock_count)
if(lock_count EQUAL 0)
  message(FATAL_ERROR "${SOURCE} holds no mutex_lock to take away")
endif()

file(MAKE_DIRECTORY ${WORK_DIR})
get_filename_component(name ${SOURCE} NAME_WE)
set(survivors "")

# Writes a copy of text with the index-th match of pattern replaced by what
# replace makes of it, compiles it and notes it unless the analysis refuses it.
function(expect_refused pattern index replace label)
  set(rest "${text}")
  set(before "")
  foreach(skipped RANGE 1 ${index})
    string(REGEX MATCH "${pattern}" found "${rest}")
    string(FIND "${rest}" "${found}" at)
    string(LENGTH "${found}" found_length)
    math(EXPR after "${at} + ${found_length}")
    string(SUBSTRING "${rest}" 0 ${at} head)
    string(SUBSTRING "${rest}" ${after} -1 rest)
    if(skipped LESS index)
      string(APPEND before "${head}${found}")
    else()
      string(APPEND before "${head}")
    endif()
  endforeach()
  if(replace STREQUAL "stand_in")
    set(replacement "${stand_in}")
  else()
    set(replacement "read_lock lock(data_mutex)")
  endif()
  set(copy ${WORK_DIR}/${name}_${label}_${index}.cpp)
  file(WRITE ${copy} "${before}${replacement}${rest}")
  execute_process(COMMAND ${CLANGXX} ${flags} ${copy}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0 OR NOT output MATCHES "-Wthread-safety")
    set(survivors "${survivors};${label} ${index} (${copy}):\n${output}" PARENT_SCOPE)
  endif()
endfunction()

foreach(index RANGE 1 ${lock_count})
  expect_refused("${lock_pattern}" ${index} stand_in without_lock)
endforeach()
set(checked "each of the ${lock_count} locks of ${SOURCE} is required by the analysis")
if(DOWNGRADE)
  string(REGEX MATCHALL "${exclusive_pattern}" exclusive_locks "${text}")
  list(LENGTH exclusive_locks exclusive_count)
  foreach(index RANGE 1 ${exclusive_count})
    expect_refused("${exclusive_pattern}" ${index} shared shared_instead_of_exclusive)
  endforeach()
  string(APPEND checked ", and each of its ${exclusive_count} exclusive ones must stay exclusive")
endif()
if(survivors)
  list(JOIN survivors "\n" survivors)
  message(FATAL_ERROR "taking a lock away from ${SOURCE} goes unnoticed:\n${survivors}")
endif()
message(STATUS "${checked}")
