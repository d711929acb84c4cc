# Runs the Makefile's install target with PREFIX and DESTDIR in a session of
# its own, with no terminal and standard input from /dev/null, so that
# anything that waits for a terminal fails; then checks that the files landed
# under DESTDIR and PREFIX, and that the unit names PREFIX without DESTDIR.
# Variables: TREE, BUILD_DIR, WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix /opt/quarn-data-make-install-check)
set(stage ${WORK_DIR}/stage)
# The outer make's job server is not this make's.
unset(ENV{MAKEFLAGS})
unset(ENV{MAKELEVEL})
execute_process(
  COMMAND setsid --wait make -C ${TREE} --no-print-directory install
    BUILD=${BUILD_DIR} PREFIX=${prefix} DESTDIR=${stage} JOBS=2
  INPUT_FILE /dev/null
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
  TIMEOUT 240)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "make install failed (${result}):\n${out}\n${err}")
endif()

foreach(installed bin/quarn-data lib/libquarn_store.a include/quarn-data/store.h
    lib/pkgconfig/quarn-store.pc share/man/man1/quarn-data.1.gz)
  if(NOT EXISTS ${stage}${prefix}/${installed})
    message(FATAL_ERROR "make install did not install ${prefix}/${installed} under DESTDIR")
  endif()
endforeach()
if(EXISTS ${prefix})
  message(FATAL_ERROR "make install wrote ${prefix} outside DESTDIR")
endif()
file(STRINGS ${stage}${prefix}/lib/systemd/system/quarn-data.service exec REGEX "^ExecStart=")
if(NOT exec STREQUAL "ExecStart=${prefix}/bin/quarn-data -b 127.0.0.1 -q -j /var/lib/quarn-data/table.journal")
  message(FATAL_ERROR "the unit installed by make install runs: ${exec}")
endif()
