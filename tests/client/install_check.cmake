# Installs the build tree into a scratch prefix, then builds and runs programs
# against what was installed: C programs using the string unit and the store
# through pkg-config and through the CMake package config of a C-only project,
# and a C++ program including every installed header beside the standard
# library's names and beside annotation macros of its own.
# Variables: BUILD_DIR, WORK_DIR, SOURCE_DIR, HYGIENE_DIR (the header hygiene
# sources), C_COMPILER, CXX_COMPILER, CHECK_FLAGS (sanitizer flags of the
# build, possibly empty).
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

function(expect_output what expected actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${what} printed:\n${actual}\nexpected:\n${expected}")
  endif()
endfunction()

run_checked("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(installed
    bin/quarn-data bin/quarn-cli bin/quarn-benchmark
    lib/libquarn_store.a lib/libquarn_sync.a lib/libquarn_client.a
    lib/libquarn_string.a lib/libquarn_string.so
    include/quarn-data/store.h include/quarn-data/client.h include/quarn-data/string.h
    lib/cmake/quarn-data/quarn-data-config.cmake
    lib/cmake/quarn-data/quarn-data-config-version.cmake
    lib/pkgconfig/quarn-store.pc lib/pkgconfig/quarn-string.pc
    share/man/man1/quarn-data.1 share/man/man1/quarn-cli.1 share/man/man1/quarn-benchmark.1)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

run_checked("installed quarn-cli --version" ${prefix}/bin/quarn-cli --version)
expect_output("installed quarn-cli --version" "quarn-cli 1.0.2\n" "${checked_output}")

set(string_expected "5\n6\na b\n1 abc\n")
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run_checked("pkg-config" pkg-config --cflags --libs quarn-string)
separate_arguments(string_flags UNIX_COMMAND "${checked_output}")
separate_arguments(check_flags UNIX_COMMAND "${CHECK_FLAGS}")
run_checked("compiling against the installed string unit"
  ${C_COMPILER} ${check_flags} ${SOURCE_DIR}/string_check.c ${string_flags}
  -o ${WORK_DIR}/string_check)
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
run_checked("string_check" ${WORK_DIR}/string_check)
expect_output("string_check (pkg-config)" "${string_expected}" "${checked_output}")
# -lquarn_string picks the shared library when both are there.
run_checked("readelf" readelf -d ${WORK_DIR}/string_check)
if(NOT checked_output MATCHES "NEEDED[^\n]*libquarn_string\\.so")
  message(FATAL_ERROR "string_check does not load libquarn_string.so:\n${checked_output}")
endif()

run_checked("pkg-config" pkg-config --cflags --libs quarn-store)
separate_arguments(store_flags UNIX_COMMAND "${checked_output}")
run_checked("compiling a C program against the installed store"
  ${C_COMPILER} ${check_flags} ${SOURCE_DIR}/store_check.c ${store_flags}
  -o ${WORK_DIR}/store_check)
run_checked("store_check" ${WORK_DIR}/store_check)
expect_output("store_check (pkg-config)" "OK 42\nremoved 42\nERROR\n" "${checked_output}")

run_checked("pkg-config" pkg-config --cflags --libs quarn-store quarn-string)
separate_arguments(hygiene_flags UNIX_COMMAND "${checked_output}")
run_checked("compiling a C++ program with every installed header"
  ${CXX_COMPILER} -std=c++20 -Wall -Wextra -Werror ${check_flags}
  ${HYGIENE_DIR}/header_hygiene_std.cpp ${HYGIENE_DIR}/header_hygiene_macros.cpp
  ${hygiene_flags} -o ${WORK_DIR}/header_hygiene_check)
run_checked("header_hygiene_check" ${WORK_DIR}/header_hygiene_check)
expect_output("header_hygiene_check" "7 13\n" "${checked_output}")

run_checked("configuring a C-only CMake project against the install"
  ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/consumer
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
  "-DCMAKE_C_FLAGS=${CHECK_FLAGS}")
run_checked("building it" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
foreach(program string_check_static string_check_shared)
  run_checked(${program} ${WORK_DIR}/consumer/${program})
  expect_output(${program} "${string_expected}" "${checked_output}")
endforeach()
run_checked("store_check" ${WORK_DIR}/consumer/store_check)
expect_output("store_check" "OK 42\nremoved 42\nERROR\n" "${checked_output}")
