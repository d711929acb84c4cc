# run_checked(WHAT COMMAND...): runs the command, bounded in time, and stops
# the script with its output when it fails; sets checked_output to its
# standard output.
function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
    TIMEOUT 240)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}\n${err}")
  endif()
  set(checked_output "${out}" PARENT_SCOPE)
endfunction()
