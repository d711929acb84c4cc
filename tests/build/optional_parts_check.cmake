# A part left out waits for the files it lacks; the check that make runs says
# "configure again" once one of them is there, and a configure that still
# leaves the part out then no longer waits for it, so make does not configure
# on every run. Variables: TREE, WORK_DIR.
include(${TREE}/cmake/optional_parts.cmake)

set(prefix ${WORK_DIR}/prefix)
set(stamp ${WORK_DIR}/optional-parts-missing)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${prefix}/include)
file(TOUCH ${prefix}/include/present.h)
set(CMAKE_PREFIX_PATH ${prefix})
set(CMAKE_SYSTEM_PREFIX_PATH ${prefix}/)

# expect_check(status what): the check's exit status on the stamp is status.
function(expect_check status what)
  execute_process(COMMAND bash ${TREE}/cmake/found-since-configure ${stamp}
    RESULT_VARIABLE result OUTPUT_VARIABLE out)
  if(NOT result EQUAL status)
    message(FATAL_ERROR "${what}: the check exits ${result}, not ${status} (${out})")
  endif()
  set(check_output "${out}" PARENT_SCOPE)
endfunction()

expect_check(1 "before any configure")

quarn_part_left_out(libfoo-dev include/foo/foo.h include/present.h)
quarn_part_left_out(foo-tools bin/foo)
quarn_write_parts_left_out(${stamp})
file(READ ${stamp} written)
set(expected "libfoo-dev ${prefix}/include/foo/foo.h\nfoo-tools ${prefix}/bin/foo\n")
if(NOT written STREQUAL expected)
  message(FATAL_ERROR "the stamp holds\n${written}instead of\n${expected}")
endif()
expect_check(1 "nothing installed since")

file(MAKE_DIRECTORY ${prefix}/bin)
file(TOUCH ${prefix}/bin/foo)
expect_check(0 "foo installed")
if(NOT check_output MATCHES "${prefix}/bin/foo is there now \\(foo-tools\\): configuring again")
  message(FATAL_ERROR "the check says: ${check_output}")
endif()

# The next configure still leaves both out: the file now there is not
# waited for again.
set_property(GLOBAL PROPERTY QUARN_PARTS_LEFT_OUT "")
quarn_part_left_out(libfoo-dev include/foo/foo.h include/present.h)
quarn_part_left_out(foo-tools bin/foo)
quarn_write_parts_left_out(${stamp})
expect_check(1 "left out again with its file there")
