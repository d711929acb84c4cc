# check_consumers(PREFIX WORK): builds and runs programs against the
# quarn-data libraries installed under PREFIX, each in WORK: the README's C
# example (with pkg-config --libs, as a C program links any library) and a C
# program with globals named like the store's internals (with --static), both
# over the static store, a C program using the string unit (the shared
# library) and a C++ program using the client, through pkg-config; the same three and the static string unit through the
# CMake package of a C-only project; and a C++ project that
# includes every installed header beside the standard library's names and
# beside annotation macros of its own and links quarn::store, quarn::client
# and quarn::string. It also checks that the installed .pc and CMake files
# name no path of the machine that built them: RE2 comes from its own
# pkg-config file.
# Variables: README, EMBEDDER (the C program with the internals' names),
# CONSUMER_SOURCES (consumer/), C_COMPILER, CXX_COMPILER,
# CHECK_FLAGS (sanitizer flags of the build, possibly empty), STORE_CHECK_FLAGS
# (what a C program linking the sanitized store adds, possibly empty).
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/readme_example.cmake)

function(expect_output what expected actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${what} printed:\n${actual}\nexpected:\n${expected}")
  endif()
endfunction()

function(expect_no_machine_paths prefix)
  file(GLOB files ${prefix}/lib/pkgconfig/quarn-*.pc ${prefix}/lib/cmake/quarn-data/*.cmake)
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "(^|[\"';= (])/[A-Za-z]")
    if(lines)
      message(FATAL_ERROR "${file} names absolute paths:\n${lines}")
    endif()
  endforeach()
endfunction()

function(check_consumers prefix work)
  set(string_expected "5\n6\na b\n1 abc\n")
  set(example_expected "42\n")
  expect_no_machine_paths(${prefix})
  write_readme_example(${README} ${work}/readme_example.c)
  separate_arguments(check_flags UNIX_COMMAND "${CHECK_FLAGS}")
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)

  run_checked("pkg-config quarn-string" pkg-config --cflags --libs quarn-string)
  separate_arguments(string_flags UNIX_COMMAND "${checked_output}")
  run_checked("compiling against the installed string unit"
    ${C_COMPILER} ${check_flags} ${CONSUMER_SOURCES}/string_check.c ${string_flags}
    -o ${work}/string_check)
  run_checked("string_check" ${work}/string_check)
  expect_output("string_check (pkg-config)" "${string_expected}" "${checked_output}")
  # -lquarn_string picks the shared library when both are there, and the
  # program asks for it by its SONAME.
  run_checked("readelf" readelf -d ${work}/string_check)
  if(NOT checked_output MATCHES "NEEDED[^\n]*\\[libquarn_string\\.so\\.1\\]")
    message(FATAL_ERROR "string_check does not load libquarn_string.so.1:\n${checked_output}")
  endif()

  # The store is static, so its .pc file names RE2 (through re2.pc) and the
  # C++ runtime that a C program needs among what it always links; --static
  # adds nothing a C program needs.
  run_checked("pkg-config quarn-store" pkg-config --print-requires quarn-store)
  expect_output("pkg-config --print-requires quarn-store" "re2\n" "${checked_output}")
  run_checked("pkg-config quarn-store" pkg-config --cflags --libs quarn-store)
  separate_arguments(store_flags UNIX_COMMAND "${checked_output}")
  run_checked("compiling the README's example against the installed store"
    ${C_COMPILER} ${check_flags} ${STORE_CHECK_FLAGS} ${work}/readme_example.c ${store_flags}
    -o ${work}/readme_example)
  run_checked("readme_example" ${work}/readme_example)
  expect_output("readme_example (pkg-config)" "${example_expected}" "${checked_output}")
  run_checked("pkg-config --static quarn-store" pkg-config --static --cflags --libs quarn-store)
  separate_arguments(static_store_flags UNIX_COMMAND "${checked_output}")
  run_checked("linking the program with the internals' names against the installed store"
    ${C_COMPILER} ${check_flags} ${STORE_CHECK_FLAGS} ${EMBEDDER} ${static_store_flags}
    -o ${work}/embedder_names)
  run_checked("embedder_names (pkg-config)" ${work}/embedder_names)

  run_checked("pkg-config quarn-client" pkg-config --cflags --libs quarn-client)
  separate_arguments(client_flags UNIX_COMMAND "${checked_output}")
  run_checked("compiling a C++ program against the installed client"
    ${CXX_COMPILER} ${check_flags} -std=c++17 ${CONSUMER_SOURCES}/client_check.cpp ${client_flags}
    -o ${work}/client_check)
  run_checked("client_check" ${work}/client_check)
  expect_output("client_check (pkg-config)" "2 requests, unconnected\n" "${checked_output}")

  run_checked("configuring a C-only CMake project against the install"
    ${CMAKE_COMMAND} -S ${CONSUMER_SOURCES} -B ${work}/consumer
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
    "-DCMAKE_C_FLAGS=${CHECK_FLAGS}" "-DSTORE_CHECK_FLAGS=${STORE_CHECK_FLAGS}"
    -DEXAMPLE=${work}/readme_example.c -DEMBEDDER=${EMBEDDER})
  file(STRINGS ${work}/consumer/CMakeCache.txt found REGEX "^quarn-data_DIR:")
  if(NOT found STREQUAL "quarn-data_DIR:PATH=${prefix}/lib/cmake/quarn-data")
    message(FATAL_ERROR "the consumer found another quarn-data: ${found}")
  endif()
  run_checked("building it" ${CMAKE_COMMAND} --build ${work}/consumer)
  foreach(program string_check_static string_check_shared)
    run_checked(${program} ${work}/consumer/${program})
    expect_output(${program} "${string_expected}" "${checked_output}")
  endforeach()
  run_checked("readme_example" ${work}/consumer/readme_example)
  expect_output("readme_example (CMake)" "${example_expected}" "${checked_output}")
  run_checked("embedder_names (CMake)" ${work}/consumer/embedder_names)

  run_checked("configuring a C++ CMake project against the install"
    ${CMAKE_COMMAND} -S ${CONSUMER_SOURCES}/cxx -B ${work}/cxx_consumer
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${CHECK_FLAGS}")
  run_checked("building it" ${CMAKE_COMMAND} --build ${work}/cxx_consumer)
  run_checked("header_hygiene_check" ${work}/cxx_consumer/header_hygiene_check)
  expect_output("header_hygiene_check" "7 13 unconnected\n" "${checked_output}")
endfunction()
