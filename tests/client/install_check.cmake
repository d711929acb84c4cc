# Installs the build tree into a scratch prefix, checks what was installed,
# then builds and runs programs against it: C programs using the string unit
# and the store through pkg-config and through the CMake package config of a
# C-only project, and a C++ project that includes every installed header
# beside the standard library's names and beside annotation macros of its own
# and links quarn::store, quarn::client and quarn::string.
# Variables: BUILD_DIR, WORK_DIR, SOURCE_DIR, C_COMPILER, CXX_COMPILER,
# CHECK_FLAGS (sanitizer flags of the build, possibly empty), STORE_CHECK_FLAGS
# (what a C program linking the sanitized store adds, possibly empty).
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
    lib/libquarn_store.a lib/libquarn_sync.a lib/libquarn_console.a lib/libquarn_client.a
    lib/libquarn_pattern.a lib/libquarn_string.a
    lib/libquarn_string.so lib/libquarn_string.so.1 lib/libquarn_string.so.1.0.2
    include/quarn-data/store.h include/quarn-data/client.h include/quarn-data/string.h
    lib/cmake/quarn-data/quarn-data-config.cmake
    lib/cmake/quarn-data/quarn-data-config-version.cmake
    lib/pkgconfig/quarn-store.pc lib/pkgconfig/quarn-string.pc
    share/man/man1/quarn-data.1.gz share/man/man1/quarn-cli.1.gz
    share/man/man1/quarn-benchmark.1.gz share/doc/quarn-data/copyright)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
if(NOT IS_SYMLINK ${prefix}/lib/libquarn_string.so OR NOT IS_SYMLINK ${prefix}/lib/libquarn_string.so.1)
  message(FATAL_ERROR "libquarn_string.so and libquarn_string.so.1 are not links to the library")
endif()
run_checked("readelf -d libquarn_string.so" readelf -d ${prefix}/lib/libquarn_string.so)
if(NOT checked_output MATCHES "SONAME[^\n]*\\[libquarn_string\\.so\\.1\\]")
  message(FATAL_ERROR "libquarn_string.so does not carry the SONAME libquarn_string.so.1:\n${checked_output}")
endif()

# Each man page is the page of the tree, compressed.
foreach(page quarn-data quarn-cli quarn-benchmark)
  run_checked("gzip -dc ${page}.1.gz" gzip -dc ${prefix}/share/man/man1/${page}.1.gz)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/../../man/${page}.1 original)
  if(NOT checked_output STREQUAL original)
    message(FATAL_ERROR "${page}.1.gz does not hold man/${page}.1")
  endif()
endforeach()

file(READ ${prefix}/share/doc/quarn-data/copyright copyright)
foreach(line "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    "Copyright: 2026 The quarn-data developers" "License: BSD-2-Clause"
    " Redistribution and use in source and binary forms" "\n .\n")
  string(FIND "${copyright}" "${line}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the copyright file lacks '${line}':\n${copyright}")
  endif()
endforeach()

run_checked("installed quarn-cli --version" ${prefix}/bin/quarn-cli --version)
expect_output("installed quarn-cli --version" "quarn-cli 1.0.2\n" "${checked_output}")

set(string_expected "5\n6\na b\n1 abc\n")
set(store_expected "OK 42\nremoved 42\nERROR\n")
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
# -lquarn_string picks the shared library when both are there, and the
# program asks for it by its SONAME.
run_checked("readelf" readelf -d ${WORK_DIR}/string_check)
if(NOT checked_output MATCHES "NEEDED[^\n]*\\[libquarn_string\\.so\\.1\\]")
  message(FATAL_ERROR "string_check does not load libquarn_string.so.1:\n${checked_output}")
endif()

# The store's .pc file brings the C++ runtime to a program linked as C.
run_checked("pkg-config" pkg-config --cflags --libs quarn-store)
separate_arguments(store_flags UNIX_COMMAND "${checked_output}")
run_checked("compiling a C program against the installed store"
  ${C_COMPILER} ${check_flags} ${STORE_CHECK_FLAGS} ${SOURCE_DIR}/store_check.c ${store_flags}
  -o ${WORK_DIR}/store_check)
run_checked("store_check" ${WORK_DIR}/store_check)
expect_output("store_check (pkg-config)" "${store_expected}" "${checked_output}")

# A C-only project: quarn::store carries the C++ runtime as a usage requirement.
run_checked("configuring a C-only CMake project against the install"
  ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/consumer
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
  "-DCMAKE_C_FLAGS=${CHECK_FLAGS}" "-DSTORE_CHECK_FLAGS=${STORE_CHECK_FLAGS}")
run_checked("building it" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
foreach(program string_check_static string_check_shared)
  run_checked(${program} ${WORK_DIR}/consumer/${program})
  expect_output(${program} "${string_expected}" "${checked_output}")
endforeach()
run_checked("store_check" ${WORK_DIR}/consumer/store_check)
expect_output("store_check" "${store_expected}" "${checked_output}")

run_checked("configuring a C++ CMake project against the install"
  ${CMAKE_COMMAND} -S ${SOURCE_DIR}/cxx -B ${WORK_DIR}/cxx_consumer
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_CXX_FLAGS=${CHECK_FLAGS}")
run_checked("building it" ${CMAKE_COMMAND} --build ${WORK_DIR}/cxx_consumer)
run_checked("header_hygiene_check" ${WORK_DIR}/cxx_consumer/header_hygiene_check)
expect_output("header_hygiene_check" "7 13 unconnected\n" "${checked_output}")
