# write_readme_example(README OUTPUT): writes the first C code block of the
# README to OUTPUT, so the checks build the example exactly as it is shown.
function(write_readme_example readme output)
  file(READ ${readme} text)
  if(NOT text MATCHES "\n```c\n([^`]*)\n```\n")
    message(FATAL_ERROR "${readme} has no C code block")
  endif()
  file(WRITE ${output} "${CMAKE_MATCH_1}\n")
endfunction()
